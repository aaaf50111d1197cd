// REML spectral decomposition and the variance-ratio search.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

using stats_test::rel_diff;

using stats_test::load_reml;
using stats_test::RemlFixture;

// Checks the stages of the REML fit: the eigenpairs of K, those of K with X projected out, the
// restricted likelihood and its derivative, and the search that returns delta, sigma_g and
// sigma_e. Results are held against dense products, finite differences and stored reference
// values. eta is the response in the coordinates of U, so the likelihood needs just the m pairs of
// lambda and eta. Tests of printed text first call take_messages and drop the result, so that
// earlier output cannot leak into the comparison.
TEST(EigenLwoZ, IdentityAndReconstruction) {
  const int N = 4;
  std::vector<double> I(N * N, 0.0), w(N), V(N * N);
  for (int i = 0; i < N; ++i) I[i * (N + 1)] = 1.0;
  ASSERT_EQ(eigen_L_wo_Z(N, I.data(), w.data(), V.data()), 0);
  for (double v : w) EXPECT_NEAR(v, 1.0, 1e-14);

  RemlFixture f = load_reml();
  std::vector<double> xi(f.N), W(static_cast<size_t>(f.N) * f.N);
  ASSERT_EQ(eigen_L_wo_Z(f.N, f.K.data(), xi.data(), W.data()), 0);
  EXPECT_GT(xi[0], -1e-6);  // positive semi-definite up to the 6-digit rounding of K
  for (int i = 0; i < f.N; ++i)
    for (int j = 0; j < f.N; ++j) {
      double a = 0.0;
      // Eigenvectors are the columns of W, so entry (i, j) of K is the sum over k of W(i, k) *
      // xi[k] * W(j, k).
      for (int k = 0; k < f.N; ++k) a += W[k * f.N + i] * xi[k] * W[k * f.N + j];
      EXPECT_NEAR(a, f.K[j * f.N + i], 1e-12);
    }
}

// The N - S eigenpairs plus the null space of X' rebuild P (K + I) P, and U is orthogonal
// to the columns of X.
TEST(EigenRwoZ, RebuildsProjectedMatrix) {
  RemlFixture f = load_reml();
  const int N = f.N, S = f.S, m = f.m;
  for (int k = 0; k < m; ++k) EXPECT_GT(f.lambda[k], -1e-9);
  for (int k = 1; k < m; ++k) EXPECT_LE(f.lambda[k - 1], f.lambda[k]);
  for (int j = 0; j < S; ++j)
    for (int k = 0; k < m; ++k) {
      double d = 0.0;
      for (int i = 0; i < N; ++i) d += f.X[j * N + i] * f.U[k * N + i];
      EXPECT_NEAR(d, 0.0, 1e-11);
    }
  // dense P (K + I) P with P = I - X (X'X)^-1 X'
  std::vector<double> G(S * S, 0.0), Gi(S * S);
  for (int a = 0; a < S; ++a)
    for (int b = 0; b < S; ++b)
      for (int i = 0; i < N; ++i) G[b * S + a] += f.X[a * N + i] * f.X[b * N + i];
  ASSERT_EQ(matrix_invert(S, G.data(), Gi.data()), 0);
  std::vector<double> P(N * N, 0.0);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      double h = 0.0;
      for (int a = 0; a < S; ++a)
        for (int b = 0; b < S; ++b) h += f.X[a * N + i] * Gi[b * S + a] * f.X[b * N + j];
      P[j * N + i] = (i == j) - h;
    }
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      double dense = 0.0;
      for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b)
          dense += P[a * N + i] * (f.K[b * N + a] + (a == b)) * P[j * N + b];
      double spectral = 0.0;
      // The 1 taken off lambda is put back here. The S directions spanned by X have eigenvalue 0
      // and need no term.
      for (int k = 0; k < m; ++k) spectral += f.U[k * N + i] * (f.lambda[k] + 1.0) * f.U[k * N + j];
      EXPECT_NEAR(spectral, dense, 1e-11);
    }
}

