// The readers return their failures; in a run the driver ends the process with them, and
// in a guarded run of a fuzz target so does this (end_with throws CorvaneFatalEnd there).
#pragma once

#include "messages.h"

namespace fuzz {

inline void or_end(const Status& status) {
  if (!status.ok()) end_with(status);
}

}  // namespace fuzz
