// Ordinary least-squares fits per tissue and over all samples, and per-tissue standardisation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "blas_lapack.h"
#include "stats.h"
#include "constants.h"

namespace {

// Sum over the rows of (y - X b)^2, X rows x cols with leading dimension rows; each fitted
// value accumulated from the first column on.
double residual_sum_of_squares(int rows, int cols, const double* X, const double* b,
                               const double* y) {
  double rss = 0.0;
  for (int i = 0; i < rows; ++i) {
    double fitted = 0.0;
    for (int j = 0; j < cols; ++j) fitted += X[i + static_cast<size_t>(j) * rows] * b[j];
    double r = y[i] - fitted;
    rss += r * r;
  }
  return rss;
}

}  // namespace

// Compares exactly, with no tolerance. Zero or one value counts as constant; a NaN among two or
// more values makes the result false, since NaN differs from itself.
bool values_constant(const double* v, int count) {
  for (int i = 1; i < count; ++i)
    if (v[i] != v[0]) return false;
  return true;
}

// Values far from 1 in magnitude are brought near 1 by a power of two before squares are
// formed: the scaling is exact, so statistics are unchanged, and squares of values near the
// ends of the double range no longer overflow or underflow. 0 for ordinary values.
int scale_exponent(const double* v, int count) {
  double largest = 0.0;
  for (int i = 0; i < count; ++i) largest = std::max(largest, std::fabs(v[i]));
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  const int e = std::ilogb(largest);
  // A largest value of 2^300 gives 300, and dividing by 2^300 puts it at 1; a largest value of
  // 1000 has exponent 9 and is left as it is.
  return (e > 256 || e < -256) ? e : 0;
}

// Does the work that depends on X alone, so that many responses can be fitted to one design. Each
// identified tissue gets its own rows and columns, the inverse of their Gram matrix and a solver
// that turns a response into coefficients.
void prepareSeparateOLS(int N, int S, int T, const int* n, const double* X,
                        SeparateOLSDesign& d) {
  // One column per block: with 3 covariates and 2 tissues S = 10 and P = 5, the SNP last.
  int P = S / T;
  d.T = T;
  d.P = P;
  d.n.assign(n, n + T);
  d.offset.resize(T);
  d.Xk.resize(T);
  d.Ainv.resize(T);
  d.solver.resize(T);
  d.unidentified.assign(T, 0);
  int offset = 0;
  for (int k = 0; k < T; ++k) {
    int nk = n[k];
    int o = offset;
    d.offset[k] = o;
    // Advanced before the checks that may skip the tissue, so the later tissues still start at
    // their own rows.
    offset += nk;
    // A constant SNP (or any collinearity) leaves the SNP effect unidentified: report NaN
    // rather than numbers derived from a failed inversion.
    const double* snp = X + static_cast<size_t>(S - T + k) * N;
    if (values_constant(snp + o, nk)) {
      d.unidentified[k] = 1;
      continue;
    }
    std::vector<double>& Xk = d.Xk[k];
    Xk.resize(static_cast<size_t>(nk) * P);
    for (int j = 0; j < P; ++j) {
      // With T = 2 and n = {3, 4}, tissue 1 takes columns 1, 3, 5 and so on, four rows each from
      // row 3.
      const double* col = X + static_cast<size_t>(j * T + k) * N + o;
      for (int i = 0; i < nk; ++i) Xk[i + static_cast<size_t>(j) * nk] = col[i];
    }
    std::vector<double> A(static_cast<size_t>(P) * P);
    dgemm_("T", "N", &P, &P, &nk, &ONE, Xk.data(), &nk, Xk.data(), &nk, &ZERO, A.data(), &P);
    std::vector<double>& Ainv = d.Ainv[k];
    Ainv.resize(static_cast<size_t>(P) * P);
    // The rank test comes first because the inversion by itself fails just on an exactly zero
    // pivot. After a failure the solver stays empty, so fitSeparateOLS must look at the flag
    // before using it.
    if (gram_is_rank_deficient(P, A.data()) || matrix_invert(P, A.data(), Ainv.data()) != 0) {
      d.unidentified[k] = 1;
      continue;
    }
    std::vector<double>& solver = d.solver[k];
    solver.resize(static_cast<size_t>(P) * nk);
    dgemm_("N", "T", &P, &nk, &P, &ONE, Ainv.data(), &P, Xk.data(), &nk, &ZERO, solver.data(), &P);
  }
}

