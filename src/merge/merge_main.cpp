// corvane-merge: joins the outputs of a run split into chunks by SNP index
// (--start_snp_index / --end_snp_index) into the files that one run over all the SNPs
// writes: each result file is the chunks' decompressed text in chunk order, compressed the
// way CorvaneMM compresses it; the log is the chunk logs in order; the launch script is
// written as CorvaneMM writes it.
//
//   corvane-merge --chunks P1 P2 ... -- <CorvaneMM arguments of the whole run>
//   corvane-merge --suffixes -- <further CorvaneMM options>
//
// Pi is the output prefix of chunk i with its start index, "<chunk output>.SNP.<start>".
// --suffixes prints the suffixes of the files a run with those options writes, one a line,
// and refuses options the workflow sets itself.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "corvane_main.h"
#include "file_handle.h"
#include "messages.h"
#include "readers.h"
#include "results.h"
#include "run_settings.h"

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

[[noreturn]] void usage_error(const char* why) {
  std::fprintf(stderr,
               "corvane-merge: %s\n"
               "usage: corvane-merge --chunks PREFIX... -- CORVANE_ARGUMENTS...\n"
               "       corvane-merge --suffixes -- CORVANE_OPTIONS...\n",
               why);
  end_process(2);
}

// The result files a run writes, in the order CorvaneMM opens them (open_result_files).
std::vector<std::string> result_suffixes(const RunSettings& s) {
  std::vector<std::string> suffixes = {"tbt.ps.txt.gz"};
  if (!s.tbtonly) suffixes.push_back("mm.beta.std.txt.gz");
  if (s.new_random_effects) suffixes.push_back("mm.corr.txt.gz");
  if (s.heuristic && s.new_random_effects) suffixes.push_back("mm.sigmag.txt.gz");
  return suffixes;
}

// Runs CorvaneMM's own option loop over the arguments, as if they followed the program name.
void parse_corvane_arguments(std::vector<char*> arguments, RunSettings& s) {
  static char program[] = "CorvaneMM";
  arguments.insert(arguments.begin(), program);
  arguments.push_back(nullptr);
  parse_options(static_cast<int>(arguments.size()) - 1, arguments.data(), s);
}

// Appends the decompressed content of a chunk's result file. A chunk file that is not a
// complete gzip stream (a chunk killed while writing) is refused, never merged in part.
void append_result_file(const std::string& path, FileHandle& out, std::vector<char>& buffer) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) plexa_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  for (;;) {
    int n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      int err = Z_OK;
      std::string why = gzerror(in, &err);
      if (err == Z_ERRNO) why = std::strerror(errno);
      plexa_error("Cannot read chunk file %s: %s", path.c_str(), why.c_str());
    }
    if (n == 0) break;
    handle_write(out, buffer.data(), static_cast<size_t>(n));
    if (out.write_failed) plexa_error("Cannot write to file %s", out.path.c_str());
  }
  // gzclose_r reports a stream that ended in the middle of a member.
  int status = gzclose_r(in);
  if (status == Z_BUF_ERROR)
    plexa_error("Cannot read chunk file %s: unexpected end of file", path.c_str());
  if (status != Z_OK) plexa_error("Cannot read chunk file %s", path.c_str());
}

void append_plain_file(const std::string& path, FileHandle& out, std::vector<char>& buffer) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) plexa_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    handle_write(out, buffer.data(), n);
    if (out.write_failed) plexa_error("Cannot write to file %s", out.path.c_str());
  }
  if (std::ferror(in)) plexa_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(errno));
  std::fclose(in);
}

