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
inline bool cholesky_checked(int k, const double* a, double* l) {
  if (k > kSmallK) return cholesky_lapack(k, a, l);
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

// Solves L x = b in place (x holds b on entry).
inline void solve_lower(int k, const double* l, double* x) {
  for (int i = 0; i < k; ++i) {
    double sum = x[i];
    for (int m = 0; m < i; ++m) sum -= l[i + m * k] * x[m];
    x[i] = sum / l[i + i * k];
  }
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
