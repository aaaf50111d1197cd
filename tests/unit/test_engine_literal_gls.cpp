// Cross-tissue mixed-model GLS against dense formulas, and its mode identities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

using stats_test::load_reml;
using stats_test::rel_diff;
using stats_test::RemlFixture;

// Checks runREMLGLS against dense algebra that inverts the N by N covariance directly. The
// runREMLGLS tests first decompose K and X into a Problem, whose eigenvalues and eigenvectors
// serve the fits in both modes, so that the modes are compared on identical input. The dense side
// takes delta and sigma_g as given and returns the newer standard errors with their correlations
// as well as the older errors. Matrices are stored by column, and the T SNP effects are the last T
// of the S coefficients.
struct GlsResult {
  std::vector<double> beta, se, R, se_old;
};

// (X'V^-1 X)^-1 X'V^-1 y with V = sigma_g (K + delta I), from a dense inverse of V.
GlsResult dense_gls(int N, int S, int T, const std::vector<double>& K,
                    const std::vector<double>& X, const std::vector<double>& y, double delta,
                    double sigma_g) {
  std::vector<double> H(K), Hi(N * N);
  // sigma_g stays out of the inverted matrix: it cancels in beta and is multiplied back in when C
  // is formed.
  for (int i = 0; i < N; ++i) H[i * (N + 1)] += delta;
  EXPECT_EQ(matrix_invert(N, H.data(), Hi.data()), 0);
  std::vector<double> HiX(N * S, 0.0), Hiy(N, 0.0);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) {
      for (int c = 0; c < S; ++c) HiX[c * N + i] += Hi[j * N + i] * X[c * N + j];
      Hiy[i] += Hi[j * N + i] * y[j];
    }
  std::vector<double> A(S * S, 0.0), Ai(S * S), c(S, 0.0);
  for (int a = 0; a < S; ++a) {
    for (int i = 0; i < N; ++i) c[a] += X[a * N + i] * Hiy[i];
    for (int b = 0; b < S; ++b)
      for (int i = 0; i < N; ++i) A[b * S + a] += X[a * N + i] * HiX[b * N + i];
  }
  EXPECT_EQ(matrix_invert(S, A.data(), Ai.data()), 0);
  GlsResult r;
  std::vector<double> C(T * T);
  for (int i = 0; i < T; ++i) {
    double b = 0.0;
    for (int a = 0; a < S; ++a) b += Ai[a * S + (S - T + i)] * c[a];
    r.beta.push_back(b);
    for (int j = 0; j < T; ++j) C[j * T + i] = sigma_g * Ai[(S - T + j) * S + (S - T + i)];
  }
  for (int i = 0; i < T; ++i) r.se.push_back(std::sqrt(C[i * T + i]));
  for (int j = 0; j < T; ++j)
    for (int i = 0; i < T; ++i) r.R.push_back(C[j * T + i] / (r.se[i] * r.se[j]));
  std::vector<double> Ci(T * T);
  EXPECT_EQ(matrix_invert(T, C.data(), Ci.data()), 0);
  // The older error is one over the root of a row sum of C^-1. For C = [1 0.5; 0.5 1] a row of the
  // inverse sums to 2/3, giving 1.225 where se is 1; for a diagonal C the two agree.
  for (int i = 0; i < T; ++i) {
    double rowsum = 0.0;
    for (int j = 0; j < T; ++j) rowsum += Ci[j * T + i];
    r.se_old.push_back(1.0 / std::sqrt(rowsum));
  }
  return r;
}

struct Problem {
  int N, S, T;
  std::vector<double> K, X, y, lambda, U, xi, W;
};

