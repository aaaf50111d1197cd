// The fast engine's run model, shared read-only by every worker.
//
// Tissue-by-tissue fits by residualisation: every gene is residualised on its tissue's
// intercept and covariates once per run, every SNP column once per SNP; a pair is then a dot
// product per tissue.
//
// The mixed model from one decomposition per run. With X = [X_c | X_s] (intercepts and
// covariates, the T SNP columns), P_c the projector on the complement of X_c and
// P_c K P_c = U_c diag(lambda_c) U_c' on that complement (m_c = N - S_c directions), the REML
// sums over the N - S eigenpairs of the SNP's own projected matrix follow exactly, for
// K + delta I positive definite, from e = U_c' y (per gene), Ut = U_c' X_s (per SNP),
// D = diag(1 / (lambda_c + delta)), A = Ut' D Ut and b = Ut' D e:
//   sum eta^2 / (lambda + delta)   = e'De - b'A^-1 b
//   sum log(lambda + delta)        = sum log(lambda_c + delta) + log det A - log det(Ut'Ut)
//   sum 1 / (lambda + delta)       = tr D - tr(A^-1 Ut'D^2 Ut)
//   sum eta^2 / (lambda + delta)^2 = |D (e - Ut A^-1 b)|^2
// and the GLS SNP effects are A^-1 b with covariance sigma_g^2 A^-1.
//
// Only the directions of U_c whose eigenvalues differ are kept as vectors. The others share
// one eigenvalue (the cluster), so every sum over them is one term: the cluster's share of an
// inner product. For two SNP columns it is their residualised inner product (over all of
// the complement, U_c being orthonormal) less the kept directions' share; a gene's part in
// the cluster is kept as a vector, so that its inner product with a SNP column, its sum
// over the tissue's samples alone, stays accurate where the weight of the cluster,
// 1 / (eps + delta), is large. Two ways to the kept directions:
//  - individual-sized: samples whose rows of K (before the loader's diagonal addition eps)
//    are identical form r groups, K = Z K_r Z' + eps I exactly, and P_c K P_c follows from
//    the r columns of P_c Z (O(N r^2)); the other directions have eigenvalue eps exactly;
//  - sample-sized: the decomposition of the N x N projected matrix; its smallest
//    eigenvalues, equal but for rounding (the null space of K), form the cluster.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "literal_engine.h"
#include "stats.h"
#include "tissue_layout.h"

constexpr int GRID_POINTS = REML_GRID_INTERVALS + 1;

// Samples grouped by identical rows of the sharing matrix.
struct SampleGroups {
  int r = 0;                 // number of groups
  std::vector<int> of;       // N: the group of each sample
  std::vector<int> first;    // r: the first sample of each group
  std::vector<int> size;     // r: its number of samples
};

// Groups the samples of the symmetric N x N matrix K (column-major) by exactly equal rows,
// reading its diagonal from `diagonal` (the values before any addition to it). Groups are
// numbered in the order of their first samples.
SampleGroups group_identical_rows(const double* K, const double* diagonal, int N);

// The r x r matrix of the groups: K_r(a, b) = K(first a, first b), diagonal from `diagonal`.
std::vector<double> group_matrix(const SampleGroups& groups, const double* K,
                                 const double* diagonal, int N);

// D^1/2 K_r D^1/2 + shift I has a Cholesky factor (D the group sizes): the eigenvalues of
// Z K_r Z' other than its zeros are those of D^1/2 K_r D^1/2.
bool group_matrix_positive_definite(const SampleGroups& groups, const std::vector<double>& Kr,
                                    double shift);

// How the run's decomposition is made.
enum class RunModelKind { individual_sized, sample_sized, literal };
struct RunModelChoice {
  RunModelKind kind = RunModelKind::sample_sized;
  std::string reason;  // for the sample-sized and literal runs
};
// The decision from the groups and the test of K: individual-sized when there are at most
// N/2 groups and K is positive semi-definite; literal when K is not.
RunModelChoice choose_run_model(int N, int r, bool positive_semidefinite);
// The log line that names it.
std::string run_model_line(const RunModelChoice& choice, int r);

struct FastRun {
  TissueLayout layout;
  std::vector<int> offset;  // first row of each tissue
  int C = 0, S = 0, Sc = 0, P = 0, G = 0;
  bool mixed_model = true, new_random_effects = true, heuristic = false;
  int block_size = 1;
  RunModelKind model = RunModelKind::sample_sized;