TEST(EigenRwoZ, NoSharingGivesZeroEigenvalues) {
  const std::vector<int> n = {4, 5};
  const auto X = stats_test::design_matrix(n, {}, {0, 1, 2, 1, 2, 0, 0, 1, 1});
  const int N = 9, S = 4;
  // lambda starts at 7 so that an entry left unwritten fails the check against 0.
  std::vector<double> K(N * N, 0.0), lambda(N - S, 7.0), U(N * (N - S));
  take_messages();
  ASSERT_EQ(eigen_R_wo_Z(N, S, K.data(), X.data(), lambda.data(), U.data()), 0);
  EXPECT_EQ(take_messages().err, "");
  for (double v : lambda) EXPECT_NEAR(v, 0.0, 1e-13);
}

TEST(EigenRwoZ, RankDeficientDesignIsRefusedQuietly) {
  const std::vector<int> n = {4, 5};
  const int N = 9, S = 4;
  std::vector<double> K(N * N, 0.0);
  for (int i = 0; i < N; ++i) K[i * (N + 1)] = 1.0;
  struct Case {
    const char* what;
    std::vector<double> snp;
  };
  // Both designs have 4 columns but rank 3: in the first, tissue 1's SNP column equals its
  // intercept column, and in the second, tissue 0's SNP column is zero.
  const Case cases[] = {
      {"SNP constant in tissue 1", {0, 1, 2, 1, 1, 1, 1, 1, 1}},
      {"SNP zero in tissue 0", {0, 0, 0, 0, 2, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto X = stats_test::design_matrix(n, {}, c.snp);
    std::vector<double> lambda(N - S), U(N * (N - S));
    take_messages();
    // The return code is the same as for a negative eigenvalue, but a deficient design must print
    // nothing; callers can tell the two apart by the message alone.
    EXPECT_EQ(eigen_R_wo_Z(N, S, K.data(), X.data(), lambda.data(), U.data()), -100000) << c.what;
    TakenMessages m = take_messages();
    EXPECT_EQ(m.out, "") << c.what;
    EXPECT_EQ(m.err, "") << c.what;
  }
}

TEST(EigenRwoZ, NegativeEigenvalueIsReported) {
  // P (K + I) P = -2 P: N - S eigenvalues -2
  const std::vector<int> n = {5};
  const auto X = stats_test::design_matrix(n, {}, {0, 1, 4, 9, 16});
  const int N = 5, S = 2;
  std::vector<double> K(N * N, 0.0), lambda(N - S), U(N * (N - S));
  for (int i = 0; i < N; ++i) K[i * (N + 1)] = -3.0;
  take_messages();
  EXPECT_EQ(eigen_R_wo_Z(N, S, K.data(), X.data(), lambda.data(), U.data()), -100000);
  // The message gives the eigenvalue before 1 is subtracted: -3 + 1 = -2.
  EXPECT_EQ(take_messages().err, "FATAL ERROR : Eigenvalues of SKS is -2.000000\n");
}

TEST(EigenDecomposition, FallsBackWhenDivideAndConquerFails) {
  // an all-NaN matrix makes this LAPACK's dsyevd give up; the fallback's code is returned
  const int n = 5;
  std::vector<double> A(n * n, NAN), V(n * n), w(n), V2(n * n), w2(n);
  take_messages();
  int rc = eigen_decomposition(n, A.data(), V.data(), w.data());
  std::string err = take_messages().err;
  // Whether NaN input is rejected depends on the LAPACK in use, so the test is skipped when no
  // warning appears.
  if (err.empty()) GTEST_SKIP() << "dsyevd accepted the NaN matrix here";
  EXPECT_EQ(err.rfind("WARNING : eigen decomposition failed. Trying a different version. "
                      "error code = ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  // Calling the fallback directly on the same A must give the same code, which requires that the
  // first call left A intact.
  EXPECT_EQ(rc, eigen_decomposition_dsyevr(n, A.data(), V2.data(), w2.data()));
  for (double v : A) EXPECT_TRUE(std::isnan(v));
}

TEST(LLREMLwoZ, DifferencesMatchDenseRestrictedLikelihood) {
  RemlFixture f = load_reml();
  const auto& deltas = f.ref["ll_deltas"];
  const auto& dense = f.ref["ll_values"];
  ASSERT_EQ(deltas.size(), dense.size());
  // Subtracting the value at the first delta cancels additive terms free of delta, such as one in
  // X'X, in which the two forms may differ.
  double base = LL_REML_wo_Z(f.m, std::log(deltas[0]), f.lambda.data(), f.eta.data());
  for (size_t i = 1; i < deltas.size(); ++i) {
    double ll = LL_REML_wo_Z(f.m, std::log(deltas[i]), f.lambda.data(), f.eta.data());
    EXPECT_NEAR(ll - base, dense[i] - dense[0], 1e-10) << deltas[i];
  }
}

TEST(DLLREMLwoZ, IsTheDerivativeInDelta) {
  RemlFixture f = load_reml();
  for (double delta : {0.01, 0.4, 1.0, 3.0, 50.0}) {
    // The step scales with delta, from 1e-7 at 0.01 to 5e-4 at 50, so delta - h stays positive and
    // its logarithm exists. The functions take log delta, yet the slope is with respect to delta
    // itself.
    double h = 1e-5 * delta;
    double up = LL_REML_wo_Z(f.m, std::log(delta + h), f.lambda.data(), f.eta.data());
    double down = LL_REML_wo_Z(f.m, std::log(delta - h), f.lambda.data(), f.eta.data());
    double d = dLL_REML_wo_Z(f.m, std::log(delta), f.lambda.data(), f.eta.data());
    // The tolerance is absolute for slopes below 1 and relative above.
    EXPECT_NEAR(d, (up - down) / (2 * h), 1e-6 * std::fmax(1.0, std::fabs(d))) << delta;
  }
}

TEST(REMLEGridwoZ, InteriorOptimumMatchesDirectMaximiser) {
  RemlFixture f = load_reml();
  double delta = 0, sg = 0, se = 0;
  double ll = REMLE_grid_wo_Z(f.N, f.S, f.y.data(), 100, -10.0, 10.0, f.lambda.data(),
                              f.U.data(), &delta, &sg, &se);
  const double log_delta_ref = f.ref["log_delta_hat"][0];
  EXPECT_NEAR(std::log(delta), log_delta_ref, 1e-4);
  // The likelihood returned must belong to the refined delta, not to a neighbouring grid point.
  EXPECT_EQ(ll, LL_REML_wo_Z(f.m, std::log(delta), f.lambda.data(), f.eta.data()));
  double expected_sg = 0.0;
  // sigma_g is the mean of eta^2 / (lambda + delta). With eta = {1, 3}, lambda = {0, 2} and delta
  // = 1 that is (1 + 3) / 2 = 2.
  for (int k = 0; k < f.m; ++k) expected_sg += f.eta[k] * f.eta[k] / (f.lambda[k] + delta);
  EXPECT_LT(rel_diff(sg, expected_sg / f.m), 1e-13);
  EXPECT_LT(rel_diff(sg, f.ref["sigma_g_hat"][0]), 1e-3);  // delta within the bisection step
  EXPECT_EQ(se, sg * delta);

  // A tighter tolerance on a bracket around the reference shows that the root itself agrees, and
  // that the looser match above comes from the search's stopping step.
  double root = bis_root_REML_wo_Z(f.m, f.lambda.data(), f.eta.data(), log_delta_ref - 0.2,
                                   log_delta_ref + 0.2, 1e-9);
  EXPECT_NEAR(root, log_delta_ref, 1e-9);
}

// Crafted spectra: U holds the first m unit vectors, so eta is the head of y.
struct Spectrum {
  int N, S;
  std::vector<double> lambda, U, y;
};

// Column k of U has its single 1 in row k, so U'y returns eta exactly and a test can choose the
// spectrum freely. The S trailing entries of y are zero and reach no column of U. eta must be at
// least as long as lambda.
Spectrum spectrum(const std::vector<double>& lambda, const std::vector<double>& eta) {
  Spectrum s;
  s.S = 2;
  const int m = static_cast<int>(lambda.size());
  s.N = m + s.S;
  s.lambda = lambda;
  s.U.assign(static_cast<size_t>(s.N) * m, 0.0);
  for (int k = 0; k < m; ++k) s.U[k * s.N + k] = 1.0;
  s.y.assign(s.N, 0.0);
  for (int k = 0; k < m; ++k) s.y[k] = eta[k];
  return s;
}

TEST(REMLEGridwoZ, EndsAndDegenerateResponses) {
  struct Case {
    const char* what;
    std::vector<double> lambda, eta;
    double log_delta;
  };
  const Case cases[] = {
      // response along the directions without sharing: likelihood rises with delta
      {"no genetic signal", {0, 0, 0, 100, 100, 100}, {3, -2, 4, 0.01, -0.02, 0.01}, 10.0},
      // response along the strongly shared directions: likelihood falls with delta
      {"all genetic", {0, 0, 0, 100, 100, 100}, {0.0, 0.0, 0.0, 30, -20, 25}, -10.0},
      {"zero response", {0.5, 1, 2, 4}, {0, 0, 0, 0}, 0.0},
  };
  for (const Case& c : cases) {
    Spectrum s = spectrum(c.lambda, c.eta);
    // Negative starting values make an output that was never written fail the checks.
    double delta = -1, sg = -1, se = -1;
    double ll = REMLE_grid_wo_Z(s.N, s.S, s.y.data(), 100, -10.0, 10.0, s.lambda.data(),
                                s.U.data(), &delta, &sg, &se);
    EXPECT_DOUBLE_EQ(std::log(delta), c.log_delta) << c.what;
    // An expected log delta of 0 marks the zero response, which has no residual variance and so no
    // optimum. The search must then report delta 1, zero variances and a likelihood of -DBL_MAX.
    if (c.log_delta == 0.0) {
      EXPECT_EQ(delta, 1.0);
      EXPECT_EQ(sg, 0.0);
      EXPECT_EQ(se, 0.0);
      EXPECT_EQ(ll, -DBL_MAX);
    } else {
      EXPECT_GT(sg, 0.0) << c.what;
      EXPECT_GT(ll, -DBL_MAX) << c.what;
    }
  }
}

TEST(REMLEGridwoZ, IsDeterministic) {
  RemlFixture f = load_reml();
  double d1, g1, e1, d2, g2, e2;
  double l1 = REMLE_grid_wo_Z(f.N, f.S, f.y.data(), 100, -10.0, 10.0, f.lambda.data(),
                              f.U.data(), &d1, &g1, &e1);
  double l2 = REMLE_grid_wo_Z(f.N, f.S, f.y.data(), 100, -10.0, 10.0, f.lambda.data(),
                              f.U.data(), &d2, &g2, &e2);
  // Exact equality is meant: the search has to give the same bits on a repeated call.
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(g1, g2);
}

// A fatal error is recorded here and control returns to the test, so take_messages after each call
// yields the status and text and clears them for the next.
TEST(BisRoot, UnbracketedOrUnresolvedRootIsFatal) {
  RemlFixture f = load_reml();
  const double r = f.ref["log_delta_hat"][0];
  take_messages();
  // The whole interval lies above the optimum, so the derivative has one sign at both ends.
  bis_root_REML_wo_Z(f.m, f.lambda.data(), f.eta.data(), r + 1.0, r + 2.0, 1e-4);
  TakenMessages m = take_messages();
  EXPECT_EQ(m.fatal_status, 1);
  EXPECT_EQ(m.err.rfind("Error in bis_root_REML_wo_Z : function value has the same sign in both ends", 0), 0u);
  // NaN derivatives (zero response) never settle, and a zero tolerance never stops
  Spectrum s = spectrum({0.5, 1, 2}, {0, 0, 0});
  std::vector<double> zero_eta(3, 0.0);
  // Comparisons with NaN are false, so the same-sign check does not fire and the loop runs to its
  // bisection limit.
  bis_root_REML_wo_Z(3, s.lambda.data(), zero_eta.data(), -1.0, 1.0, 0.0);
  m = take_messages();
  EXPECT_EQ(m.fatal_status, 1);
  EXPECT_EQ(m.err, "Too many bisections in rtbis\n");
}

}  // namespace
