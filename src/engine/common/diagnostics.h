// What the numerics have to say, kept in order for the caller to pass on. Engines never
// write to a stream and never end the process: a worker thread collects its messages here
// and the writer emits them at the SNP's turn.
#pragma once

#include <string>
#include <vector>

enum class Channel {
  out,    // standard output
  err,    // standard error
  log,    // a log line: the log and standard error
  log_only,  // a line for the log alone (what the run is made of)
  error,  // a fatal error: "ERROR: " and the text on the log and standard error, status 1
};

struct Message {
  Channel channel;
  std::string text;  // as written; log and error texts without their line break
};

struct Diagnostics {
  std::vector<Message> messages;
  int fatal_status = 0;  // non-zero: the run ends with this status once the messages are out
  void append(Diagnostics&& later);
};

// Messages of the numerics on the calling thread, since the last take.
void engine_say(Channel channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A condition that ends the run: the message goes to standard error, the status is 1. Only
// the first one counts; the computation goes on with whatever values follow, and the caller
// discards them.
void engine_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool engine_fatal_pending();
Diagnostics take_engine_diagnostics();
