// The command line: the option loop, the early checks and the required-option checks
// (parse_command_line). Input: the arguments, separated by NUL bytes. The log it opens goes
// to /dev/null (fuzz_support). A command line that is accepted must leave settings the
// run can rely on.
#include <getopt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_main.h"
#include "fuzz_support.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_stdout();
  std::vector<std::string> words{"CorvaneMM"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() && words.size() < 64) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  RunSettings s;
  optind = 0;  // glibc: start the scan over, with its state reset
  const int status = fuzz::run_guarded(
      [&] { parse_command_line(static_cast<int>(words.size()), argv.data(), s); });
  g_logh = LogFile{};  // closed by the guarded run

  if (status == -1) {
    if (s.output == nullptr || s.expr == nullptr || s.geno == nullptr || s.matrix == nullptr ||
        s.corvane_bin_path == nullptr)
      fuzz::wrong("accepted without a required option");
    if (s.prefix != std::string(s.output) + ".SNP." + std::to_string(s.start_snp_index))
      fuzz::wrong("output prefix");
    if (s.cisonly == 1 && s.cis_region <= 0) fuzz::wrong("accepted a bad cis region");
    if (s.nthreads < 0) fuzz::wrong("accepted a negative thread count");
  } else if (status != 1 && status != 255) {
    fuzz::wrong("unexpected exit status");
  }
  return 0;
}
