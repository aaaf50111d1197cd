// The engine of a run: the seam's one place that knows both implementations.
#include "engine.h"
#include "fast/fast_run.h"
#include "literal/literal_engine.h"

std::unique_ptr<Engine> prepare_run(EngineKind kind, RunInputs&& inputs, Diagnostics& diagnostics) {
  DiagnosticsScope in(diagnostics);
  if (kind == EngineKind::literal) {
    if (inputs.mixed_model) engine_say(Channel::log_only, "Run model: sample-sized (--literal)");
    return prepare_literal_run(std::move(inputs), diagnostics);
  }
  return prepare_fast_run(std::move(inputs), diagnostics);
}
