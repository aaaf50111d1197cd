// What the numerics have to say, kept in order for the caller to pass on. Engines never
// write to a stream and never end the process: every engine call collects its messages in
// the caller's Diagnostics, and the caller (the writer, at the SNP's turn) emits them.
#pragma once

#include <string>
#include <vector>

#include "status.h"

struct Message {
  Channel channel;   // out, err, log or log_only; a fatal condition is `fatal`
  std::string text;  // as written; log texts without their line break
};

struct Diagnostics {
  std::vector<Message> messages;
  // A condition that ends the run, emitted after the messages; nothing said after it is
  // kept. ok(): none.
  Status fatal = Status{0, Channel::err, {}};
};

// While a scope lives, what the numerics on this thread say goes into its Diagnostics:
// every engine entry point opens one on the Diagnostics it was given, so that numerics
// deep in a computation need no parameter for it. Scopes nest; outside every scope nothing
// listens (no engine call runs there).
class DiagnosticsScope {
 public:
  explicit DiagnosticsScope(Diagnostics& into);
  ~DiagnosticsScope();
  DiagnosticsScope(const DiagnosticsScope&) = delete;
  DiagnosticsScope& operator=(const DiagnosticsScope&) = delete;

 private:
  Diagnostics* outer_;
};

void engine_say(Channel channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A fatal condition: the message goes to standard error, the status is 1. Only the first
// one counts; the computation goes on with whatever values follow, and the caller
// discards them.
void engine_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A fatal condition of another kind (e.g. error_status: "ERROR: ..." on the log).
void engine_fail(Status failure);
bool engine_fatal_pending();
