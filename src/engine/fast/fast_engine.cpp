#include "fast_engine.h"

#include "literal/literal_engine.h"

// Placeholder until the fast engine lands: the literal engine.
std::unique_ptr<Engine> prepare_fast_run(RunInputs&& inputs, Diagnostics& diagnostics) {
  return prepare_literal_run(std::move(inputs), diagnostics);
}
