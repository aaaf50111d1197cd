// The run's result files, as the table of result_table.h has them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "results.h"

Status open_result_file(const char* prefix, const char* suffix, FileHandle& handle) {
  return open_file_with_suffix(prefix, suffix, 1, 1, handle);
}

Status close_result_file(FileHandle& handle) {
  std::string path = handle.path;
  if (close_file(handle) != 0) return error_status("Cannot write to file %s", path.c_str());
  // Writes into a file whose directory was removed succeed, and are lost.
  if (access(path.c_str(), F_OK) != 0)
    return error_status("Cannot write to file %s: it was removed during the run", path.c_str());
  return Status{};
}

namespace {

// An earlier run under the same prefix may have left files this run does not write: its
// launch script would start the meta-analysis on this run's (perhaps cut-short) files, and
// its correlations would pair with this run's effects. They go before this run writes, and
// so do the files a run writes only at its end (the launch script, the gene table and the
// permutation bests), so that a run that fails leaves none of an earlier run's beside its
// own cut-short files.
Status remove_stale_files(const RunSettings& s) {
  std::vector<std::string> stale = {run_file(s.prefix, LAUNCH_SCRIPT_SUFFIX)};
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) {
    const ResultFileInfo& info = result_file_info(id);
    if (!info.written(s) || !streamed(info)) stale.push_back(run_file(s.prefix, id));
  }
  for (const std::string& path : stale) {
    // Runs write regular files; anything else there is not an earlier run's.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return error_status("Cannot remove %s, left by an earlier run under the same prefix: %s",
                          path.c_str(), std::strerror(errno));
  }
  return Status{};
}

}  // namespace

Status open_result_files(ResultFiles& f, const RunSettings& s, int T) {
  Status removed = remove_stale_files(s);
  if (!removed.ok()) return removed;
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) {
    const ResultFileInfo& info = result_file_info(id);
    if (!info.written(s) || !streamed(info)) continue;
    Status opened = open_result_file(s.prefix.c_str(), info.suffix, f.handle[id]);
    if (!opened.ok()) return opened;
    f.open[id] = true;
    const std::string header = info.header(s, T);
    if (!header.empty()) {
      const std::string line = header + "\n";
      handle_write(f.handle[id], line.data(), line.size());
    }
  }
  return Status{};
}

Status close_result_files(ResultFiles& f) {
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) {
    if (!f.open[id]) continue;
    f.open[id] = false;
    Status closed = close_result_file(f.handle[id]);
    if (!closed.ok()) return closed;
  }
  return Status{};
}

ResultLines result_lines(const RunSettings& s) {
  ResultLines lines;
  for (int id = 0; id < RESULT_FILE_COUNT; ++id) lines.in[id] = result_file_info(id).has_lines(s);
  return lines;
}

Status check_result_files(const ResultFiles& f) {
  for (int id = 0; id < RESULT_FILE_COUNT; ++id)
    if (f.open[id] && f.handle[id].write_failed)
      return error_status("Cannot write to file %s", f.handle[id].path.c_str());
  return Status{};
}
