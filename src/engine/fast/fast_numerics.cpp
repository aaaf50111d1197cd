// Small dense kernels of the fast engine. The loops run along columns (contiguous), so that
// they vectorise; T is the number of tissues, tens at most.
#include "fast_numerics.h"

#include <algorithm>
#include <cmath>

#include "blas_lapack.h"

namespace {

// From this order on LAPACK's blocked factorisation and inverse are the faster.
constexpr int LAPACK_ORDER = 16;

extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);

bool small_cholesky(int n, const double* A, double* L) {
  std::copy_n(A, static_cast<size_t>(n) * n, L);
  for (int j = 0; j < n; ++j) {
    double* Lj = L + static_cast<size_t>(j) * n;
    // Column j less the contributions of the columns before it (L[j:, j] -= L[j, k] L[j:, k]).
    for (int k = 0; k < j; ++k) {
      const double* Lk = L + static_cast<size_t>(k) * n;
      const double f = Lk[j];
      for (int i = j; i < n; ++i) Lj[i] -= f * Lk[i];
    }
    const double d = Lj[j];
    if (!(d > SINGULAR_PIVOT * A[j + static_cast<size_t>(j) * n]) || !std::isfinite(d)) return false;
    const double p = std::sqrt(d);
    Lj[j] = p;
    for (int i = j + 1; i < n; ++i) Lj[i] /= p;
    for (int i = 0; i < j; ++i) Lj[i] = 0.0;
  }
  return true;
}

}  // namespace

// The lane kernels also in an AVX2 version where the processor has it: four lanes to an
// instruction instead of two. Its operations are those of the other (no fused multiply-add),
// so either gives the same bits. The version is chosen at the call, not by an ifunc
// resolver (target_clones), which runs before the sanitizers' runtimes are set up.
#define LANE_BODY static inline __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LANE_KERNEL(name, params, args)                                          \
  __attribute__((target("avx2"))) static void name##_avx2 params { name##_body args; } \
  void name params {                                                               \
    static const bool avx2 = __builtin_cpu_supports("avx2");                       \
    if (avx2)                                                                      \
      name##_avx2 args;                                                            \
    else                                                                           \
      name##_body args;                                                            \
  }
#else
#define LANE_KERNEL(name, params, args) \
  void name params { name##_body args; }
#endif

bool cholesky(int n, const double* A, double* L) {
  if (n < LAPACK_ORDER) return small_cholesky(n, A, L);
  std::copy_n(A, static_cast<size_t>(n) * n, L);
  int info = 0;
  dpotrf_("L", &n, L, &n, &info);
  if (info != 0) return false;
  // The same rule as the small factorisation: every squared pivot above its bound.
  for (int j = 0; j < n; ++j) {
    const double p = L[j + static_cast<size_t>(j) * n];
    if (!(p * p > SINGULAR_PIVOT * A[j + static_cast<size_t>(j) * n]) || !std::isfinite(p)) return false;
    for (int i = 0; i < j; ++i) L[i + static_cast<size_t>(j) * n] = 0.0;
  }
  return true;
}

double cholesky_log_det(int n, const double* L) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::log(L[i + static_cast<size_t>(i) * n]);
  return 2.0 * s;
}

void cholesky_inverse(int n, const double* L, double* Ainv, double* scratch) {
  if (n >= LAPACK_ORDER) {
    std::copy_n(L, static_cast<size_t>(n) * n, Ainv);
    int info = 0;
    dpotri_("L", &n, Ainv, &n, &info);
    for (int b = 0; b < n; ++b)
      for (int a = b + 1; a < n; ++a) Ainv[b + static_cast<size_t>(a) * n] = Ainv[a + static_cast<size_t>(b) * n];
    return;
  }
  // Li = L^-1 (lower) column by column: forward substitution in column form.
  double* Li = scratch;
  for (int j = 0; j < n; ++j) {
    double* x = Li + static_cast<size_t>(j) * n;
    for (int i = 0; i < n; ++i) x[i] = 0.0;
    x[j] = 1.0;
    for (int k = j; k < n; ++k) {
      const double* Lk = L + static_cast<size_t>(k) * n;
      x[k] /= Lk[k];
      const double f = x[k];
      for (int i = k + 1; i < n; ++i) x[i] -= f * Lk[i];
    }
  }
  // Ainv = Li' Li, lower triangle: column b gathers Li[k, b] times row k of Li (entries b..k)
  // over k >= b; the rows of Li are the columns of its transpose, held in Ainv's upper part
  // and then overwritten by the mirror.
  double* LiT = Ainv;  // LiT[a + k n] = Li[k, a] for a <= k (upper triangle)
  for (int k = 0; k < n; ++k)
    for (int a = 0; a <= k; ++a) LiT[a + static_cast<size_t>(k) * n] = Li[k + static_cast<size_t>(a) * n];
  // The lower triangle into Li's strictly upper part would be lost: accumulate in scratch's
  // place after Li is read (column b of the result needs Li's columns b..n-1 only as rows).
  double* out = scratch + static_cast<size_t>(n) * n;
  for (int b = 0; b < n; ++b) {
    double* col = out + static_cast<size_t>(b) * n;
    for (int a = b; a < n; ++a) col[a] = 0.0;
    for (int k = b; k < n; ++k) {
      const double f = LiT[b + static_cast<size_t>(k) * n];
      const double* row = LiT + static_cast<size_t>(k) * n;  // row k of Li, entries 0..k
      for (int a = b; a <= k; ++a) col[a] += f * row[a];
    }
  }
  for (int b = 0; b < n; ++b)
    for (int a = b; a < n; ++a)
      Ainv[a + static_cast<size_t>(b) * n] = Ainv[b + static_cast<size_t>(a) * n] =
          out[a + static_cast<size_t>(b) * n];
}

