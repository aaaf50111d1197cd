// The fast engine's kernels on plain arrays: small symmetric positive definite systems
// (T x T, column-major), the REML sums through the identities of fast_model.h, and the
// expansion of A(delta) within one grid interval that the bisections of several genes share.
#pragma once

#include <vector>

// Squared pivot bound of a system taken as numerically singular (as for design matrices).
constexpr double SINGULAR_PIVOT = 1e-10;

// Lower Cholesky factor of A into L (its upper part zeroed); false when A is not numerically
// positive definite (a squared pivot below SINGULAR_PIVOT of its diagonal element). Small
// orders by column sweeps, larger ones through LAPACK; the same rule either way.
bool cholesky(int n, const double* A, double* L);
double cholesky_log_det(int n, const double* L);
// Ainv = (L L')^-1, full symmetric; scratch holds 2 n x n.
void cholesky_inverse(int n, const double* L, double* Ainv, double* scratch);

// The same for CHOLESKY_LANES systems of one order at once, interleaved: element (a, b) of
// system l at (a + b n) CHOLESKY_LANES + l. Every operation of one system runs in its own
// lane, so that the lanes vectorise (the grid points of a SNP, the evaluations of a round).
// ok[l] tells whether system l was numerically positive definite (the rule of cholesky);
// the factor of one that was not is not to be used.
constexpr int CHOLESKY_LANES = 8;
// pivot_bound: the squared pivot bound in place of SINGULAR_PIVOT (a stricter one for
// systems known only to a relative error).
void cholesky_lanes(int n, const double* A, double* L, bool* ok,
                    double pivot_bound = SINGULAR_PIVOT);
void cholesky_log_det_lanes(int n, const double* L, double* log_det);
// Ainv (full symmetric) from L; scratch holds n x n interleaved.
void cholesky_inverse_lanes(int n, const double* L, double* Ainv, double* scratch);

// The REML likelihood and its derivative in ln(delta), as the literal search forms them from
// its sums: A1 = sum eta^2 / (lambda + delta), A2 = sum eta^2 / (lambda + delta)^2,
// B = sum log(lambda + delta), C = sum 1 / (lambda + delta), over m eigenpairs.
double reml_likelihood(int m, double A1, double B);
double reml_derivative(int m, double A1, double A2, double C);

// The identities for nb genes at one variance ratio: from the products z (column b at
// z + b * ldz: b = Ut'De, then e'De) and z2 (b2 = Ut'D^2 e, then e'D^2 e), the inverse Ainv
// of A = Ut'DUt and M2 = Ut'D^2 Ut, the GLS effects c = A^-1 b (T x nb), and
//   A1 = e'De - b'c,   A2 = e'D^2 e - 2 c'b2 + c'M2 c
// with their leading terms s1 = e'De and s2 = e'D^2 e (to judge cancellation). scratch holds
// T x nb.
void expanded_sums(int T, int nb, const double* z, const double* z2, int ldz, const double* Ainv,
                   const double* M2, double* c, double* A1, double* A2, double* s1, double* s2,
                   double* scratch);

// A(delta) = sum_i w_i / (lambda_i + delta) (np values per row i: packed T x T products of
// the SNP's columns) and M2(delta) = sum_i w_i / (lambda_i + delta)^2 around the middle of a
// grid interval [lower, upper] of delta:
//   A(center + h) = sum_k (-h)^k a_k,   a_k = sum_i w_i / (lambda_i + center)^(k + 1),
// M2 = -dA/d delta, truncated where the terms fall below double precision. Within a grid
// interval the ratio h / (lambda + center) is at most about 0.1, so some twenty terms serve
// every evaluation a bisection there makes.
struct IntervalSeries {
  int interval = -1;
  double center = 0.0;
  int terms = 0;
  std::vector<double> coef;    // np x terms
  std::vector<double> powers;  // mr x terms: 1 / (lambda_i + center)^(k + 1)
  std::vector<double> trace;   // terms: the same for the multiplicities of the rows (tr D)
};
// False when the expansion would need too many terms (an eigenvalue close to -lower).
bool make_interval_series(int mr, int np, const double* W, const double* lambda, double lower,
                          double upper, IntervalSeries& series);
void series_at(const IntervalSeries& series, int np, double delta, double* A, double* M2);
// The same for any rows x terms coefficients of such an expansion around center.
void series_at(const double* coef, int terms, int rows, double center, double delta, double* A,
               double* M2);
// The coefficients (rows x terms) of the same expansion of sum_i F_i / (lambda_i + delta),
// F: mr x rows, the rows of another set of products (a gene's).
void series_coefficients(int mr, int rows, const double* F, const IntervalSeries& series,
                         std::vector<double>& coef);
