// The four gzip result files: when they exist and the text of their lines.
#include <unistd.h>

#include <cstdio>
#include <string>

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

void open_result_files(ResultFiles& f, const RunSettings& s) {
  const char* prefix = s.prefix.c_str();
  f.tbt = open_result_file(prefix, "tbt.ps.txt.gz");
  f.has_beta = s.tbtonly ? 0 : 1;
  if (f.has_beta) f.beta = open_result_file(prefix, "mm.beta.std.txt.gz");
  f.has_corr = s.new_random_effects ? 1 : 0;
  if (f.has_corr) f.corr = open_result_file(prefix, "mm.corr.txt.gz");
  f.has_sigmag = (s.heuristic && s.new_random_effects) ? 1 : 0;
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
