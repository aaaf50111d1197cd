// The outcome of a step that can fail, as a value: ok, or the message that ends the run with
// where it goes and the status the process ends with. Readers and writers return one; only
// the driver and the writer end the process with it (end_with in messages.h).
#pragma once

#include <string>

// Where a message goes.
enum class Channel {
  out,    // standard output, as written
  err,    // standard error, as written
  log,    // a log line: the log and standard error
  log_only,  // a line for the log alone (what the run is made of)
  error,  // a fatal error: "ERROR: " and the text on the log and standard error
};

struct Status {
  int exit_status = 0;  // 0: ok; otherwise the status of the process that it ends
  Channel channel = Channel::error;
  std::string text;  // error and log texts without their line break; out and err as written
  bool ok() const { return exit_status == 0; }
};

// "ERROR: <text>" on the log and standard error, status 1.
Status error_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Cannot open file <path> for reading|writing" on standard output, status 255.
Status cannot_open_status(const char* path, int is_write);
// The text as it is on standard error, with the given status.
Status stderr_status(int exit_status, const char* format, ...) __attribute__((format(printf, 2, 3)));
