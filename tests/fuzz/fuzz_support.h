// Shared by the fuzz targets. The program ends its process on every input error; a fuzz
// target runs millions of inputs in one process, so here:
//  - end_process throws CorvaneFatalEnd (messages.cpp built with CORVANE_FUZZING), which a
//    guarded run catches, and a reader's failure ends the run through it (fuzz_status.h);
//  - files opened inside a guarded run and left open by a fatal path are closed after it,
//    as the end of the process would;
//  - files opened for writing inside a guarded run go to /dev/null, so no input can make
//    the target write into the file system.
// Only real faults (sanitizer reports, aborts, hangs, leaks) then reach libFuzzer.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

// Thrown by end_process in fuzzing builds; same definition as in src/base/messages.cpp.
struct CorvaneFatalEnd {
  int status;
};

namespace fuzz {

// Sent to /dev/null once, so that the program's own messages do not flood the run.
void quiet_stdout();

// An input file that lives in memory and is reached through a path.
struct MemFile {
  int fd = -1;
  std::string path;
};
MemFile make_mem_file(const char* name);
// Replaces the content of the file.
void fill_mem_file(MemFile& file, const void* data, size_t size);

// Runs fn(context) as one guarded run; returns -1 when it returned normally, else the
// status the process would have ended with.
int run_guarded_raw(void (*fn)(void*), void* context);

template <typename F>
int run_guarded(F&& body) {
  return run_guarded_raw([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
                         &body);
}

// Abort with a message: a result that looks fine but is wrong is a fault too.
[[noreturn]] void wrong(const char* what);

// Plain readings of the input rules, to check the readers against.
inline bool is_delimiter(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && is_delimiter(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_delimiter(line[j])) ++j;
    if (j > i) tokens.push_back(line.substr(i, j - i));
    i = j;
  }
  return tokens;
}

// A leading integer as atoi reads it, clamped to the int range.
inline int leading(const std::string& token) {
  long long v = std::strtoll(token.c_str(), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace fuzz