void rename_into_place(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    plexa_error("Cannot rename %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno));
}

// --suffixes: the options must leave the inputs, the output, the SNP range and the thread
// count to the workflow, which sets them per chunk.
int print_suffixes(const std::vector<char*>& options) {
  RunSettings s;
  const int unset = -1234567;
  s.start_snp_index = s.end_snp_index = s.nthreads = unset;
  parse_corvane_arguments(options, s);
  const std::pair<bool, const char*> reserved[] = {
      {s.expr != nullptr, "--expr"},
      {s.geno != nullptr, "--geno"},
      {s.matrix != nullptr, "--matrix"},
      {s.cov != nullptr, "--cov"},
      {s.output != nullptr, "--output"},
      {s.corvane_bin_path != nullptr, "--corvane_bin_path"},
      {s.start_snp_index != unset, "--start_snp_index"},
      {s.end_snp_index != unset, "--end_snp_index"},
      {s.nthreads != unset, "--nthreads"},
  };
  for (const auto& [given, name] : reserved) {
    if (given) {
      std::fprintf(stderr,
                   "corvane-merge: the options may not contain %s: the workflow sets it "
                   "(a configuration key of its own, or per chunk)\n",
                   name);
      return 1;
    }
  }
  for (const std::string& suffix : result_suffixes(s)) std::printf("%s\n", suffix.c_str());
  std::printf("mm.log\n");
  if (!s.tbtonly) std::printf("ombrant.sh\n");
  return 0;
}

int merge(const std::vector<std::string>& chunks, const std::vector<char*>& arguments) {
  RunSettings s;
  parse_corvane_arguments(arguments, s);
  if (s.output == nullptr) usage_error("the CorvaneMM arguments lack --output");
  s.prefix = std::string(s.output) + ".SNP." + std::to_string(s.start_snp_index);
  const std::vector<std::string> suffixes = result_suffixes(s);

  // Every chunk file must be there before anything is written.
  for (const std::string& chunk : chunks) {
    std::vector<std::string> names = suffixes;
    names.push_back("mm.log");
    for (const std::string& suffix : names) {
      std::string path = chunk + "." + suffix;
      if (access(path.c_str(), R_OK) != 0)
        plexa_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  // The launch script names the sample counts of the tissues (with --heuristic).
  TissueLayout layout;
  if (!s.tbtonly) {
    if (s.corvane_bin_path == nullptr) usage_error("the CorvaneMM arguments lack --corvane_bin_path");
    if (s.geno == nullptr) usage_error("the CorvaneMM arguments lack --geno");
    FileHandle geno = open_input_file(s.geno);
    std::string line;
    layout = read_tissue_line(geno, line);
    close_file(geno);
  }

  // Merged files are written under .part names and renamed once complete, so that a merge
  // that fails or is killed leaves nothing that looks like a finished result.
  std::vector<char> buffer(kCopyBuffer);
  std::vector<std::pair<std::string, std::string>> finished;
  for (const std::string& suffix : suffixes) {
    const std::string part = suffix + ".part";
    FileHandle out = open_result_file(s.prefix.c_str(), part.c_str());
    for (const std::string& chunk : chunks) append_result_file(chunk + "." + suffix, out, buffer);
    close_result_file(out);
    finished.emplace_back(s.prefix + "." + part, s.prefix + "." + suffix);
  }
  FileHandle log = open_file_with_suffix(s.prefix.c_str(), "mm.log.part", 0, 1);
  for (const std::string& chunk : chunks) append_plain_file(chunk + ".mm.log", log, buffer);
  if (close_file(log) != 0 || log.write_failed)
    plexa_error("Cannot write to file %s", log.path.c_str());
  finished.emplace_back(s.prefix + ".mm.log.part", s.prefix + ".mm.log");

  for (const auto& [from, to] : finished) rename_into_place(from, to);
  // As in a run, the launch script comes last, once every result file is complete.
  if (!s.tbtonly) write_launch_script(s, layout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "ERROR: Cannot write to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chunks;
  std::vector<char*> arguments;
  enum class Mode { none, chunks, suffixes } mode = Mode::none;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--chunks") {
      mode = Mode::chunks;
    } else if (arg == "--suffixes") {
      mode = Mode::suffixes;
    } else if (mode == Mode::chunks && arg.rfind("--", 0) != 0) {
      chunks.push_back(arg);
    } else {
      usage_error(("unknown argument " + arg).c_str());
    }
  }
  for (; i < argc; ++i) arguments.push_back(argv[i]);
  if (mode == Mode::suffixes) return print_suffixes(arguments);
  if (mode == Mode::none) usage_error("give --chunks or --suffixes");
  if (chunks.empty()) usage_error("--chunks needs at least one chunk prefix");
  return merge(chunks, arguments);
}
