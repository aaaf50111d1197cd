// Statistical engine: plain numeric procedures over caller-supplied column-major arrays.
// No I/O except the diagnostics the procedures are documented to print.
#pragma once

#include <vector>

// ---- dense linear algebra ----
void vector_copy(int count, const double* source, double* destination);
int check_input(const double* input, const double* output, const char* caller);
// Full eigendecomposition of a symmetric matrix (lower triangle read; input unchanged):
// eigenvalues ascending, unit eigenvectors in the columns. 0 on success.
int eigen_decomposition(int n, const double* input, double* eigenvectors, double* eigenvalues);
int eigen_decomposition_dsyevr(int n, const double* input, double* eigenvectors, double* eigenvalues);
// Inverse of a general square matrix; input and output may be the same array. 0 on success.
int matrix_invert(int n, const double* input, double* output);
// 1 when the symmetric positive semi-definite Gram matrix A (n x n) is numerically singular
// (its unit-diagonal scaled form has no Cholesky factor with pivots above a small bound).
int gram_is_rank_deficient(int n, const double* A);

// ---- REML spectral decomposition ----
int eigen_L_wo_Z(int N, const double* K, double* eigenvalues, double* eigenvectors);
// Decomposition of P(K+I)P, P = I - X(X'X)^-1 X'; N - S eigenpairs (values lowered by 1).
// Returns 0, or -100000 on any failure (including a rank-deficient X).
int eigen_R_wo_Z(int N, int S, const double* K, const double* X, double* eigenvalues,
                 double* eigenvectors);

// ---- REML variance-ratio estimation ----
double LL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta);
double dLL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta);
double bis_root_REML_wo_Z(int m, const double* lambda, const double* eta, double x1, double x2,
                          double tolerance);
double REMLE_grid_wo_Z(int N, int S, const double* y, int n_grid, double lower, double upper,
                       const double* lambda, const double* U, double* delta, double* sigma_g,
                       double* sigma_e);

// ---- least squares ----
// The parts of the least-squares fits that depend on the design matrix only, computed once
// per SNP and shared by all of its genes; the per-gene fit then costs one product with y.
struct SeparateOLSDesign {
  int T = 0, P = 0;
  std::vector<int> n, offset;
  std::vector<std::vector<double>> Xk, Ainv, W;  // per tissue: n_k x P, P x P, P x n_k
  std::vector<char> unidentified;                // per tissue: SNP effect not estimable
};
struct CombinedOLSDesign {
  int N = 0, S = 0, T = 0;
  std::vector<double> Ainv, W;  // S x S, S x N
  bool unidentified = false;
};
void prepareSeparateOLS(int N, int S, int T, const int* n, const double* X,
                        SeparateOLSDesign& design);
void fitSeparateOLS(const SeparateOLSDesign& design, const double* y, double* beta_out,
                    double* se_out, double* p_out);
void prepareCombinedOLS(int N, int S, int T, const double* X, CombinedOLSDesign& design);
void fitCombinedOLS(const CombinedOLSDesign& design, const double* y, const double* X,
                    double* beta_out, double* se_out);
void runSeparateOLS(int N, int S, int T, const int* n, const double* y, const double* X,
                    double* beta_out, double* se_out, double* p_out);
void runCombinedOLS(int N, int S, int T, const int* n, const double* y, const double* X,
                    double* beta_out, double* se_out);
void normalizeY(double* y_out, const double* y_in, int T, const int* n);
void computeMeanSD(const double* values, int begin, int end, double* mean_out, double* sd_out);

// ---- cross-tissue mixed-model GLS ----
void runREMLGLS(int N, int S, int T, const double* y, const double* X, double lower, double upper,
                int n_grid, const double* lambda, const double* U, const double* xi,
                const double* W, double* beta_out, double* se_out, double* R_out,
                double* share_out, int new_random_effects);

// ---- Student t tail ----
double tcdf(double t, double df);
double betai(double a, double b, double x);
double betacf(double a, double b, double x);
double gammln(double x);

// ---- standard normal ----
// Inverse of the standard normal CDF: -inf at 0, accurate to double precision on (0, 1).
double cdf_norm_inv(double p);

// ---- mixed-model effect standardisation (one pair) ----
// From the raw expression y_raw: beta_out/sigma_out (T each, z-equivalent standard errors),
// R_out (T x T, zero-filled by the caller; written with the new random-effects model) and
// share_out. The least-squares designs of the SNP, when given, spare their recomputation.
void standardizeMixedModelEffects(int N, int S, int T, const int* n, const double* y_raw,
                                  const double* X, const double* xi, const double* W,
                                  const double* lambda, const double* U, int new_random_effects,
                                  int heuristic, double lower, double upper, int n_grid,
                                  double* beta_out, double* sigma_out, double* R_out,
                                  double* share_out,
                                  const SeparateOLSDesign* separate = nullptr,
                                  const CombinedOLSDesign* combined = nullptr);
