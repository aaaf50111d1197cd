// Mixed-model effect standardisation: z-equivalent standard errors of the GLS effects.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

using stats_test::rel_diff;

// Checks that standardizeMixedModelEffects turns a GLS effect and its standard error into a sigma
// for which beta / sigma carries the p-value of the tissue's t test. gls_on_standardised repeats
// the first steps, normalizeY and then runREMLGLS on the same grid, so beta, R and share can be
// compared exactly, while sigma is checked through its p-value. The decompositions in a Pair
// depend on K and X but not on y, so a test may change y without redoing them.
struct Pair {
  int N, S, T;
  std::vector<int> n;
  std::vector<double> K, X, y, lambda, U, xi, W;
};

Pair make_pair(std::vector<int> n, std::vector<double> K, std::vector<double> X,
               std::vector<double> y) {
  Pair p;
  p.n = std::move(n);
  p.T = static_cast<int>(p.n.size());
  p.N = static_cast<int>(y.size());
  // S follows from the lengths, so N must be set first and X read before it is moved: 36 values
  // over 9 samples give 4 columns.
  p.S = static_cast<int>(X.size()) / p.N;
  p.K = std::move(K);
  p.X = std::move(X);
  p.y = std::move(y);
  p.lambda.resize(p.N - p.S);
  p.U.resize(static_cast<size_t>(p.N) * (p.N - p.S));
  p.xi.resize(p.N);
  p.W.resize(static_cast<size_t>(p.N) * p.N);
  EXPECT_EQ(eigen_R_wo_Z(p.N, p.S, p.K.data(), p.X.data(), p.lambda.data(), p.U.data()), 0);
  EXPECT_EQ(eigen_L_wo_Z(p.N, p.K.data(), p.xi.data(), p.W.data()), 0);
  return p;
}

Pair fixture_pair() {
  stats_test::RemlFixture f = stats_test::load_reml();
  return make_pair(f.n, f.K, f.X, f.y);
}

struct Standardised {
  std::vector<double> beta, sigma, R;
  double share = -1.0;
};

Standardised standardise(const Pair& p, int new_random_effects, int heuristic) {
  Standardised s;
  s.beta.assign(p.T, 0.0);
  s.sigma.assign(p.T, 0.0);
  // The zero fill matters: the older mode is expected to leave R as it finds it.
  s.R.assign(p.T * p.T, 0.0);
  standardizeMixedModelEffects(p.N, p.S, p.T, p.n.data(), p.y.data(), p.X.data(), p.xi.data(),
                               p.W.data(), p.lambda.data(), p.U.data(), new_random_effects,
                               heuristic, -10.0, 10.0, 100, s.beta.data(), s.sigma.data(),
                               s.R.data(), &s.share);
  return s;
}

struct Gls {
  std::vector<double> beta, se, R;
  double share;
};

// The GLS fit on the per-tissue standardised response, as the standardisation sees it.
Gls gls_on_standardised(const Pair& p, int new_random_effects) {
  std::vector<double> y(p.N);
  normalizeY(y.data(), p.y.data(), p.T, p.n.data());
  Gls g{std::vector<double>(p.T), std::vector<double>(p.T), std::vector<double>(p.T * p.T, 0.0),
        0.0};
  runREMLGLS(p.N, p.S, p.T, y.data(), p.X.data(), -10.0, 10.0, 100, p.lambda.data(), p.U.data(),
             p.xi.data(), p.W.data(), g.beta.data(), g.se.data(), g.R.data(), &g.share,
             new_random_effects);
  return g;
}

// Uses erfc rather than 1 minus a distribution function, which keeps small tails accurate; z =
// 1.96 gives about 0.05.
double normal_two_sided(double z) { return std::erfc(std::fabs(z) / std::sqrt(2.0)); }

// beta / sigma is a normal score with the two-sided p-value of the tissue's t test.
void expect_same_p_value(const Pair& p, const Standardised& s, const std::vector<double>& se) {
  // A tissue has S / T columns of its own, which its t test loses as degrees of freedom: with S =
  // 6 and T = 2, 40 samples leave 37.
  const int P = p.S / p.T;
  for (int k = 0; k < p.T; ++k) {
    double t_p = tcdf(std::fabs(s.beta[k] / se[k]), p.n[k] - P);
    // Nearer to 1 the score approaches 0 and beta / sigma no longer determines sigma; the
    // null-effect test covers that end.
    ASSERT_LT(t_p, 0.9999999999);
    EXPECT_GE(s.sigma[k], 0.0);
    EXPECT_LT(rel_diff(normal_two_sided(s.beta[k] / s.sigma[k]), t_p), 1e-12) << k;
  }
}

