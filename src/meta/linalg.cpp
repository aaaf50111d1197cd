/*
 * Factors, inverts and diagonalises small symmetric matrices stored by columns, with plain loops
 * up to kSmallK and LAPACK above it. A caller first obtains the Cholesky factor, whose success is
 * the precondition for passing it to the inverse. The eigenvalue route is independent of the
 * factor: it destroys its input matrix and turns the caller's vectors into eigenvector coordinates
 * in place.
 */
#include "linalg.h"

#include <cmath>
#include <cstring>

#include "blas_lapack.h"

extern "C" {
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace meta {

namespace {

// Cyclic Jacobi rotations until every off-diagonal element is negligible against its
// diagonal pair: accurate to the last digits even for nearly singular positive definite
// matrices, and quick at a few tissues.
void jacobi_rotate(int k, double* a, double* lambda, double* const* xs, int nx) {
  for (int sweep = 0; sweep < 60; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < k - 1; ++p) {
      for (int q = p + 1; q < k; ++q) {
        const double apq = a[p + q * k];
        const double app = a[p + p * k], aqq = a[q + q * k];
        // A zero must take this branch, since theta below divides by apq.
        if (std::fabs(apq) <= 1e-16 * std::sqrt(std::fabs(app * aqq)) || apq == 0.0) {
          a[p + q * k] = a[q + p * k] = 0.0;
          continue;
        }
        rotated = true;
        const double theta = (aqq - app) / (2.0 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and the rotation is at most 45
        // degrees. With app = aqq = 2 and apq = 1, theta = 0 and t = 1, giving diagonals 1 and 3.
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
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
        // Turning the vectors along with the matrix yields V^T x without ever storing V.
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
  // The eigenvalues come out in no particular order.
  for (int i = 0; i < k; ++i) lambda[i] = a[i + i * k];
}

}  // namespace

bool cholesky_lapack(int k, const double* a, double* l) {
  for (int j = 0; j < k; ++j)
    for (int i = j; i < k; ++i) l[i + j * k] = a[i + j * k];
  int info = 0;
  dpotrf_("L", &k, l, &k, &info);
  if (info != 0) return false;
  for (int j = 0; j < k; ++j) {
    const double d = l[j + j * k];
    // d * d recovers the pivot, so this is the test of cholesky_checked; the negated comparisons
    // also reject NaN.
    if (!(d * d >= kPivotFloor * a[j + j * k]) || !(a[j + j * k] > 0.0)) return false;
  }
  return true;
}

void inverse_from_cholesky(int k, const double* l, double* inv, double* work) {
  if (k > kSmallK) {
    for (int j = 0; j < k; ++j)
      for (int i = j; i < k; ++i) inv[i + j * k] = l[i + j * k];
    int info = 0;
    dpotri_("L", &k, inv, &k, &info);
    // dpotri fills only the lower triangle, so it is mirrored.
    for (int j = 0; j < k; ++j)
      for (int i = j + 1; i < k; ++i) inv[j + i * k] = inv[i + j * k];
    return;
  }
  // work = L^-1 (lower), column by column; then inv = L^-T L^-1.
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
      // Starts at i because column i of L^-1 is zero above its diagonal, and i >= j.
      for (int m = i; m < k; ++m) sum += li[m + i * k] * li[m + j * k];
      inv[i + j * k] = inv[j + i * k] = sum;
    }
}

// The minimum dsyevd workspace, then a tail from which eigen_rotate takes its k-element buffer y.
int eigen_work_size(int k) { return 2 * k * k + 6 * k + 1 + k * k; }
int eigen_iwork_size(int k) { return 5 * k + 3; }

bool eigen_rotate(int k, double* a, double* lambda, double* const* xs, int nx, double* work,
                  int* iwork) {
  if (k <= kSmallK) {
    jacobi_rotate(k, a, lambda, xs, nx);
    return true;
  }
  int lwork = 2 * k * k + 6 * k + 1, liwork = 5 * k + 3, info = 0;
  dsyevd_("V", "L", &k, a, &k, lambda, work, &lwork, iwork, &liwork, &info);
  if (info != 0) return false;
  double* y = work + lwork;
  for (int i = 0; i < nx; ++i) {
    double* x = xs[i];
    for (int j = 0; j < k; ++j) {
      // Column j of a now holds eigenvector j; x must stay intact until every coordinate is
      // computed.
      double sum = 0.0;
      for (int r = 0; r < k; ++r) sum += a[r + j * k] * x[r];
      y[j] = sum;
    }
    std::memcpy(x, y, sizeof(double) * static_cast<size_t>(k));
  }
  return true;
}

}  // namespace meta