// Each element of a factor is formed in registers: its subtractions over k in ascending
// order, as the column sweeps of small_cholesky make them.
LANE_BODY void cholesky_lanes_body(int n, const double* A, double* L, bool* ok, double pivot_bound) {
  constexpr int W = CHOLESKY_LANES;
  auto at = [n](int a, int b) { return (a + static_cast<size_t>(b) * n) * W; };
  for (int l = 0; l < W; ++l) ok[l] = true;
  for (int j = 0; j < n; ++j) {
    double d[W];
    for (int i = j; i < n; ++i) {
      double x[W];
      for (int l = 0; l < W; ++l) x[l] = A[at(i, j) + l];
      for (int k = 0; k < j; ++k) {
        const double* __restrict f = L + at(j, k);
        const double* __restrict y = L + at(i, k);
        for (int l = 0; l < W; ++l) x[l] -= f[l] * y[l];
      }
      if (i == j) {
        const double* a = A + at(j, j);
        for (int l = 0; l < W; ++l) {
          if (!(x[l] > pivot_bound * a[l]) || !std::isfinite(x[l])) {
            ok[l] = false;
            x[l] = 1.0;  // keeps the lane's other steps finite
          }
          d[l] = std::sqrt(x[l]);
        }
        std::copy_n(d, W, L + at(j, j));
      } else {
        double* out = L + at(i, j);
        for (int l = 0; l < W; ++l) out[l] = x[l] / d[l];
      }
    }
    for (int i = 0; i < j; ++i) std::fill_n(L + at(i, j), W, 0.0);
  }
}

LANE_BODY void cholesky_log_det_lanes_body(int n, const double* L, double* log_det) {
  constexpr int W = CHOLESKY_LANES;
  for (int l = 0; l < W; ++l) log_det[l] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* d = L + (i + static_cast<size_t>(i) * n) * W;
    for (int l = 0; l < W; ++l) log_det[l] += std::log(d[l]);
  }
  for (int l = 0; l < W; ++l) log_det[l] *= 2.0;
}

LANE_BODY void cholesky_inverse_lanes_body(int n, const double* L, double* Ainv, double* scratch) {
  constexpr int W = CHOLESKY_LANES;
  auto at = [n](int a, int b) { return (a + static_cast<size_t>(b) * n) * W; };
  // Li = L^-1 (lower), column by column: element (i, j) is (delta_ij less L[i, k] Li[k, j]
  // over k = j .. i - 1) / L[i, i], formed in registers.
  double* Li = scratch;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) std::fill_n(Li + at(i, j), W, 0.0);
    for (int i = j; i < n; ++i) {
      double x[W];
      for (int l = 0; l < W; ++l) x[l] = i == j ? 1.0 : 0.0;
      for (int k = j; k < i; ++k) {
        const double* __restrict lik = L + at(i, k);
        const double* __restrict xk = Li + at(k, j);
        for (int l = 0; l < W; ++l) x[l] -= lik[l] * xk[l];
      }
      const double* lii = L + at(i, i);
      double* out = Li + at(i, j);
      for (int l = 0; l < W; ++l) out[l] = x[l] / lii[l];
    }
  }
  // Ainv = Li' Li: (a, b) for a >= b is the sum over k >= a of Li[k, a] Li[k, b].
  for (int b = 0; b < n; ++b)
    for (int a = b; a < n; ++a) {
      double s[W] = {};
      for (int k = a; k < n; ++k) {
        const double* __restrict x = Li + at(k, a);
        const double* __restrict y = Li + at(k, b);
        for (int l = 0; l < W; ++l) s[l] += x[l] * y[l];
      }
      std::copy_n(s, W, Ainv + at(a, b));
      if (a != b) std::copy_n(s, W, Ainv + at(b, a));
    }
}

LANE_KERNEL(cholesky_lanes, (int n, const double* A, double* L, bool* ok, double pivot_bound),
            (n, A, L, ok, pivot_bound))
LANE_KERNEL(cholesky_log_det_lanes, (int n, const double* L, double* log_det), (n, L, log_det))
LANE_KERNEL(cholesky_inverse_lanes, (int n, const double* L, double* Ainv, double* scratch),
            (n, L, Ainv, scratch))

double reml_likelihood(int m, double A1, double B) {
  const double md = static_cast<double>(m);
  return 0.5 * (md * ((std::log(md / 6.283185307179586) - 1.0) - std::log(A1)) - B);
}

