#include "diagnostics.h"

#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local Diagnostics current;

}  // namespace

void Diagnostics::append(Diagnostics&& later) {
  if (fatal_status != 0) return;  // nothing after a fatal condition reaches the user
  for (Message& m : later.messages) messages.push_back(std::move(m));
  fatal_status = later.fatal_status;
}

void engine_say(Channel channel, const char* format, ...) {
  if (current.fatal_status != 0) return;
  va_list args;
  va_start(args, format);
  current.messages.push_back({channel, vformat(format, args)});
  va_end(args);
}

void engine_fatal(const char* format, ...) {
  if (current.fatal_status != 0) return;
  va_list args;
  va_start(args, format);
  current.messages.push_back({Channel::err, vformat(format, args)});
  va_end(args);
  current.fatal_status = 1;
}

bool engine_fatal_pending() { return current.fatal_status != 0; }

Diagnostics take_engine_diagnostics() {
  Diagnostics taken = std::move(current);
  current = Diagnostics{};
  return taken;
}
