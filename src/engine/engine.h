// The seam between the run and its numerics. Two engines implement it: the literal one, the
// reference (a decomposition per SNP, a whitening per pair), and the fast one (one
// decomposition per run), which gives the same results to rounding. Engines read plain
// arrays, do no I/O and never end the process: messages and fatal conditions come back in
// Diagnostics.
//
// A run calls prepare_run once; each worker thread then owns one Engine (worker() gives
// another one sharing the run's read-only model). SNPs come in blocks of block_size
// consecutive SNP indices, aligned to multiples of it, SNP i in slot i % block_size; the
// engine forms the products of a whole block at once (prepare_block), then per SNP of it
// prepare_snp and fit_pairs for the SNP's genes. Every SNP's numbers depend on its own data
// and its slot only, so a run split into chunks gives the same numbers as a whole run.
#pragma once

#include <memory>
#include <vector>

#include "diagnostics.h"
#include "tissue_layout.h"

struct RunInputs {
  const TissueLayout* layout = nullptr;
  int n_covariates = 0;                // C; the design has S = (C + 2) T columns
  std::vector<double> design;          // N x S: intercepts and covariates, SNP block zero
  std::vector<double> K;               // N x N sharing matrix, symmetrised, K_ridge added to
                                       // its diagonal (mixed model only)
  std::vector<double> K_diagonal;      // N: K's diagonal before K_ridge (empty: K_ridge is 0)
  double K_ridge = 0.0;
  std::vector<double> expression;      // G x N, gene g from g * N on
  int n_genes = 0;
  bool mixed_model = true;             // false: tissue-by-tissue p-values only
  bool new_random_effects = true;
  bool heuristic = false;
  int block_size = 1;                  // SNPs of a block (see snp_block_size)
};

// Blocks hold at most this many SNPs, and their sizes are powers of two: a SNP index that
// is a multiple of it starts a block in every run.
constexpr int MAX_SNP_BLOCK = 128;

// The block size of a run: large blocks share the products with the run's decomposition
// among many SNPs; with all genes per SNP a block holds fewer SNPs, so that the pairs of a
// block in flight stay within bounds; a mixed-model run without the gene-level pass has
// smaller blocks (MIXED_MODEL_SNP_BLOCK). Depends on the data and options only, never on
// the thread count.
int snp_block_size(int n_genes, bool cis_only, int N, int T, bool mixed_model, bool permute);

// A mixed-model SNP takes hundreds of microseconds or more: blocks of 128 of them made the
// last round of blocks a long tail at many threads, and the products with the run's
// decomposition gain little from more columns than this.
constexpr int MIXED_MODEL_SNP_BLOCK = 32;

// The results of the pairs of one SNP, pair i at i * T (p_tbt, tbt_beta, tbt_se, beta,
// sigma), i * T * T (R, column-major) and i (share). tbt_beta and tbt_se are the SNP
// coefficient of each tissue's own least-squares fit and its standard error, in the units
// of the expression values (NaN where p_tbt is).
struct PairResults {
  int T = 0;
  int count = 0;
  std::vector<double> p_tbt, tbt_beta, tbt_se, beta, sigma, R, share;
  int literal_pairs = 0;  // pairs whose mixed model the fast engine left to the literal one

  void resize(int tissues, int pairs, bool mixed_model) {
    T = tissues;
    count = pairs;
    literal_pairs = 0;
    const size_t n = static_cast<size_t>(tissues) * pairs;
    p_tbt.assign(n, 0.0);
    tbt_beta.assign(n, 0.0);
    tbt_se.assign(n, 0.0);
    if (mixed_model) {
      beta.assign(n, 0.0);
      sigma.assign(n, 0.0);
      R.assign(n * tissues, 0.0);  // the older random-effects model leaves it unwritten
      share.assign(pairs, 0.0);
    }
  }
};

// The SNP columns of a block residualised on their tissues' intercepts and covariates:
// residuals N x block_size (leading dimension ld, tissue k's values in its rows), and per
// slot b and tissue k at b * T + k the squared norm and whether the effect is not estimable
// there (a constant SNP, or one the covariates explain).
struct ResidualColumns {
  const double* residuals = nullptr;
  int ld = 0;
  const double* squared_norms = nullptr;
  const char* unidentified = nullptr;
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
  // snp_columns: block_size matrices of N x T, slot b at b * N * T: column k holding tissue
  // k's genotype values in its rows, 0 elsewhere; a slot without a SNP (before the start
  // index, after the end, skipped) is all 0. Read until the next block.
  virtual void prepare_block(const double* snp_columns) = 0;
  virtual SnpStatus prepare_snp(int slot, Diagnostics& diagnostics) = 0;
  // The pairs of the prepared SNP with the given genes, in that order.
  virtual void fit_pairs(const int* genes, int count, PairResults& results,
                         Diagnostics& diagnostics) = 0;
  // The prepared block's residualised SNP columns, for the gene-level pass; false for an
  // engine that forms none (the pass then residualises them itself, the same way).
  virtual bool residual_columns(ResidualColumns& /*columns*/) const { return false; }
};

enum class EngineKind { literal, fast };

// The run model of the chosen engine. Null when the run cannot go on; the reason is then a
// fatal message in diagnostics.
std::unique_ptr<Engine> prepare_run(EngineKind kind, RunInputs&& inputs, Diagnostics& diagnostics);

// 1 when the symmetric positive semi-definite Gram matrix A (n x n) is numerically singular
// (its unit-diagonal scaled form has no Cholesky factor with pivots above a small bound):
// the test by which the engines find an effect not estimable, and by which the loader
// refuses covariates that are not identifiable before a run starts.
int gram_is_rank_deficient(int n, const double* A);