double reml_derivative(int m, double A1, double A2, double C) {
  return 0.5 * (static_cast<double>(m) * A2 / A1 - C);
}

void expanded_sums(int T, int nb, const double* z, const double* z2, int ldz, const double* Ainv,
                   const double* M2, double* c, double* A1, double* A2, double* s1, double* s2,
                   double* scratch) {
  if (nb == 1) {
    // One gene: the two products as column sweeps.
    for (int t = 0; t < T; ++t) c[t] = scratch[t] = 0.0;
    for (int k = 0; k < T; ++k) {
      const double* a = Ainv + static_cast<size_t>(k) * T;
      for (int t = 0; t < T; ++t) c[t] += a[t] * z[k];
    }
    for (int k = 0; k < T; ++k) {
      const double* m = M2 + static_cast<size_t>(k) * T;
      for (int t = 0; t < T; ++t) scratch[t] += m[t] * c[k];
    }
  } else {
    dgemm_("N", "N", &T, &nb, &T, &ONE, Ainv, &T, z, &ldz, &ZERO, c, &T);
    dgemm_("N", "N", &T, &nb, &T, &ONE, M2, &T, c, &T, &ZERO, scratch, &T);
  }
  for (int b = 0; b < nb; ++b) {
    const double* zb = z + static_cast<size_t>(b) * ldz;
    const double* z2b = z2 + static_cast<size_t>(b) * ldz;
    const double* cb = c + static_cast<size_t>(b) * T;
    const double* mb = scratch + static_cast<size_t>(b) * T;
    double bc = 0.0, cb2 = 0.0, cmc = 0.0;
    for (int t = 0; t < T; ++t) {
      bc += zb[t] * cb[t];
      cb2 += cb[t] * z2b[t];
      cmc += cb[t] * mb[t];
    }
    s1[b] = zb[T];
    s2[b] = z2b[T];
    A1[b] = zb[T] - bc;
    A2[b] = z2b[T] - 2.0 * cb2 + cmc;
  }
}

bool make_interval_series(int mr, int np, const double* W, const double* lambda, double lower,
                          double upper, IntervalSeries& series) {
  constexpr int MOST_TERMS = 40;
  constexpr double PRECISION = 0x1p-56;
  const double center = 0.5 * (lower + upper), radius = 0.5 * (upper - lower);
  double nearest = center + lambda[0];
  for (int i = 1; i < mr; ++i) nearest = std::min(nearest, center + lambda[i]);
  if (!(nearest > 0.0)) return false;
  const double q = radius / nearest;
  // Terms to K: the tail of A is below q^(K+1), that of M2 (one term shorter) below
  // (K + 1) q^K, both relative to their leading terms.
  int K = 1;
  while (K < MOST_TERMS && (K + 1) * std::pow(q, K) > PRECISION) ++K;
  if (K >= MOST_TERMS) return false;
  const int terms = K + 1;
  std::vector<double>& P = series.powers;
  P.resize(static_cast<size_t>(mr) * terms);
  for (int i = 0; i < mr; ++i) {
    const double p0 = 1.0 / (lambda[i] + center);
    double p = p0;
    for (int k = 0; k < terms; ++k, p *= p0) P[i + static_cast<size_t>(k) * mr] = p;
  }
  series.center = center;
  series.terms = terms;
  series.coef.resize(static_cast<size_t>(np) * terms);
  dgemm_("T", "N", &np, &terms, &mr, &ONE, W, &mr, P.data(), &mr, &ZERO, series.coef.data(), &np);
  return true;
}

void series_coefficients(int mr, int rows, const double* F, const IntervalSeries& series,
                         std::vector<double>& coef) {
  const int terms = series.terms;
  coef.resize(static_cast<size_t>(rows) * terms);
  dgemm_("T", "N", &rows, &terms, &mr, &ONE, F, &mr, series.powers.data(), &mr, &ZERO, coef.data(),
         &rows);
}

void series_at(const IntervalSeries& s, int np, double delta, double* A, double* M2) {
  series_at(s.coef.data(), s.terms, np, s.center, delta, A, M2);
}

void series_at(const double* coef, int terms, int rows, double center, double delta, double* A,
               double* M2) {
  // The powers of x = -(delta - center), and the derivative's k x^(k-1), as the two columns
  // of one product with the coefficients.
  double w[2 * 64];
  const double x = -(delta - center);
  double power = 1.0;
  for (int k = 0; k < terms; ++k) {
    w[k] = power;
    w[terms + k] = k + 1 < terms ? (k + 1) * power : 0.0;
    power *= x;
  }
  // M2 takes a_(k+1) for x^k: the same product one column of coefficients on.
  dgemv_("N", &rows, &terms, &ONE, coef, &rows, w, &INT_ONE, &ZERO, A, &INT_ONE);
  const int shorter = terms - 1;
  if (shorter > 0)
    dgemv_("N", &rows, &shorter, &ONE, coef + rows, &rows, w + terms, &INT_ONE, &ZERO, M2,
           &INT_ONE);
  else
    for (int p = 0; p < rows; ++p) M2[p] = 0.0;
}