void fitSeparateOLS(const SeparateOLSDesign& d, const double* y, double* beta_out,
                    double* se_out, double* p_out) {
  const int P = d.P;
  std::vector<double> b(P), scaled;
  for (int k = 0; k < d.T; ++k) {
    int nk = d.n[k];
    const double* yk = y + d.offset[k];
    // A response constant within the tissue has no residual variation: the t statistic
    // would be a quotient of rounding errors.
    if (d.unidentified[k] || values_constant(yk, nk)) {
      beta_out[k] = se_out[k] = p_out[k] = NaN;
      continue;
    }
    const int e = scale_exponent(yk, nk);
    if (e != 0) {
      scaled.resize(nk);
      for (int i = 0; i < nk; ++i) scaled[i] = std::ldexp(yk[i], -e);
      yk = scaled.data();
    }
    const std::vector<double>& Xk = d.Xk[k];
    dgemv_("N", &P, &nk, &ONE, d.solver[k].data(), &P, yk, &INT_ONE, &ZERO, b.data(), &INT_ONE);
    double rss = residual_sum_of_squares(nk, P, Xk.data(), b.data(), yk);
    double s2 = rss / static_cast<double>(nk - P);
    // The last diagonal element of Ainv belongs to the SNP, the last column: for P = 5 it is
    // element 24.
    double se = std::sqrt(d.Ainv[k][static_cast<size_t>(P) * P - 1] * s2);
    double t = b[P - 1] / se;
    // The effect and its error return to the units of y; t is the ratio of the two, so the scaling
    // cancels in it.
    beta_out[k] = std::ldexp(b[P - 1], e);
    se_out[k] = std::ldexp(se, e);
    p_out[k] = tcdf(t, static_cast<double>(nk - P));
  }
}

void runSeparateOLS(int N, int S, int T, const int* n, const double* y, const double* X,
                    double* beta_out, double* se_out, double* p_out) {
  SeparateOLSDesign design;
  prepareSeparateOLS(N, S, T, n, X, design);
  fitSeparateOLS(design, y, beta_out, se_out, p_out);
}

// Prepares one regression over all N samples, in which the tissues share a single residual
// variance. X is not kept in d: fitCombinedOLS has to be given the same X again for its residuals.
void prepareCombinedOLS(int N, int S, int T, const double* X, CombinedOLSDesign& d) {
  d.N = N;
  d.S = S;
  d.T = T;
  std::vector<double> A(static_cast<size_t>(S) * S);
  dgemm_("T", "N", &S, &S, &N, &ONE, X, &N, X, &N, &ZERO, A.data(), &S);
  d.Ainv.resize(static_cast<size_t>(S) * S);
  d.unidentified =
      gram_is_rank_deficient(S, A.data()) || matrix_invert(S, A.data(), d.Ainv.data()) != 0;
  if (d.unidentified) return;
  d.solver.resize(static_cast<size_t>(S) * N);
  dgemm_("N", "T", &S, &N, &S, &ONE, d.Ainv.data(), &S, X, &N, &ZERO, d.solver.data(), &S);
}

void fitCombinedOLS(const CombinedOLSDesign& d, const double* y, const double* X,
                    double* beta_out, double* se_out) {
  const int N = d.N, S = d.S, T = d.T;
  if (d.unidentified) {
    for (int k = 0; k < T; ++k) beta_out[k] = se_out[k] = NaN;
    return;
  }
  std::vector<double> b(S);
  dgemv_("N", &S, &N, &ONE, d.solver.data(), &S, y, &INT_ONE, &ZERO, b.data(), &INT_ONE);
  double rss = residual_sum_of_squares(N, S, X, b.data(), y);
  double s2 = rss / static_cast<double>(N - S);
  for (int k = 0; k < T; ++k) {
    // With S = 10 and T = 2 the SNP columns are 8 and 9, and their diagonal elements in Ainv are
    // 88 and 99.
    int c = S - T + k;
    beta_out[k] = b[c];
    se_out[k] = std::sqrt(d.Ainv[static_cast<size_t>(c) * S + c] * s2);
  }
}

void runCombinedOLS(int N, int S, int T, const int* /*n*/, const double* y, const double* X,
                    double* beta_out, double* se_out) {
  CombinedOLSDesign design;
  prepareCombinedOLS(N, S, T, X, design);
  fitCombinedOLS(design, y, X, beta_out, se_out);
}

// Brings each tissue to mean 0 and standard deviation 1 on its own. y_out may be y_in, as a
// tissue's mean and deviation are known before its first value is overwritten.
void normalizeY(double* y_out, const double* y_in, int T, const int* n) {
  int offset = 0;
  std::vector<double> scaled;
  for (int k = 0; k < T; ++k) {
    double mean = 0.0, sd = 0.0;
    const double* values = y_in + offset;
    const int e = scale_exponent(values, n[k]);
    if (e != 0) {
      scaled.resize(n[k]);
      for (int i = 0; i < n[k]; ++i) scaled[i] = std::ldexp(values[i], -e);
      values = scaled.data();
    }
    computeMeanSD(values, 0, n[k], &mean, &sd);
    // No scaling back is needed: the power of two is in both the numerator and sd and cancels.
    for (int i = 0; i < n[k]; ++i) y_out[offset + i] = (values[i] - mean) / sd;
    offset += n[k];
  }
}

// Covers the half-open range from begin up to end and divides by m - 1, so it needs at least two
// values: 1, 2, 3 give mean 2, squares summing to 2 and a deviation of 1.
void computeMeanSD(const double* values, int begin, int end, double* mean_out, double* sd_out) {
  int m = end - begin;
  double sum = 0.0;
  for (int i = begin; i < end; ++i) sum += values[i];
  *mean_out = sum / static_cast<double>(m);
  double ss = 0.0;
  for (int i = begin; i < end; ++i) {
    double d = values[i] - *mean_out;
    ss += d * d;
  }
  *sd_out = std::sqrt(ss / static_cast<double>(m - 1));
}
