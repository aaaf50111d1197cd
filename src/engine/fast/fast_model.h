// The fast engine's run model, shared read-only by every worker.
//
// Tissue-by-tissue fits by residualisation: every gene is residualised on its tissue's
// intercept and covariates once per run, every SNP column once per SNP; a pair is then a dot
// product per tissue.
//
// The mixed model from one decomposition per run. With X = [X_c | X_s] (intercepts and
// covariates, the T SNP columns), P_c the projector on the complement of X_c and
// P_c (K + I) P_c = U_c diag(lambda_c + 1) U_c', the REML sums over the N - S eigenpairs of
// the SNP's own projected matrix follow exactly, for K + delta I positive definite, from
// e = U_c' y (per gene), Ut = U_c' X_s (per SNP), D = diag(1 / (lambda_c + delta)),
// A = Ut' D Ut and b = Ut' D e:
//   sum eta^2 / (lambda + delta)   = e'De - b'A^-1 b
//   sum log(lambda + delta)        = sum log(lambda_c + delta) + log det A - log det(Ut'Ut)
//   sum 1 / (lambda + delta)       = tr D - tr(A^-1 Ut'D^2 Ut)
//   sum eta^2 / (lambda + delta)^2 = |D (e - Ut A^-1 b)|^2
// and the GLS SNP effects are A^-1 b with covariance sigma_g^2 A^-1.
//
// The eigenvalues of P_c K P_c that are zero but for rounding (the null space of K: every
// sample of an individual beyond its first) are taken as exactly zero; they are as far below
// what double precision resolves in either engine, and the sums over them collapse into one
// term per sum, so the per-SNP and per-pair work scales with the rank of K, not with N.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "literal_engine.h"
#include "stats.h"
#include "tissue_layout.h"

constexpr int GRID_POINTS = REML_GRID_INTERVALS + 1;

struct FastRun {
  TissueLayout layout;
  std::vector<int> offset;  // first row of each tissue
  int C = 0, S = 0, Sc = 0, P = 0, G = 0;
  bool mixed_model = true, new_random_effects = true, heuristic = false;
  int block_size = 1;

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
  std::vector<double> lambda_c;   // mc, ascending; the first mz are the zero cluster, set to 0
  std::vector<double> Uc;         // N x mc
  std::vector<double> E;          // mc x G: U_c' of each gene's standardised values
  std::vector<double> E0;         // G: the squared norm of each e over the zero cluster
  // The reduced rows: the zero cluster as one row (when there is one), then one row per
  // other eigenvalue; its eigenvalue and multiplicity.
  int mz = 0, mr = 0;
  std::vector<double> lambda_r, weight_r;
  std::vector<double> log_delta;  // the search grid
  std::vector<double> Dgrid;      // mr x 2 GRID_POINTS: 1 / (lambda_r + delta_j), then squared
  std::vector<double> trD, sumlog;  // per grid point

  // The literal computation for what the identities cannot be relied on for: the run data
  // of the literal engine (K; its decomposition made on first use).
  std::shared_ptr<LiteralRun> literal;
  mutable std::once_flag literal_once;
  mutable bool literal_ok = false;
  // The decomposition of K, made once, on first use; false when it failed.
  bool ensure_literal() const;
};

std::unique_ptr<Engine> fast_engine(std::shared_ptr<const FastRun> run);
