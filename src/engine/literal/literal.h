// The literal engine's numerics: the decomposition of the projected sharing matrix per SNP,
// the REML variance-ratio search on it, the GLS whitened by the decomposition of K, and the
// effect standardisation of one pair. The reference for the fast engine.
#pragma once

#include "stats.h"

// ---- REML spectral decomposition ----
int eigen_L_wo_Z(int N, const double* K, double* eigenvalues, double* eigenvectors);
// Decomposition of P(K+I)P, P = I - X(X'X)^-1 X'; N - S eigenpairs (values lowered by 1).
// Returns 0, or -100000 on any failure (including a rank-deficient X).
int eigen_R_wo_Z(int N, int S, const double* K, const double* X, double* eigenvalues,
                 double* eigenvectors);
// Its second half: the decomposition of M = P(K+I)P (lower triangle read) and the checks of
// its S near-zero eigenvalues; the same return codes.
int decompose_projected(int N, int S, const double* M, double* eigenvalues, double* eigenvectors);

// ---- REML variance-ratio estimation ----
double LL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta);
double dLL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta);
double bis_root_REML_wo_Z(int m, const double* lambda, const double* eta, double x1, double x2,
                          double tolerance);
double REMLE_grid_wo_Z(int N, int S, const double* y, int n_grid, double lower, double upper,
                       const double* lambda, const double* U, double* delta, double* sigma_g,
                       double* sigma_e);

// ---- cross-tissue mixed-model GLS ----
void runREMLGLS(int N, int S, int T, const double* y, const double* X, double lower, double upper,
                int n_grid, const double* lambda, const double* U, const double* xi,
                const double* K_vectors, double* beta_out, double* se_out, double* R_out,
                double* share_out, int new_random_effects);

// ---- mixed-model effect standardisation (one pair) ----
// From the raw expression y_raw: beta_out/sigma_out (T each, z-equivalent standard errors),
// R_out (T x T, zero-filled by the caller; written with the new random-effects model) and
// share_out. The least-squares designs of the SNP, when given, spare their recomputation.
void standardizeMixedModelEffects(int N, int S, int T, const int* n, const double* y_raw,
                                  const double* X, const double* xi, const double* K_vectors,
                                  const double* lambda, const double* U, int new_random_effects,
                                  int heuristic, double lower, double upper, int n_grid,
                                  double* beta_out, double* sigma_out, double* R_out,
                                  double* share_out,
                                  const SeparateOLSDesign* separate = nullptr,
                                  const CombinedOLSDesign* combined = nullptr);
// The same from expression values already standardised per tissue (or from any values that
// differ from them by a combination of the intercept and covariate columns).
void mixedModelEffects(int N, int S, int T, const int* n, const double* y_std, const double* X,
                       const double* xi, const double* K_vectors, const double* lambda, const double* U,
                       int new_random_effects, int heuristic, double lower, double upper,
                       int n_grid, double* beta_out, double* sigma_out, double* R_out,
                       double* share_out, const SeparateOLSDesign* separate = nullptr,
                       const CombinedOLSDesign* combined = nullptr);
