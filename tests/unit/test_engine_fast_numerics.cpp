// The fast engine's kernels on plain arrays: the small positive definite systems (one at a
// time and in interleaved batches), the REML sums by the identities against the SNP's own
// decomposition written out, and the expansion of A(delta) over a grid interval.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "blas_lapack.h"
#include "fast_numerics.h"
#include "literal.h"
#include "stats.h"

namespace {

std::vector<double> gram(int n, int rows, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> X(static_cast<size_t>(n) * rows), A(static_cast<size_t>(n) * n, 0.0);
  for (double& v : X) v = normal(rng);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int k = 0; k < rows; ++k) A[a + b * n] += X[a + k * n] * X[b + k * n];
  return A;
}

TEST(FastNumerics, CholeskyInverseAndLogDeterminant) {
  std::mt19937_64 rng(3);
  for (int n : {1, 2, 5, 15, 16, 20, 49}) {
    const std::vector<double> A = gram(n, 3 * n, rng);
    std::vector<double> L(A.size()), Ai(A.size()), scratch(2 * A.size());
    ASSERT_TRUE(cholesky(n, A.data(), L.data()));
    cholesky_inverse(n, L.data(), Ai.data(), scratch.data());
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += A[a + k * n] * Ai[k + b * n];
        EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-12) << n;
        EXPECT_EQ(Ai[a + b * n], Ai[b + a * n]);
        if (b > a) {
          EXPECT_EQ(L[a + b * n], 0.0);  // the upper part is zero
        }
      }
    // log det against the product of the LU pivots of A.
    std::vector<double> lu(A);
    std::vector<int> ipiv(n);
    int info = 0;
    dgetrf_(&n, &n, lu.data(), &n, ipiv.data(), &info);
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) logdet += std::log(std::fabs(lu[i + i * n]));
    EXPECT_NEAR(cholesky_log_det(n, L.data()), logdet, 1e-12 * std::max(1.0, std::fabs(logdet)));
  }
}

// The interleaved kernels: each lane's factor, log determinant and inverse those of its
// system alone (to rounding), a lane that is not positive definite told without touching
// the others, and the stricter bound of a system known only to a relative error.
TEST(FastNumerics, LanesAreTheSystemsOneByOne) {
  constexpr int W = CHOLESKY_LANES;
  std::mt19937_64 rng(11);
  for (int n : {1, 3, 16, 20, 33}) {
    std::vector<std::vector<double>> A(W);
    for (int l = 0; l < W; ++l) A[l] = gram(n, 2 * n + l, rng);
    // Lane 2 singular (rank n - 1), lane 5 with a last pivot between the two bounds.
    if (n > 1) {
      A[2] = gram(n, n - 1, rng);
      A[5] = gram(n, n - 1, rng);
      A[5][(n - 1) * (n + 1)] *= 1.0 + 1.5 * SINGULAR_PIVOT;
    }
    std::vector<double> I(static_cast<size_t>(n) * n * W), L(I.size()), Ai(I.size()), scratch(I.size());
    for (int l = 0; l < W; ++l)
      for (int e = 0; e < n * n; ++e) I[e * W + l] = A[l][e];
    bool ok[W], strict[W];
    double logdet[W];
    cholesky_lanes(n, I.data(), L.data(), strict, 2.0 * SINGULAR_PIVOT);
    cholesky_lanes(n, I.data(), L.data(), ok);
    cholesky_log_det_lanes(n, L.data(), logdet);
    cholesky_inverse_lanes(n, L.data(), Ai.data(), scratch.data());
    for (int l = 0; l < W; ++l) {
      std::vector<double> L1(static_cast<size_t>(n) * n), Ai1(L1.size()), s1(2 * L1.size());
      const bool ok1 = cholesky(n, A[l].data(), L1.data());
      EXPECT_EQ(ok[l], ok1) << n << " lane " << l;
      if (n > 1 && (l == 2 || l == 5)) {
        EXPECT_FALSE(strict[l]) << n << " lane " << l;
        EXPECT_EQ(ok[l], l == 5) << n << " lane " << l;
      } else {
        EXPECT_TRUE(strict[l]) << n << " lane " << l;
      }
      if (!ok1 || (n > 1 && l == 5)) continue;  // (lane 5's inverse is ill-conditioned)
      cholesky_inverse(n, L1.data(), Ai1.data(), s1.data());
      EXPECT_NEAR(logdet[l], cholesky_log_det(n, L1.data()), 1e-12 * (1.0 + std::fabs(logdet[l])));
      double largest = 0.0;
      for (double v : Ai1) largest = std::max(largest, std::fabs(v));
      for (int e = 0; e < n * n; ++e) {
        EXPECT_NEAR(L[e * W + l], L1[e], 1e-12 * (1.0 + std::fabs(L1[e]))) << n << " lane " << l;
        EXPECT_NEAR(Ai[e * W + l], Ai1[e], 1e-9 * largest) << n << " lane " << l;
      }
    }
  }
}

