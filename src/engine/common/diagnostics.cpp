/*
 * Collects what the numerics report in a per-thread target: a scope sets it and restores the
 * previous one on exit, and reports made outside a scope or after the first fatal condition are
 * dropped.
 */
#include "diagnostics.h"

#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local Diagnostics* current = nullptr;

bool listening() { return current != nullptr && current->fatal.ok(); }

}  // namespace

DiagnosticsScope::DiagnosticsScope(Diagnostics& into) : outer_(current) { current = &into; }

// Nested scopes must end in the reverse order of their opening, or the wrong target comes back.
DiagnosticsScope::~DiagnosticsScope() { current = outer_; }

void engine_say(Channel channel, const char* format, ...) {
  if (!listening()) return;
  va_list args;
  va_start(args, format);
  current->messages.push_back({channel, vformat(format, args)});
  va_end(args);
}

void engine_fatal(const char* format, ...) {
  if (!listening()) return;
  va_list args;
  va_start(args, format);
  current->fatal = Status{1, Channel::err, vformat(format, args)};
  va_end(args);
}

void engine_fail(Status failure) {
  if (listening()) current->fatal = std::move(failure);
}

bool engine_fatal_pending() { return current != nullptr && !current->fatal.ok(); }
