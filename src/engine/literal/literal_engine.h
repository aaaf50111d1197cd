// The literal engine behind the seam, and the run model it shares with the fast engine's
// fallback.
#pragma once

#include <memory>
#include <vector>

#include "engine.h"

struct LiteralRun {
  TissueLayout layout;
  int C = 0, S = 0, G = 0;
  bool mixed_model = true;
  int new_random_effects = 1, heuristic = 0;
  std::vector<double> design;      // N x S template, SNP block zero
  std::vector<double> K;           // N x N
  std::vector<double> xi, K_vectors;       // decomposition of K (mixed model)
  std::vector<double> expression;  // G x N: raw values, or for the fast engine's fallback
                                   // values standardised per tissue (mixedModelEffects)
};

std::shared_ptr<LiteralRun> make_literal_run(RunInputs&& inputs);
// eigen_L_wo_Z into run.xi and run.K_vectors; false (with a fatal message) when it fails.
bool decompose_sharing_matrix(LiteralRun& run);
// The warning when K + delta I may be singular for variance ratios the search can pick.
void warn_if_not_positive_semidefinite(double smallest_eigenvalue);
std::unique_ptr<Engine> literal_engine(std::shared_ptr<const LiteralRun> run);
std::unique_ptr<Engine> prepare_literal_run(RunInputs&& inputs, Diagnostics& diagnostics);