TEST(FastNumerics, SingularSystemsAreTold) {
  // Rank 2 in 3 dimensions (the third column the sum of the others), and one a little off.
  std::vector<double> A = {2, 1, 3, 1, 2, 3, 3, 3, 6};
  std::vector<double> L(9);
  EXPECT_FALSE(cholesky(3, A.data(), L.data()));
  A[8] += 1e-12;  // a squared pivot of 1e-12 of the diagonal's 6: below SINGULAR_PIVOT
  EXPECT_FALSE(cholesky(3, A.data(), L.data()));
  A[8] += 1e-6;
  EXPECT_TRUE(cholesky(3, A.data(), L.data()));
  std::vector<double> nan = {1, 0, 0, NAN};
  EXPECT_FALSE(cholesky(2, nan.data(), L.data()));
}

TEST(FastNumerics, SingularSystemsAreToldAtEveryOrder) {
  // The large orders go through LAPACK, the small ones not: the same rule for both. A Gram
  // matrix of rank n - 1, then its last pivot lifted just below and just above the bound.
  std::mt19937_64 rng(5);
  for (int n : {4, 15, 16, 30}) {
    std::vector<double> A = gram(n, n - 1, rng);
    std::vector<double> L(A.size());
    EXPECT_FALSE(cholesky(n, A.data(), L.data())) << n;
    // The last pivot of A + t e_n e_n' is t plus that of A (zero but for rounding).
    const double diagonal = A[(n - 1) * (n + 1)];
    A[(n - 1) * (n + 1)] = diagonal + 0.5e-10 * diagonal;
    EXPECT_FALSE(cholesky(n, A.data(), L.data())) << n;
    A[(n - 1) * (n + 1)] = diagonal + 1e-8 * diagonal;
    EXPECT_TRUE(cholesky(n, A.data(), L.data())) << n;
  }
}

// The identities for one SNP: its own projected decomposition (T columns projected out of
// diag(lambda) in run coordinates) against the sums from A = Ut'DUt and b = Ut'De.
TEST(FastNumerics, TheIdentitiesAreTheSNPsOwnSums) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const int mc = 30, T = 3;
  std::vector<double> lambda(mc), Ut(static_cast<size_t>(mc) * T), e(mc);
  // A cluster of 8 equal eigenvalues (at 1e-3: the reference decomposes P (Lambda + I) P,
  // whose eigenvalues carry 1e-14 absolute, too much for 1e-10 at the grid's lower end).
  for (int i = 0; i < mc; ++i) lambda[i] = i < 8 ? 1e-3 : 0.05 * i * i;
  for (double& v : Ut) v = normal(rng);
  for (double& v : e) v = normal(rng);
  // The SNP's own decomposition: diag(lambda) restricted to the complement of Ut.
  std::vector<double> P(static_cast<size_t>(mc) * mc, 0.0), M(P.size());
  {
    std::vector<double> G(T * T, 0.0), Gi(T * T);
    for (int a = 0; a < T; ++a)
      for (int b = 0; b < T; ++b)
        for (int i = 0; i < mc; ++i) G[a + b * T] += Ut[i + a * mc] * Ut[i + b * mc];
    ASSERT_EQ(matrix_invert(T, G.data(), Gi.data()), 0);
    for (int i = 0; i < mc; ++i)
      for (int j = 0; j < mc; ++j) {
        double s = i == j ? 1.0 : 0.0;
        for (int a = 0; a < T; ++a)
          for (int b = 0; b < T; ++b) s -= Ut[i + a * mc] * Gi[a + b * T] * Ut[j + b * mc];
        P[i + j * mc] = s;
      }
    for (int i = 0; i < mc; ++i)
      for (int j = 0; j < mc; ++j) {
        double s = 0.0;
        for (int k = 0; k < mc; ++k) s += P[i + k * mc] * (lambda[k] + 1.0) * P[k + j * mc];
        M[i + j * mc] = s;
      }
  }
  const int m = mc - T;
  std::vector<double> mu(m), V(static_cast<size_t>(mc) * m);
  ASSERT_EQ(decompose_projected(mc, T, M.data(), mu.data(), V.data()), 0);
  std::vector<double> eta(m, 0.0);
  for (int k = 0; k < m; ++k)
    for (int i = 0; i < mc; ++i) eta[k] += V[i + static_cast<size_t>(k) * mc] * e[i];
  for (double log_delta : {-9.3, -2.0, 0.7, 4.4, 9.9}) {
    const double delta = std::exp(log_delta);
    // The identities' products at delta, and the sums from them.
    std::vector<double> A(T * T, 0.0), M2(T * T, 0.0), z(T + 1, 0.0), z2(T + 1, 0.0);
    double trD = 0.0, sumlog = 0.0;
    for (int i = 0; i < mc; ++i) {
      const double d = 1.0 / (lambda[i] + delta);
      trD += d;
      sumlog += std::log(lambda[i] + delta);
      for (int a = 0; a < T; ++a) {
        for (int b = 0; b < T; ++b) {
          A[a + b * T] += d * Ut[i + a * mc] * Ut[i + b * mc];
          M2[a + b * T] += d * d * Ut[i + a * mc] * Ut[i + b * mc];
        }
        z[a] += d * Ut[i + a * mc] * e[i];
        z2[a] += d * d * Ut[i + a * mc] * e[i];
      }
      z[T] += d * e[i] * e[i];
      z2[T] += d * d * e[i] * e[i];
    }
    std::vector<double> L(T * T), Ai(T * T), s(2 * T * T), c(T), scratch(T);
    ASSERT_TRUE(cholesky(T, A.data(), L.data()));
    cholesky_inverse(T, L.data(), Ai.data(), s.data());
    double A1, A2, s1, s2;
    expanded_sums(T, 1, z.data(), z2.data(), T + 1, Ai.data(), M2.data(), c.data(), &A1, &A2, &s1,
                  &s2, scratch.data());
    double C = trD;
    for (int i = 0; i < T * T; ++i) C -= Ai[i] * M2[i];
    double logdet0 = 0.0;
    {
      std::vector<double> G(T * T, 0.0), LG(T * T);
      for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b)
          for (int i = 0; i < mc; ++i) G[a + b * T] += Ut[i + a * mc] * Ut[i + b * mc];
      ASSERT_TRUE(cholesky(T, G.data(), LG.data()));
      logdet0 = cholesky_log_det(T, LG.data());
    }
    const double B = sumlog + cholesky_log_det(T, L.data()) - logdet0;
    // The SNP's own sums.
    double A1o = 0.0, A2o = 0.0, Bo = 0.0, Co = 0.0;
    for (int k = 0; k < m; ++k) {
      const double d = 1.0 / (mu[k] + delta);
      A1o += eta[k] * eta[k] * d;
      A2o += eta[k] * eta[k] * d * d;
      Bo += std::log(mu[k] + delta);
      Co += d;
    }
    EXPECT_NEAR(A1, A1o, 1e-10 * A1o) << log_delta;
    EXPECT_NEAR(A2, A2o, 1e-10 * A2o) << log_delta;
    EXPECT_NEAR(C, Co, 1e-10 * Co) << log_delta;
    EXPECT_NEAR(B, Bo, 1e-10 * std::max(1.0, std::fabs(Bo))) << log_delta;
    EXPECT_NEAR(reml_derivative(m, A1, A2, C), dLL_REML_wo_Z(m, log_delta, mu.data(), eta.data()),
                1e-9 * std::max(1.0, std::fabs(Co)));
    EXPECT_NEAR(reml_likelihood(m, A1, B), LL_REML_wo_Z(m, log_delta, mu.data(), eta.data()),
                1e-9 * std::fabs(Bo));
  }
}

