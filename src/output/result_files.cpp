// The run's result files, as the table of result_table.h has them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "results.h"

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
void remove_stale_files(const RunSettings& s) {
  std::vector<std::string> stale = {run_file(s.prefix, LAUNCH_SCRIPT_SUFFIX)};
  for (int id = 0; id < RESULT_FILE_COUNT; ++id)
    if (!result_file_spec(id).written(s)) stale.push_back(run_file(s.prefix, id));
  for (const std::string& path : stale) {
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
  remove_stale_files(s);
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) {
    f.open[id] = result_file_spec(id).written(s);
    if (f.open[id]) f.handle[id] = open_result_file(s.prefix.c_str(), result_file_spec(id).suffix);
  }
}

void close_result_files(ResultFiles& f) {
  for (int id = 0; id < RESULT_FILE_COUNT; ++id)
    if (f.open[id]) close_result_file(f.handle[id]);
}

ResultLines result_lines(const RunSettings& s) {
  ResultLines lines;
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) lines.in[id] = result_file_spec(id).has_lines(s);
  return lines;
}

void check_result_files(const ResultFiles& f) {
  for (int id = 0; id < RESULT_FILE_COUNT; ++id)
    if (f.open[id] && f.handle[id].write_failed)
      plexa_error("Cannot write to file %s", f.handle[id].path.c_str());
}
