// Dense symmetric k x k kernels of the meta-analysis, column-major, leading dimension k.
// Up to kSmallK tissues they are plain loops: at k = 3 a LAPACK call costs more (1-2 us of
// argument checks and dispatch) than the whole analysis of a pair; above it LAPACK.
#pragma once

#include <cmath>

namespace meta {

constexpr int kSmallK = 16;
constexpr double kPivotFloor = 1e-12;

bool cholesky_lapack(int k, const double* a, double* l);

// Cholesky factor L (lower triangle of l; the strict upper triangle is left alone) of the
// symmetric matrix a (its lower triangle is read). false when a pivot falls below 1e-12 of
// its diagonal element (or is not a number): the matrix is then not taken as positive
// definite.
//
// The kernels below take the size as a template argument K too: K > 0 fixes it at compile
// time (the loops unrolled, the same operations in the same order, so the same bits); K = 0
// reads it from k.
template <int K>
inline bool cholesky_small(int k_, const double* a, double* l) {
  const int k = K > 0 ? K : k_;
  for (int j = 0; j < k; ++j) {
    double pivot = a[j + j * k];
    for (int m = 0; m < j; ++m) pivot -= l[j + m * k] * l[j + m * k];
    if (!(pivot >= kPivotFloor * a[j + j * k]) || !(a[j + j * k] > 0.0)) return false;
    const double d = std::sqrt(pivot);
    l[j + j * k] = d;
    for (int i = j + 1; i < k; ++i) {
      double sum = a[i + j * k];
      for (int m = 0; m < j; ++m) sum -= l[i + m * k] * l[j + m * k];
      l[i + j * k] = sum / d;
    }
  }
  return true;
}

inline bool cholesky_checked(int k, const double* a, double* l) {
  if (k > kSmallK) return cholesky_lapack(k, a, l);
  return cholesky_small<0>(k, a, l);
}

// Solves L x = b in place (x holds b on entry).
template <int K>
inline void solve_lower_small(int k_, const double* l, double* x) {
  const int k = K > 0 ? K : k_;
  for (int i = 0; i < k; ++i) {
    double sum = x[i];
    for (int m = 0; m < i; ++m) sum -= l[i + m * k] * x[m];
    x[i] = sum / l[i + i * k];
  }
}

inline void solve_lower(int k, const double* l, double* x) { solve_lower_small<0>(k, l, x); }

// inverse_from_cholesky up to kSmallK: work = L^-1 (lower), column by column; then
// inv = L^-T L^-1.
template <int K>
inline void inverse_small(int k_, const double* l, double* inv, double* work) {
  const int k = K > 0 ? K : k_;
  double* li = work;
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < j; ++i) li[i + j * k] = 0.0;
    li[j + j * k] = 1.0 / l[j + j * k];
    for (int i = j + 1; i < k; ++i) {
      double sum = 0.0;
      for (int m = j; m < i; ++m) sum -= l[i + m * k] * li[m + j * k];
      li[i + j * k] = sum / l[i + i * k];
    }
  }
  for (int j = 0; j < k; ++j)
    for (int i = j; i < k; ++i) {
      double sum = 0.0;
      for (int m = i; m < k; ++m) sum += li[m + i * k] * li[m + j * k];
      inv[i + j * k] = inv[j + i * k] = sum;
    }
}

// eigen_rotate up to kSmallK: cyclic Jacobi rotations until every off-diagonal element is
// negligible against its diagonal pair: accurate to the last digits even for nearly
// singular positive definite matrices, and quick at a few tissues.
// Whether |apq| <= 1e-16 sqrt(|app aqq|) (or apq is 0), jacobi_small's test of an
// off-diagonal element. Decided on the squares where they are far from the bound, which
// gives the same answer without the square root; near it, and where the squares could
// underflow or overflow, by the test itself.
inline bool negligible(double apq, double app, double aqq) {
  const double x = std::fabs(app * aqq), a2 = apq * apq;
  if (x >= 1e-250 && x <= 1e250 && a2 <= 1e250) {
    if (a2 < 0.999999e-32 * x) return true;
    if (a2 > 1.000001e-32 * x) return false;
  }
  return std::fabs(apq) <= 1e-16 * std::sqrt(x) || apq == 0.0;
}

template <int K>
inline void jacobi_small(int k_, double* a, double* lambda, double* const* xs, int nx) {
  const int k = K > 0 ? K : k_;
  for (int sweep = 0; sweep < 60; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < k - 1; ++p) {
      for (int q = p + 1; q < k; ++q) {
        const double apq = a[p + q * k];
        const double app = a[p + p * k], aqq = a[q + q * k];
        if (negligible(apq, app, aqq)) {
          a[p + q * k] = a[q + p * k] = 0.0;
          continue;
        }
        rotated = true;
        const double theta = (aqq - app) / (2.0 * apq);
        double t, c, s;
        if (std::fabs(theta) >= 0x1p27 && std::fabs(theta) <= 0x1p500) {
          // A small rotation, the same bits without the square roots: theta^2 + 1 rounds to
          // theta^2, whose square root is |theta| exactly, so t = 1 / (2 theta); t^2 + 1
          // rounds to 1, so c = 1 and s = t.
          t = 0.5 / theta;
          c = 1.0;
          s = t;
        } else {
          t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
          c = 1.0 / std::sqrt(t * t + 1.0);
          s = t * c;
        }
        a[p + p * k] = app - t * apq;
        a[q + q * k] = aqq + t * apq;
        a[p + q * k] = a[q + p * k] = 0.0;
        for (int r = 0; r < k; ++r) {
          if (r == p || r == q) continue;
          const double arp = a[r + p * k], arq = a[r + q * k];
          const double np = c * arp - s * arq, nq = s * arp + c * arq;
          a[r + p * k] = a[p + r * k] = np;
          a[r + q * k] = a[q + r * k] = nq;
        }
        for (int i = 0; i < nx; ++i) {
          double* x = xs[i];
          const double xp = x[p], xq = x[q];
          x[p] = c * xp - s * xq;
          x[q] = s * xp + c * xq;
        }
      }
    }
    if (!rotated) break;
  }
  for (int i = 0; i < k; ++i) lambda[i] = a[i + i * k];
}

// The inverse of a from its Cholesky factor l: the full symmetric matrix in inv; work k x k.
void inverse_from_cholesky(int k, const double* l, double* inv, double* work);

// Eigenvalues of the symmetric a into lambda, and for each vector x in xs[0..nx-1] (length
// k) the coordinates V^T x in the eigenvectors V, in place. a is overwritten; work holds
// eigen_work_size(k) doubles and eigen_iwork_size(k) ints. false when LAPACK's solver
// did not converge.
bool eigen_rotate(int k, double* a, double* lambda, double* const* xs, int nx, double* work,
                  int* iwork);
int eigen_work_size(int k);
int eigen_iwork_size(int k);

}  // namespace meta
