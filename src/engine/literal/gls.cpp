// Cross-tissue mixed-model GLS: REML variance ratio, whitening by the decomposition of K,
// per-tissue SNP effects with their standard errors and correlations.
#include <cmath>
#include <limits>
#include <vector>

#include "blas_lapack.h"
#include "literal.h"
#include "constants.h"

namespace {

}  // namespace

// Estimates the SNP effects of one expression vector in T tissues by generalised least squares.
// The REML search first picks delta, the ratio of sigma_e to sigma_g; the eigenpairs of K then
// whiten y and X, and the normal equations are solved on the whitened data. The last T
// coefficients are the effects, so the SNP columns must be the last T columns of X.
// new_random_effects selects how the standard errors are formed and whether R_out is written.
void runREMLGLS(int N, int S, int T, const double* y, const double* X, double lower, double upper,
                int n_grid, const double* lambda, const double* U, const double* xi,
                const double* K_vectors, double* beta_out, double* se_out, double* R_out,
                double* share_out, int new_random_effects) {
  double delta = 0.0, sigma_g = 0.0, sigma_e = 0.0;
  REMLE_grid_wo_Z(N, S, y, n_grid, lower, upper, lambda, U, &delta, &sigma_g, &sigma_e);
  *share_out = sigma_g / (sigma_g + sigma_e);

  // L L' = (K + delta I)^-1 without forming an N x N inverse.
  const size_t NN = static_cast<size_t>(N) * N;
  std::vector<double> L(NN);
  for (int i = 0; i < N; ++i) {
    // Column i of L is eigenvector i divided by sqrt(xi[i] + delta), so L'v whitens v. A negative
    // xi[i] + delta gives not-a-number here, which spreads to the effects.
    double h = std::sqrt(1.0 / (xi[i] + delta));
    const double* w = K_vectors + static_cast<size_t>(i) * N;
    double* l = L.data() + static_cast<size_t>(i) * N;
    for (int j = 0; j < N; ++j) l[j] = h * w[j];
  }
  std::vector<double> yt(N);
  dgemv_("T", &N, &N, &ONE, L.data(), &N, y, &INT_ONE, &ZERO, yt.data(), &INT_ONE);
  std::vector<double> Xt(static_cast<size_t>(N) * S);
  dgemm_("T", "N", &N, &S, &N, &ONE, L.data(), &N, X, &N, &ZERO, Xt.data(), &N);
  std::vector<double>().swap(L);
  std::vector<double> A(static_cast<size_t>(S) * S);
  dgemm_("T", "N", &S, &S, &N, &ONE, Xt.data(), &N, Xt.data(), &N, &ZERO, A.data(), &S);
  std::vector<double> c(S);
  dgemv_("T", &N, &S, &ONE, Xt.data(), &N, yt.data(), &INT_ONE, &ZERO, c.data(), &INT_ONE);

  // A failed inversion leaves LU factors, not an inverse: report undefined effects instead.
  std::vector<double> Ainv(static_cast<size_t>(S) * S);
  if (matrix_invert(S, A.data(), Ainv.data()) != 0) {
    // share_out is already set at this point and keeps its value.
    for (int i = 0; i < T; ++i) beta_out[i] = se_out[i] = NaN;
    if (new_random_effects)
      for (int i = 0; i < T * T; ++i) R_out[i] = NaN;
    return;
  }
  std::vector<double> b(S);
  dgemv_("N", &S, &S, &ONE, Ainv.data(), &S, c.data(), &INT_ONE, &ZERO, b.data(), &INT_ONE);
  for (double& v : Ainv) v *= sigma_g;  // covariance of b

  // Covariance of the SNP effects alone: with S = 10 and T = 2 it takes rows and columns 8 and 9
  // of Ainv.
  std::vector<double> C(static_cast<size_t>(T) * T);
  for (int j = 0; j < T; ++j)
    for (int i = 0; i < T; ++i)
      C[static_cast<size_t>(j) * T + i] =
          Ainv[static_cast<size_t>(S - T + j) * S + (S - T + i)];

  for (int i = 0; i < T; ++i) beta_out[i] = b[S - T + i];

  if (new_random_effects) {
    // D holds the reciprocal standard errors, so D C D is the correlation matrix of the effects.
    std::vector<double> D(static_cast<size_t>(T) * T, 0.0);
    for (int i = 0; i < T; ++i) {
      se_out[i] = std::sqrt(C[static_cast<size_t>(i) * T + i]);
      D[static_cast<size_t>(i) * T + i] = 1.0 / se_out[i];
    }
    std::vector<double> E(static_cast<size_t>(T) * T), F(static_cast<size_t>(T) * T);
    dgemm_("N", "N", &T, &T, &T, &ONE, D.data(), &T, C.data(), &T, &ZERO, E.data(), &T);
    dgemm_("N", "N", &T, &T, &T, &ONE, E.data(), &T, D.data(), &T, &ZERO, F.data(), &T);
    for (int i = 0; i < T * T; ++i) R_out[i] = F[i];
    return;
  }

  std::vector<double> Cinv(static_cast<size_t>(T) * T);
  if (matrix_invert(T, C.data(), Cinv.data()) != 0) {
    for (int i = 0; i < T; ++i) se_out[i] = NaN;
    return;
  }
  // Here the variance of effect i is the reciprocal of row sum i of C^-1. For C = (2 1; 1 2) each
  // row sum is 1/3, so the variance is 3 instead of the diagonal's 2; for a diagonal C the two
  // agree.
  std::vector<double> G(static_cast<size_t>(T) * T, 0.0);
  for (int i = 0; i < T; ++i) {
    double r = 0.0;
    for (int j = 0; j < T; ++j) r += Cinv[static_cast<size_t>(j) * T + i];
    G[static_cast<size_t>(i) * T + i] = r;
  }
  std::vector<double> Ginv(static_cast<size_t>(T) * T);
  if (matrix_invert(T, G.data(), Ginv.data()) != 0) {
    for (int i = 0; i < T; ++i) se_out[i] = NaN;
    return;
  }
  for (int i = 0; i < T; ++i) se_out[i] = std::sqrt(Ginv[static_cast<size_t>(i) * T + i]);
}
