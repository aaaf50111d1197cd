// Messages that reach the log (plexa_error, fatal; plexa_log, informational) and every way
// the process ends. This is the one place that ends the process; the layers above report
// failures to it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "status.h"

// The log <prefix>.mm.log: a plain text file, open from start-up to the end of the process.
struct LogFile {
  FILE* fp = nullptr;
  std::string path;
  int write_failed = 0;  // a write failed (full device); reported by finish_log
};
extern LogFile g_logh;

// "ERROR: " + message + "\n" on the log and on stderr, then the process ends with status 1.
[[noreturn]] void plexa_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// message + "\n" on the log and on stderr.
void plexa_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Log lines already formatted (each with its line break) for the log, and the text of the
// same lines and of other messages, in order, for stderr.
void write_log_text(const std::string& log, const std::string& err);

// The text printf would write for format and args.
std::string vformat(const char* format, va_list args);

// Opens the log (<prefix>.mm.log), replacing an older one (exit 255 with the open message when
// it cannot be created).
void open_log_file(const char* path);
// Flushes stdout and the log; a failed write ends the run with status 1.
void finish_log();
// Writes a failure's message where it goes and ends the process with its status.
[[noreturn]] void end_with(const Status& failure);
// Ends the process with a status after flushing what was written (stdout, stderr, log).
[[noreturn]] void end_process(int status);
// An allocation that fails anywhere, in any thread, and an exception nothing caught end the
// run with "ERROR: ..." naming what failed and status 1, instead of a bare abort.
void install_fatal_handlers();
// "Cannot open file %s for %s\n" on stdout (reading or writing), then status 255.
[[noreturn]] void exit_cannot_open(const char* path, int is_write);
