// Numerics shared by both engines: dense linear algebra, least squares, the t tail, the
// normal quantile and the z-equivalent standard error. Plain procedures over caller-supplied
// column-major arrays; messages go to the engine diagnostics, never to a stream.
#pragma once

#include <vector>

#include "engine.h"

// Search range of ln(delta) for the REML variance ratio and its number of grid intervals.
constexpr double REML_LOG_DELTA_LOWER = -10.0;
constexpr double REML_LOG_DELTA_UPPER = 10.0;
constexpr int REML_GRID_INTERVALS = 100;

// ---- dense linear algebra ----
void vector_copy(int count, const double* source, double* destination);
int check_input(const double* input, const double* output, const char* caller);
// Full eigendecomposition of a symmetric matrix (lower triangle read; input unchanged):
// eigenvalues ascending, unit eigenvectors in the columns. 0 on success.
int eigen_decomposition(int n, const double* input, double* eigenvectors, double* eigenvalues);
int eigen_decomposition_dsyevr(int n, const double* input, double* eigenvectors, double* eigenvalues);
// Inverse of a general square matrix; input and output may be the same array. 0 on success.
int matrix_invert(int n, const double* input, double* output);
// gram_is_rank_deficient: engine.h, where the loader finds it too.
// Orthonormal basis of the n x q column-major matrix X in place (QR); false when it fails.
// The fast engine and the gene-level pass both take their bases from here, so that they
// are the same bit for bit.
bool orthonormal_basis(int n, int q, std::vector<double>& X);

// ---- least squares ----
// The parts of the least-squares fits that depend on the design matrix only, computed once
// per SNP and shared by all of its genes; the per-gene fit then costs one product with y.
struct SeparateOLSDesign {
  int T = 0, P = 0;
  std::vector<int> n, offset;
  std::vector<std::vector<double>> Xk, Ainv, solver;  // per tissue: n_k x P, P x P, P x n_k
  std::vector<char> unidentified;                // per tissue: SNP effect not estimable
};
struct CombinedOLSDesign {
  int N = 0, S = 0, T = 0;
  std::vector<double> Ainv, solver;  // S x S, S x N: solver = Ainv X', y to coefficients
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
// Whether all count values are equal.
bool values_constant(const double* v, int count);
// The exponent e by which values far from 1 in magnitude are scaled (by 2^-e, exactly)
// before squares are formed; 0 for ordinary values.
int scale_exponent(const double* v, int count);
void normalizeY(double* y_out, const double* y_in, int T, const int* n);
void computeMeanSD(const double* values, int begin, int end, double* mean_out, double* sd_out);

// ---- Student t tail ----
double tcdf(double t, double df);
// The part of the tail that depends on the degrees of freedom only, for the many tails of
// one tissue: tcdf(t, tail_constants(df)) equals tcdf(t, df) bit for bit.
struct TailConstants {
  double df;
  double log_gamma_terms;
};
TailConstants tail_constants(double df);
double tcdf(double t, const TailConstants& constants);
double betai(double a, double b, double x);
double betacf(double a, double b, double x);
double gammln(double x);

// ---- standard normal ----
// Inverse of the standard normal CDF: -inf at 0, accurate to double precision on (0, 1).
double cdf_norm_inv(double p);

// ---- z-equivalent standard error ----
// The standard error that gives beta, with the standard normal distribution, the two-sided
// p-value of the t test beta / se with df degrees of freedom.
double z_equivalent_sigma(double beta, double se, double df);
double z_equivalent_sigma(double beta, double se, const TailConstants& constants);
