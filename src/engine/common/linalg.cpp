// Dense linear algebra services: symmetric eigendecomposition and general inversion.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "blas_lapack.h"
#include "diagnostics.h"
#include "stats.h"

void vector_copy(int count, const double* source, double* destination) {
  for (int i = 0; i < count; ++i) destination[i] = source[i];
}

int check_input(const double* input, const double* output, const char* caller) {
  if (input == output) {
    engine_say(Channel::out, "Error in %s: input equals output \n", caller);
    return 1;
  }
  return 0;
}

// Fills eigenvectors column by column and eigenvalues in ascending order. Returns 0 on success, 1
// when input and eigenvectors are one array, 2 when memory runs out, otherwise the code of the
// fallback solver.
int eigen_decomposition(int n, const double* input, double* eigenvectors, double* eigenvalues) {
  if (check_input(input, eigenvectors, "eigen_decomposition")) return 1;
  // Documented minimum workspace for jobz 'V': saves the query call on the common path.
  int lwork = 2 * n * n + 6 * n + 1;
  int liwork = 5 * n + 3;
  int info = 0;
  try {
    std::vector<double> work(lwork);
    std::vector<int> iwork(liwork);
    // dsyevd_ overwrites its matrix with the eigenvectors, so it works on the output array; input
    // stays intact for the second attempt below.
    vector_copy(n * n, input, eigenvectors);
    dsyevd_("V", "L", &n, eigenvectors, &n, eigenvalues, work.data(), &lwork, iwork.data(),
            &liwork, &info);
  } catch (const std::bad_alloc&) {
    engine_say(Channel::out, "malloc failed in eigen_decomposition\n");
    return 2;
  }
  if (info == 0) return 0;
  engine_say(Channel::err, "WARNING : eigen decomposition failed. Trying a different version. error code = %d\n",
               info);
  return eigen_decomposition_dsyevr(n, input, eigenvectors, eigenvalues);
}

int eigen_decomposition_dsyevr(int n, const double* input, double* eigenvectors,
                               double* eigenvalues) {
  if (check_input(input, eigenvectors, "eigen_decomposition")) return 1;
  const double vl = 0.0, vu = 0.0;
  const int il = 0, iu = 0;
  const double abstol = 1e-31;
  int found = 0;
  int info = 0;
  try {
    // dsyevr_ destroys the matrix it is given, hence the copy.
    std::vector<double> copy(static_cast<size_t>(n) * n);
    std::vector<int> isuppz(2 * static_cast<size_t>(n));
    std::vector<double> work(26 * static_cast<size_t>(n));
    std::vector<int> iwork(10 * static_cast<size_t>(n));
    vector_copy(n * n, input, copy.data());
    // Lengths of -1 make the first call a size query: it leaves the best sizes in work[0] and
    // iwork[0], which have to be read before the swaps empty both vectors.
    int lwork = -1, liwork = -1;
    dsyevr_("V", "A", "L", &n, copy.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            eigenvalues, eigenvectors, &n, isuppz.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info);
    lwork = static_cast<int>(work[0]);
    liwork = iwork[0];
    std::vector<double>().swap(work);
    std::vector<int>().swap(iwork);
    work.resize(lwork);
    iwork.resize(liwork);
    dsyevr_("V", "A", "L", &n, copy.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            eigenvalues, eigenvectors, &n, isuppz.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info);
  } catch (const std::bad_alloc&) {
    engine_say(Channel::out, "malloc failed in eigen_decomposition\n");
    return 2;
  }
  return info;
}

// Inverts by LU factorisation with row pivoting; input and output may be the same array. Nonzero
// means failure, and output then holds no usable inverse.
int matrix_invert(int n, const double* input, double* output) {
  if (input != output) vector_copy(n * n, input, output);
  int info = 0;
  try {
    std::vector<int> pivots(n);
    dgetrf_(&n, &n, output, &n, pivots.data(), &info);
    // A positive info marks an exactly zero pivot; a nearly singular matrix passes, so closeness
    // to singular has to be tested before the call.
    if (info != 0) return info;
    int lwork = 16 * n;
    std::vector<double> work(lwork);
    dgetri_(&n, output, &n, pivots.data(), work.data(), &lwork, &info);
  } catch (const std::bad_alloc&) {
    engine_say(Channel::out, "malloc failed in matrix_invert\n");
    return 2;
  }
  return info;
}

int gram_is_rank_deficient(int n, const double* A) {
  // Unit-diagonal scaling makes the pivot bound independent of the columns' units; the
  // squared pivot k is then 1 - R^2 of column k on the columns before it.
  const double min_squared_pivot = 1e-10;
  std::vector<double> scale(n);
  for (int i = 0; i < n; ++i) {
    double d = A[i + static_cast<size_t>(i) * n];
    // The negated comparison also rejects a NaN on the diagonal; a zero there means a column of
    // zeros.
    if (!(d > 0.0) || !std::isfinite(d)) return 1;
    scale[i] = 1.0 / std::sqrt(d);
  }
  std::vector<double> B(static_cast<size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i)
      B[i + static_cast<size_t>(j) * n] = A[i + static_cast<size_t>(j) * n] * scale[i] * scale[j];
  int info = 0;
  dpotrf_("L", &n, B.data(), &n, &info);
  if (info != 0) return 1;
  // Two unit columns with inner product 0.9999 give a second squared pivot of about 1 - 0.9998 =
  // 0.0002 and pass.
  for (int i = 0; i < n; ++i) {
    double pivot = B[i + static_cast<size_t>(i) * n];
    if (!(pivot * pivot >= min_squared_pivot)) return 1;
  }
  return 0;
}

// Replaces the n x q column-major X by q orthonormal columns from its QR factorisation; n must be
// at least q. Dependent columns are not reported: true does not mean that X had full rank.
bool orthonormal_basis(int n, int q, std::vector<double>& X) {
  std::vector<double> tau(q);
  int info = 0, lwork = -1;
  double query = 0.0;
  dgeqrf_(&n, &q, X.data(), &n, tau.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(lwork);
  dgeqrf_(&n, &q, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  if (info != 0) return false;
  // dorgqr_ has its own best workspace size, hence a second query; it reads tau and the reflectors
  // that dgeqrf_ left in X, so neither may change in between.
  lwork = -1;
  dorgqr_(&n, &q, &q, X.data(), &n, tau.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  work.resize(lwork);
  dorgqr_(&n, &q, &q, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  return info == 0;
}
