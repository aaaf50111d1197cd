// Messages that reach the log: plexa_error (fatal) and plexa_log (informational).
#pragma once

#include "file_handle.h"

extern FileHandle g_logh;

// "ERROR: " + message + "\n" on the log and on stderr, then the process ends with status 1.
[[noreturn]] void plexa_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// message + "\n" on the log and on stderr.
void plexa_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens the log <prefix>.mm.log (exit 255 with the open message when it cannot be created).
void open_log(const char* prefix);
// Flushes stdout and the log; a failed write ends the run with status 1.
void finish_log();
// Ends the process with a status after flushing what was written (stdout, stderr, log).
[[noreturn]] void end_process(int status);