// Within a grid interval the expansion gives A(delta) and M2(delta) to rounding, for
// eigenvalues down to eps and up to large ones, and for another set of rows the same way.
TEST(FastNumerics, IntervalExpansionIsTheSumsToRounding) {
  std::mt19937_64 rng(13);
  std::normal_distribution<double> normal;
  const int mr = 40, np = 6;
  std::vector<double> lambda(mr), W(static_cast<size_t>(mr) * np);
  lambda[0] = 1e-10;
  for (int i = 1; i < mr; ++i) lambda[i] = std::exp(normal(rng) * 2.0);
  for (double& v : W) v = normal(rng);
  for (int j : {0, 30, 50, 99}) {
    const double lower = std::exp(-10.0 + 0.2 * j), upper = std::exp(-10.0 + 0.2 * (j + 1));
    IntervalSeries s;
    ASSERT_TRUE(make_interval_series(mr, np, W.data(), lambda.data(), lower, upper, s));
    EXPECT_LE(s.terms, 24);
    std::vector<double> rows_coef;
    series_coefficients(mr, np, W.data(), s, rows_coef);
    for (double t : {0.0, 0.13, 0.5, 0.87, 1.0}) {
      const double delta = lower + t * (upper - lower);
      std::vector<double> A(np), M2(np), A2(np), M22(np);
      series_at(s, np, delta, A.data(), M2.data());
      series_at(rows_coef.data(), s.terms, np, s.center, delta, A2.data(), M22.data());
      for (int p = 0; p < np; ++p) {
        double a = 0.0, m2 = 0.0, scale = 0.0, scale2 = 0.0;
        for (int i = 0; i < mr; ++i) {
          const double d = 1.0 / (lambda[i] + delta);
          a += W[i + p * mr] * d;
          m2 += W[i + p * mr] * d * d;
          scale += std::fabs(W[i + p * mr]) * d;
          scale2 += std::fabs(W[i + p * mr]) * d * d;
        }
        EXPECT_NEAR(A[p], a, 1e-14 * scale) << j << " " << t;
        EXPECT_NEAR(M2[p], m2, 1e-14 * scale2) << j << " " << t;
        EXPECT_EQ(A2[p], A[p]);
        EXPECT_EQ(M22[p], M2[p]);
      }
    }
  }
  // An eigenvalue just above -lower leaves no radius for an expansion.
  lambda[0] = -0.99 * std::exp(-10.0);
  IntervalSeries s;
  EXPECT_FALSE(make_interval_series(mr, np, W.data(), lambda.data(), std::exp(-10.0),
                                    std::exp(-9.8), s));
}

}  // namespace