// K, X and y are moved into p, so the decompositions must read them from there. lambda and U
// depend on X and go stale if p.X is changed later.
Problem decompose(int N, int S, int T, std::vector<double> K, std::vector<double> X,
                  std::vector<double> y) {
  Problem p{N, S, T, std::move(K), std::move(X), std::move(y), {}, {}, {}, {}};
  p.lambda.resize(N - S);
  p.U.resize(static_cast<size_t>(N) * (N - S));
  p.xi.resize(N);
  p.W.resize(static_cast<size_t>(N) * N);
  EXPECT_EQ(eigen_R_wo_Z(N, S, p.K.data(), p.X.data(), p.lambda.data(), p.U.data()), 0);
  EXPECT_EQ(eigen_L_wo_Z(N, p.K.data(), p.xi.data(), p.W.data()), 0);
  return p;
}

Problem fixture_problem() {
  RemlFixture f = load_reml();
  return decompose(f.N, f.S, f.T, f.K, f.X, f.y);
}

struct Fit {
  std::vector<double> beta, se, R;
  // A share lies between 0 and 1, so -1 exposes a fit that never wrote it.
  double share = -1.0;
};

// R_fill lets a caller see whether the fit wrote R at all.
Fit run_gls(const Problem& p, int new_random_effects, double R_fill = 0.0) {
  Fit r;
  r.beta.assign(p.T, 0.0);
  r.se.assign(p.T, 0.0);
  r.R.assign(p.T * p.T, R_fill);
  runREMLGLS(p.N, p.S, p.T, p.y.data(), p.X.data(), -10.0, 10.0, 100, p.lambda.data(),
             p.U.data(), p.xi.data(), p.W.data(), r.beta.data(), r.se.data(), r.R.data(),
             &r.share, new_random_effects);
  return r;
}

// Ties the dense helper to stored reference values first, since a later test uses it as the truth.
TEST(DenseGlsHelper, AgreesWithReferenceAtItsOptimum) {
  RemlFixture f = load_reml();
  double delta = std::exp(f.ref["log_delta_hat"][0]);
  GlsResult g = dense_gls(f.N, f.S, f.T, f.K, f.X, f.y, delta, f.ref["sigma_g_hat"][0]);
  for (int i = 0; i < f.T; ++i) {
    EXPECT_LT(rel_diff(g.beta[i], f.ref["beta_gls"][i]), 1e-10);
    EXPECT_LT(rel_diff(g.se[i], f.ref["se_gls"][i]), 1e-10);
    EXPECT_LT(rel_diff(g.se_old[i], f.ref["se_gls_old"][i]), 1e-10);
  }
  for (int i = 0; i < f.T * f.T; ++i) EXPECT_NEAR(g.R[i], f.ref["R_gls"][i], 1e-10);
}

TEST(RunREMLGLS, MatchesDenseGlsAtTheRemlOptimum) {
  Problem p = fixture_problem();
  double delta, sg, se;
  // The grid and range must equal those in run_gls, or the two sides would be evaluated at
  // different deltas.
  REMLE_grid_wo_Z(p.N, p.S, p.y.data(), 100, -10.0, 10.0, p.lambda.data(), p.U.data(), &delta,
                  &sg, &se);
  GlsResult g = dense_gls(p.N, p.S, p.T, p.K, p.X, p.y, delta, sg);
  Fit fit = run_gls(p, 1);
  for (int i = 0; i < p.T; ++i) {
    EXPECT_LT(rel_diff(fit.beta[i], g.beta[i]), 1e-10) << i;
    EXPECT_LT(rel_diff(fit.se[i], g.se[i]), 1e-10) << i;
  }
  for (int i = 0; i < p.T * p.T; ++i) EXPECT_NEAR(fit.R[i], g.R[i], 1e-12) << i;
  // With sigma_e = sigma_g * delta the shared part of the variance is 1 / (1 + delta), for example
  // 0.8 at delta = 0.25.
  EXPECT_LT(rel_diff(fit.share, 1.0 / (1.0 + delta)), 1e-14);

  Fit old = run_gls(p, 0, -5.0);
  for (int i = 0; i < p.T; ++i) {
    EXPECT_EQ(old.beta[i], fit.beta[i]);
    EXPECT_LT(rel_diff(old.se[i], g.se_old[i]), 1e-10) << i;
  }
  for (double v : old.R) EXPECT_EQ(v, -5.0);  // older mode leaves R alone
  EXPECT_EQ(old.share, fit.share);
}

