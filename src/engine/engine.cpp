#include "engine.h"

#include "fast/fast_engine.h"
#include "literal/literal_engine.h"

void PairResults::resize(int tissues, int pairs, bool mixed_model) {
  T = tissues;
  count = pairs;
  literal_pairs = 0;
  const size_t n = static_cast<size_t>(tissues) * pairs;
  p_tbt.assign(n, 0.0);
  if (mixed_model) {
    beta.assign(n, 0.0);
    sigma.assign(n, 0.0);
    R.assign(n * tissues, 0.0);  // the older random-effects model leaves it unwritten
    share.assign(pairs, 0.0);
  }
}

std::unique_ptr<Engine> prepare_run(EngineKind kind, RunInputs&& inputs, Diagnostics& diagnostics) {
  if (kind == EngineKind::literal) return prepare_literal_run(std::move(inputs), diagnostics);
  return prepare_fast_run(std::move(inputs), diagnostics);
}
