// The seam between the run and its numerics. Two engines implement it: the literal one, the
// reference (a decomposition per SNP, a whitening per pair), and the fast one (one
// decomposition per run), which gives the same results to rounding. Engines read plain
// arrays, do no I/O and never end the process: messages and fatal conditions come back in
// Diagnostics.
//
// A run calls prepare_run once; each worker thread then owns one Engine (worker() gives
// another one sharing the run's read-only model) and calls, per SNP, prepare_snp and then
// fit_pairs for the SNP's genes.
#pragma once

#include <memory>
#include <vector>

#include "diagnostics.h"
#include "tissue_layout.h"

struct RunInputs {
  const TissueLayout* layout = nullptr;
  int n_covariates = 0;                // C; the design has S = (C + 2) T columns
  std::vector<double> design;          // N x S: intercepts and covariates, SNP block zero
  std::vector<double> K;               // N x N sharing matrix, symmetrised (mixed model only)
  std::vector<double> expression;      // G x N, gene g from g * N on
  int n_genes = 0;
  bool mixed_model = true;             // false: tissue-by-tissue p-values only
  bool new_random_effects = true;
  bool heuristic = false;
};

// The results of the pairs of one SNP, pair i at i * T (p_tbt, beta, sigma), i * T * T (R,
// column-major) and i (share).
struct PairResults {
  int T = 0;
  int count = 0;
  std::vector<double> p_tbt, beta, sigma, R, share;
  int literal_pairs = 0;  // pairs whose mixed model the fast engine left to the literal one
  void resize(int T, int count, bool mixed_model);
};

enum class SnpStatus {
  analyse,
  skip,  // the SNP's model cannot be fitted: "Error while doing eigen decomposition of SNP"
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Another engine for another thread, sharing this one's run model.
  virtual std::unique_ptr<Engine> worker() const = 0;
  // snp_columns: N x T, column k holding tissue k's genotype values in its rows, 0 elsewhere.
  virtual SnpStatus prepare_snp(const double* snp_columns, Diagnostics& diagnostics) = 0;
  // The pairs of the prepared SNP with the given genes, in that order.
  virtual void fit_pairs(const int* genes, int count, PairResults& results,
                         Diagnostics& diagnostics) = 0;
};

enum class EngineKind { literal, fast };

// The run model of the chosen engine. Null when the run cannot go on; the reason is then a
// fatal message in diagnostics.
std::unique_ptr<Engine> prepare_run(EngineKind kind, RunInputs&& inputs, Diagnostics& diagnostics);