TEST(RunREMLGLS, NoSharingIsOrdinaryLeastSquares) {
  RemlFixture f = load_reml();
  // With K = 0 the covariance is a multiple of I. Whatever delta the search picks, sigma_g * delta
  // is the same residual variance: a sum of squares of 12 over 6 directions gives 4 * 0.5 or 1 *
  // 2.
  std::vector<double> K0(f.N * f.N, 0.0);
  Problem p = decompose(f.N, f.S, f.T, K0, f.X, f.y);
  Fit fit = run_gls(p, 1);
  std::vector<double> beta(p.T), se(p.T);
  runCombinedOLS(p.N, p.S, p.T, f.n.data(), p.y.data(), p.X.data(), beta.data(), se.data());
  for (int i = 0; i < p.T; ++i) {
    EXPECT_LT(rel_diff(fit.beta[i], beta[i]), 1e-10) << i;
    EXPECT_LT(rel_diff(fit.se[i], se[i]), 1e-10) << i;  // sigma_e is the pooled variance
  }
}

TEST(RunREMLGLS, OneTissueModesAgreeAndCorrelationIsOne) {
  RemlFixture f = load_reml();
  const int n0 = f.n[0], T = 2;
  // tissue 0 alone: its rows of K and of its own intercept, covariate and SNP columns
  std::vector<double> K(n0 * n0), X(n0 * 3), y(f.y.begin(), f.y.begin() + n0);
  for (int j = 0; j < n0; ++j)
    for (int i = 0; i < n0; ++i) K[j * n0 + i] = f.K[j * f.N + i];
  // Columns are grouped by covariate, then tissue, so tissue 0 owns columns 0, 2 and 4 of the
  // fixture.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < n0; ++i) X[c * n0 + i] = f.X[(c * T) * f.N + i];
  Problem p = decompose(n0, 3, 1, K, X, y);
  Fit fit = run_gls(p, 1), old = run_gls(p, 0);
  EXPECT_NEAR(fit.R[0], 1.0, 1e-15);
  EXPECT_LT(rel_diff(old.se[0], fit.se[0]), 1e-14);
  EXPECT_EQ(old.beta[0], fit.beta[0]);
}

TEST(RunREMLGLS, IndependentTissuesModesAgree) {
  // no sharing across tissues: the SNP effects are uncorrelated, C is diagonal
  RemlFixture f = load_reml();
  std::vector<double> K = f.K;
  const int n0 = f.n[0];
  // Zeroes the entries with exactly one index below n0, which are the cross-tissue pairs; both
  // within-tissue blocks stay.
  for (int j = 0; j < f.N; ++j)
    for (int i = 0; i < f.N; ++i)
      if ((i < n0) != (j < n0)) K[j * f.N + i] = 0.0;
  Problem p = decompose(f.N, f.S, f.T, K, f.X, f.y);
  Fit fit = run_gls(p, 1), old = run_gls(p, 0);
  EXPECT_NEAR(fit.R[1], 0.0, 1e-12);
  for (int i = 0; i < p.T; ++i) EXPECT_LT(rel_diff(old.se[i], fit.se[i]), 1e-10) << i;
}

TEST(RunREMLGLS, SingularDesignGivesNaNEffects) {
  // decomposition from a sound design, then a tissue's SNP column of zeros: A is singular
  Problem p = fixture_problem();
  // lambda and U still come from the sound design, so the variance search succeeds and the failure
  // arises in the final solve. That is why share must remain positive below.
  for (int i = 0; i < p.N; ++i) p.X[(p.S - 1) * p.N + i] = 0.0;
  for (int mode : {1, 0}) {
    Fit fit = run_gls(p, mode, 0.0);
    for (int i = 0; i < p.T; ++i)
      EXPECT_TRUE(std::isnan(fit.beta[i]) && std::isnan(fit.se[i])) << mode;
    if (mode == 1) {
      for (double v : fit.R) EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_GT(fit.share, 0.0);
  }
}

}  // namespace
