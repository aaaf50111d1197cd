// The tissue line of the genotype file, through the driver's own entry: run_driver reads
// the line and then the sharing matrix, which is an empty file here, so every input ends
// with a fatal message right after the tissue line. That message, taken from the log, is
// checked against the one a plain reading of the line calls for.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane_main.h"
#include "fuzz_support.h"
#include "messages.h"

namespace {

using fuzz::leading;

// As the C library's atoi does it on this platform: strtol, then the low 32 bits.

std::string format(const char* f, long long a, long long b = 0) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, f, a, b);
  return buffer;
}

std::string expected_message(const std::string& text) {
  if (text.empty()) return "Genotype file is empty";
  const std::string line = text.substr(0, text.find('\n'));
  std::vector<std::string> tokens = fuzz::split(line);
  if (tokens.empty())
    return "The first line of the genotype file must give the number of tissues and the number "
           "of samples in each tissue, but it is blank";
  const int T = leading(tokens[0]);
  if (T < 1)
    return format("The number of tissues in tissue information file must be at least 1, but is %lld", T);
  long long total = 0;
  int k = 0;
  for (size_t t = 1; t < tokens.size(); ++t) {
    if (k == T)
      return format("The number of tissues in tissue information file is greater than %lld", T);
    const int count = leading(tokens[t]);
    if (count < 1)
      return format("The number of samples in tissue %lld must be at least 1, but is %lld", k + 1,
                    count);
    total += count;
    if (total > INT_MAX)
      return format("The total number of samples in tissue information file exceeds %lld",
                    INT_MAX);
    ++k;
  }
  if (k != T) return format("The number of tissues in tissue information file is not %lld", T);
  return format("ERROR : Number of rows 0 or columns 0 is different from %lld\n", total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile geno = fuzz::make_mem_file("geno");
  static fuzz::MemFile empty = fuzz::make_mem_file("empty");
  static fuzz::MemFile log = fuzz::make_mem_file("log");
  fuzz::quiet_stdout();
  if (g_logh.fp == nullptr) open_log_file(log.path.c_str());
  std::fflush(g_logh.fp);
  if (ftruncate(log.fd, 0) != 0 || std::fseek(g_logh.fp, 0, SEEK_SET) != 0) std::abort();

  fuzz::fill_mem_file(geno, data, size);
  RunSettings settings;
  settings.geno = geno.path.c_str();
  settings.matrix = empty.path.c_str();
  settings.expr = empty.path.c_str();
  settings.output = "fuzz";
  settings.corvane_bin_path = "/nonexistent";
  settings.prefix = "fuzz.SNP.0";
  const int status = fuzz::run_guarded([&settings] { run_driver(settings); });
  if (status != 1) fuzz::wrong("the run did not end with status 1");

  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return 0;
  std::fflush(g_logh.fp);
  std::string logged(4096, '\0');
  ssize_t got = pread(log.fd, logged.data(), logged.size(), 0);
  logged.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (logged != "ERROR: " + expected_message(text) + "\n") fuzz::wrong("tissue-line message");
  return 0;
}
