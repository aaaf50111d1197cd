/*
 * Sends matrices above kSmallK to LAPACK and smaller ones to the header's loops, though
 * cholesky_lapack leaves that choice to its caller. The inverse needs a factor that succeeded.
 * Callers supply every buffer.
 */
#include "linalg.h"

#include <cmath>
#include <cstring>

#include "blas_lapack.h"

extern "C" {
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace meta {

bool cholesky_lapack(int k, const double* a, double* l) {
  for (int j = 0; j < k; ++j)
    for (int i = j; i < k; ++i) l[i + j * k] = a[i + j * k];
  int info = 0;
  dpotrf_("L", &k, l, &k, &info);
  if (info != 0) return false;
  for (int j = 0; j < k; ++j) {
    const double d = l[j + j * k];
    // Squaring L's diagonal recovers the pivot for the same relative floor as cholesky_small: a
    // diagonal of 4 needs d * d >= 4e-12. The negated tests also reject NaN.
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
    // dpotri fills only the lower triangle; mirror it to give the full matrix.
    for (int j = 0; j < k; ++j)
      for (int i = j + 1; i < k; ++i) inv[j + i * k] = inv[i + j * k];
    return;
  }
  inverse_small<0>(k, l, inv, work);
}

// The final k * k lies beyond dsyevd's share: k = 20 gives 921 + 400 = 1321.
int eigen_work_size(int k) { return 2 * k * k + 6 * k + 1 + k * k; }
int eigen_iwork_size(int k) { return 5 * k + 3; }

bool eigen_rotate(int k, double* a, double* lambda, double* const* xs, int nx, double* work,
                  int* iwork) {
  if (k <= kSmallK) {
    jacobi_small<0>(k, a, lambda, xs, nx);
    return true;
  }
  int lwork = 2 * k * k + 6 * k + 1, liwork = 5 * k + 3, info = 0;
  dsyevd_("V", "L", &k, a, &k, lambda, work, &lwork, iwork, &liwork, &info);
  if (info != 0) return false;
  double* y = work + lwork;
  for (int i = 0; i < nx; ++i) {
    double* x = xs[i];
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int r = 0; r < k; ++r) sum += a[r + j * k] * x[r];
      y[j] = sum;
    }
    // Every product reads all of x, so it is overwritten only once y is complete.
    std::memcpy(x, y, sizeof(double) * static_cast<size_t>(k));
  }
  return true;
}

}  // namespace meta