  // Per tissue, an orthonormal basis (n_k x (C + 1), column-major) of its intercept and
  // covariate columns.
  std::vector<std::vector<double>> basis;
  std::vector<TailConstants> tails;  // of each tissue's n_k - P degrees of freedom

  // Per gene: its values (scaled by a power of two per tissue when extreme, as the literal
  // fits do) residualised per tissue; per gene and tissue (g * T + k): the residual sum of
  // squares, the standard deviation of the scaled values, the scaling exponent, whether the
  // values are constant.
  std::vector<double> resid;  // G x N
  std::vector<double> rss0, sd;
  std::vector<int> exponent;  // g * T + k: the power of two the values were scaled by
  std::vector<char> constant;
  std::vector<char> any_constant;  // per gene

  // Mixed model.
  int m = 0;                      // N - S, the REML degrees of freedom
  int mc = 0;                     // N - Sc
  int nk = 0;                     // kept directions
  std::vector<double> lambda_k;   // nk, ascending: their eigenvalues
  std::vector<double> U;          // N x nk: their vectors
  int mz = 0;                     // the other directions of the complement (the cluster)
  double lambda_z = 0.0;          // their one eigenvalue
  std::vector<double> E;          // nk x G: U' of each gene's standardised values
  // G x N: each gene's standardised residual less its part in the kept directions (its part
  // in the cluster; empty without one), and its squared norm (G). Kept explicitly, the
  // cluster's inner products with a SNP have errors in proportion to their own size.
  std::vector<double> Ycl;
  std::vector<double> E0;
  // The reduced rows: the cluster as one row (when there is one), then one row per kept
  // direction; its eigenvalue and multiplicity.
  int mr = 0;
  std::vector<double> lambda_r, weight_r;
  std::vector<double> log_delta;  // the search grid
  std::vector<double> Dgrid;      // mr x 2 GRID_POINTS: 1 / (lambda_r + delta_j), then squared
  std::vector<double> trD, sumlog;  // per grid point
  // The grid tables from kb basis functions of the reduced rows (the cluster's row, then
  // Chebyshev polynomials in log lambda over the kept directions): the products of a SNP or
  // gene with the kb functions, then their combinations Xgrid for every column of Dgrid. Per
  // column, grid_eps bounds |D~ - D| / D entry by entry (with an allowance for rounding):
  // the sums of the tables are then within (1 - eps) and (1 + eps) times the exact ones, in
  // the order of positive semi-definite matrices, and the grid scan tells the sign of the
  // derivative from them or computes the point in full. The grid's ends are always computed
  // in full. kb = 0: every column in full.
  int kb = 0;
  std::vector<double> Dbasis;    // mr x (kb + 4): the functions, then the columns of Dgrid at
                                 // the ends (D at the first and last point, then D^2)
  std::vector<double> Xgrid;     // kb x 2 GRID_POINTS: the combinations
  std::vector<double> grid_eps;  // 2 GRID_POINTS
  std::vector<double> dmax;      // GRID_POINTS: the largest 1 / (lambda_r + delta_j)

  // The literal computation for what the identities cannot be relied on for: the run data
  // of the literal engine (K; its decomposition made on first use). An individual-sized run
  // keeps K as its groups and rebuilds it, bit for bit, on first use.
  std::shared_ptr<LiteralRun> literal;
  SampleGroups groups;
  std::vector<double> Kr;
  double ridge = 0.0;
  mutable std::once_flag literal_once;
  mutable bool literal_ok = false;
  // The decomposition of K, made once, on first use; false when it failed.
  bool ensure_literal() const;
};

// The run model, or null when the run goes to the literal engine, which is then in *literal
// (itself null when the run cannot go on: the reason is a fatal message in diagnostics).
std::shared_ptr<const FastRun> build_fast_run(RunInputs&& inputs, Diagnostics& diagnostics,
                                              std::unique_ptr<Engine>* literal);

// The N x N matrix Z K_r Z' with ridge added to its diagonal, as the loader made it.
std::vector<double> expand_groups(const SampleGroups& groups, const std::vector<double>& Kr,
                                  double ridge, int N);

std::unique_ptr<Engine> fast_engine(std::shared_ptr<const FastRun> run);
