// The four gzip result files: when they exist and the text of their lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "messages.h"
#include "results.h"

namespace {

void write_text(FileHandle& handle, const std::string& text) {
  handle_write(handle, text.data(), text.size());
}

}  // namespace

FileHandle open_result_file(const char* prefix, const char* suffix) {
  return open_file_with_suffix(prefix, suffix, 1, 1);
}

void close_result_file(FileHandle& handle) {
  std::string path = handle.path;
  if (close_file(handle) != 0) plexa_error("Cannot write to file %s", path.c_str());
  // Writes into a file whose directory was removed succeed, and are lost.
  if (access(path.c_str(), F_OK) != 0)
    plexa_error("Cannot write to file %s: it was removed during the run", path.c_str());
}

namespace {

// An earlier run under the same prefix may have left files this run does not write: its
// launch script would start the meta-analysis on this run's (perhaps cut-short) files, and
// its correlations would pair with this run's effects. They go before this run writes.
void remove_stale_files(const RunSettings& s, const ResultFiles& f) {
  const std::pair<const char*, bool> written[] = {
      {"mm.beta.std.txt.gz", f.has_beta == 1},
      {"mm.corr.txt.gz", f.has_corr == 1},
      {"mm.sigmag.txt.gz", f.has_sigmag == 1},
      {"ombrant.sh", false},  // written at the end of a run that succeeds
  };
  for (const auto& [suffix, writes] : written) {
    if (writes) continue;
    const std::string path = s.prefix + "." + suffix;
    // Runs write regular files; anything else there is not an earlier run's.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      plexa_error("Cannot remove %s, left by an earlier run under the same prefix: %s",
                  path.c_str(), std::strerror(errno));
  }
}

}  // namespace

void open_result_files(ResultFiles& f, const RunSettings& s) {
  const char* prefix = s.prefix.c_str();
  f.has_beta = s.tbtonly ? 0 : 1;
  f.has_corr = s.new_random_effects ? 1 : 0;
  f.has_sigmag = (s.heuristic && s.new_random_effects) ? 1 : 0;
  remove_stale_files(s, f);
  f.tbt = open_result_file(prefix, "tbt.ps.txt.gz");
  if (f.has_beta) f.beta = open_result_file(prefix, "mm.beta.std.txt.gz");
  if (f.has_corr) f.corr = open_result_file(prefix, "mm.corr.txt.gz");
  if (f.has_sigmag) f.sigmag = open_result_file(prefix, "mm.sigmag.txt.gz");
}
void close_result_files(ResultFiles& f) {
  close_result_file(f.tbt);
  if (f.has_beta) close_result_file(f.beta);
  if (f.has_corr) close_result_file(f.corr);
  if (f.has_sigmag) close_result_file(f.sigmag);
}

void write_result_text(ResultFiles& f, const ResultText& text) {
  write_text(f.tbt, text.tbt);
  if (f.has_beta) write_text(f.beta, text.beta);
  if (f.has_corr) write_text(f.corr, text.corr);
  if (f.has_sigmag) write_text(f.sigmag, text.sigmag);
}

ResultLines result_lines(const RunSettings& s) {
  ResultLines lines;
  lines.beta = !s.tbtonly;
  lines.corr = lines.beta && s.new_random_effects == 1;
  lines.sigmag = lines.corr && s.heuristic;
  return lines;
}

void check_result_files(const ResultFiles& f) {
  const FileHandle* open_files[] = {&f.tbt, f.has_beta ? &f.beta : nullptr,
                                    f.has_corr ? &f.corr : nullptr,
                                    f.has_sigmag ? &f.sigmag : nullptr};
  for (const FileHandle* h : open_files)
    if (h != nullptr && h->write_failed) plexa_error("Cannot write to file %s", h->path.c_str());
}