TEST(StandardizeMixedModelEffects, ZScoreCarriesTheTTestPValue) {
  Pair p = fixture_pair();
  Standardised s = standardise(p, 1, 0);
  Gls g = gls_on_standardised(p, 1);
  EXPECT_EQ(s.beta, g.beta);
  EXPECT_EQ(s.R, g.R);
  EXPECT_EQ(s.share, g.share);
  expect_same_p_value(p, s, g.se);
}

TEST(StandardizeMixedModelEffects, HeuristicRescalesBySeparateOverCombinedSE) {
  Pair p = fixture_pair();
  Standardised s = standardise(p, 1, 1);
  Gls g = gls_on_standardised(p, 1);
  std::vector<double> y(p.N), b(p.T), se_sep(p.T), pv(p.T), se_comb(p.T);
  normalizeY(y.data(), p.y.data(), p.T, p.n.data());
  runSeparateOLS(p.N, p.S, p.T, p.n.data(), y.data(), p.X.data(), b.data(), se_sep.data(),
                 pv.data());
  // b is overwritten by this second call, which is harmless because just the two sets of standard
  // errors are used.
  runCombinedOLS(p.N, p.S, p.T, p.n.data(), y.data(), p.X.data(), b.data(), se_comb.data());
  std::vector<double> se(p.T);
  // The GLS error is scaled before the t test: 0.2 with a separate error of 0.3 and a combined one
  // of 0.25 becomes 0.24.
  for (int k = 0; k < p.T; ++k) se[k] = g.se[k] * se_sep[k] / se_comb[k];
  EXPECT_EQ(s.beta, g.beta);
  expect_same_p_value(p, s, se);
  Standardised plain = standardise(p, 1, 0);
  // Guards against a heuristic flag that is silently ignored.
  EXPECT_NE(s.sigma, plain.sigma);
}

TEST(StandardizeMixedModelEffects, SignOfTheEffectDoesNotChangeSigma) {
  Pair p = fixture_pair();
  Standardised s = standardise(p, 1, 0);
  for (double& v : p.y) v = -v;
  Standardised flipped = standardise(p, 1, 0);
  for (int k = 0; k < p.T; ++k) {
    EXPECT_LT(rel_diff(flipped.beta[k], -s.beta[k]), 1e-12);
    EXPECT_LT(rel_diff(flipped.sigma[k], s.sigma[k]), 1e-12);
  }
}

TEST(StandardizeMixedModelEffects, OlderModeWritesNoCorrelation) {
  Pair p = fixture_pair();
  Standardised s = standardise(p, 0, 1);
  for (double v : s.R) EXPECT_EQ(v, 0.0);
  Gls g = gls_on_standardised(p, 0);
  EXPECT_EQ(s.beta, g.beta);
}

TEST(StandardizeMixedModelEffects, OneTissueHeuristicChangesNothing) {
  stats_test::RemlFixture f = stats_test::load_reml();
  const int n0 = f.n[0];
  std::vector<double> K(n0 * n0), X(n0 * 3), y(f.y.begin(), f.y.begin() + n0);
  for (int j = 0; j < n0; ++j)
    for (int i = 0; i < n0; ++i) K[j * n0 + i] = f.K[j * f.N + i];
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < n0; ++i) X[c * n0 + i] = f.X[(c * f.T) * f.N + i];
  Pair p = make_pair({n0}, K, X, y);
  // With one tissue the separate and combined regressions are the same model, so the heuristic's
  // ratio is 1 up to rounding.
  Standardised plain = standardise(p, 1, 0), heuristic = standardise(p, 1, 1);
  EXPECT_EQ(plain.beta, heuristic.beta);
  EXPECT_LT(rel_diff(plain.sigma[0], heuristic.sigma[0]), 1e-12);
  EXPECT_NEAR(plain.R[0], 1.0, 1e-15);
}

TEST(StandardizeMixedModelEffects, NullEffectKeepsTheStandardError) {
  // centred SNP (-1, 0, 1, 0) is orthogonal to the centred response: beta is 0 (or rounding)
  const std::vector<int> n = {4};
  Pair p = make_pair(n, std::vector<double>(16, 0.0),
                     stats_test::design_matrix(n, {}, {0, 1, 2, 1}), {1, 5, 1, 3});
  // The response less its mean of 2.5 is (-1.5, 2.5, -1.5, 0.5), and its product with the centred
  // SNP is 1.5 - 1.5 = 0. The p-value is then 1 and the score 0, so beta / score cannot give a
  // sigma and the GLS error is kept.
  Standardised s = standardise(p, 1, 0);
  Gls g = gls_on_standardised(p, 1);
  EXPECT_NEAR(s.beta[0], 0.0, 1e-14);
  EXPECT_EQ(s.sigma[0], g.se[0]);
  EXPECT_GT(s.sigma[0], 0.0);
}

}  // namespace
