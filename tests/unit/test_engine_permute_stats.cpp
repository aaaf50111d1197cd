// Gene-level statistics of the permutation pass and the special functions they use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "permute/permute.h"
#include "gamma_functions.h"
#include "stats.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEuler = 0.57721566490153286061;

double rel(double a, double b) { return a == b ? 0.0 : std::fabs(a - b) / std::fabs(b); }

TEST(SpecialFunctions, KnownValues) {
  struct Case {
    double x, log_gamma, digamma, trigamma;
  };
  const Case cases[] = {
      {1.0, 0.0, -kEuler, M_PI * M_PI / 6},
      {0.5, 0.5 * std::log(M_PI), -kEuler - 2 * M_LN2, M_PI * M_PI / 2},
      {2.0, 0.0, 1 - kEuler, M_PI * M_PI / 6 - 1},
      {11.0, std::log(3628800.0), 1 + 1. / 2 + 1. / 3 + 1. / 4 + 1. / 5 + 1. / 6 + 1. / 7 + 1. / 8 +
                                      1. / 9 + 1. / 10 - kEuler,
       kNaN},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(log_gamma(c.x), c.log_gamma, 1e-14) << c.x;
    EXPECT_NEAR(digamma(c.x), c.digamma, 1e-14) << c.x;
    if (!std::isnan(c.trigamma)) {
      EXPECT_NEAR(trigamma(c.x), c.trigamma, 1e-14) << c.x;
    }
  }
  // Large and small arguments: Stirling's leading terms, ψ(x) ≈ −1/x − γ near 0.
  EXPECT_LT(rel(log_gamma(1e6), 1e6 * std::log(1e6) - 1e6 - 0.5 * std::log(1e6) +
                                    0.5 * std::log(2 * M_PI) + 1.0 / 12e6),
            1e-15);
  EXPECT_NEAR(log_gamma(1e-8), -std::log(1e-8) - kEuler * 1e-8, 1e-15);
  EXPECT_LT(rel(digamma(1e-6), -1e6 - kEuler + M_PI * M_PI / 6 * 1e-6), 1e-12);
  EXPECT_LT(rel(trigamma(1e5), 1e-5 + 0.5e-10 + 1.0 / 6e15), 1e-14);
  for (double bad : {0.0, -1.0, kNaN}) {
    EXPECT_TRUE(std::isnan(log_gamma(bad)));
    EXPECT_TRUE(std::isnan(digamma(bad)));
    EXPECT_TRUE(std::isnan(trigamma(bad)));
  }
}

TEST(SpecialFunctions, LogBetaAgreesWhereOneShapeIsLarge) {
  // ln B(1, b) = −ln b and ln B(2, b) = −ln(b (b + 1)) exactly; the three log-gammas would
  // lose the digits of a large b.
  for (double b : {0.3, 4.0, 12.0, 1e3, 1e7, 1e12}) {
    EXPECT_LT(std::fabs(log_beta(1.0, b) + std::log(b)), 1e-14 * std::max(1.0, std::fabs(std::log(b))))
        << b;
    EXPECT_LT(std::fabs(log_beta(2.0, b) + std::log(b) + std::log1p(b)),
              1e-14 * std::max(1.0, std::log(b * (b + 1))))
        << b;
    EXPECT_EQ(log_beta(1.0, b), log_beta(b, 1.0));
  }
  // Both large: against the sum of log-gammas where that is still exact enough.
  EXPECT_LT(rel(log_beta(30.5, 45.25), log_gamma(30.5) + log_gamma(45.25) - log_gamma(75.75)), 1e-13);
}

TEST(SpecialFunctions, BetaDistributionFunction) {
  // Closed forms: I_x(1, b) = 1 − (1 − x)^b, I_x(a, 1) = x^a; symmetry; the median of
  // equal shapes.
  for (double x : {1e-12, 1e-5, 0.01, 0.3, 0.5, 0.77, 0.999}) {
    for (double b : {0.5, 1.0, 3.0, 250.0, 1e5}) {
      const double want = -std::expm1(b * std::log1p(-x));
      EXPECT_LT(rel(beta_cdf(x, 1.0, b), want), 1e-13) << x << " " << b;
      EXPECT_LT(rel(beta_cdf(x, b, 1.0), std::pow(x, b)), 1e-12) << x << " " << b;
    }
    EXPECT_NEAR(beta_cdf(x, 2.5, 7.0), 1.0 - beta_cdf(1.0 - x, 7.0, 2.5), 1e-14);
  }
  // Large shapes lose digits in the prefactor's logarithms (a few 1e-13 at 3000).
  for (double a : {0.1, 1.0, 40.0, 3000.0}) EXPECT_NEAR(beta_cdf(0.5, a, a), 0.5, 1e-12) << a;
  EXPECT_EQ(beta_cdf(-0.1, 2, 3), 0.0);
  EXPECT_EQ(beta_cdf(1.5, 2, 3), 1.0);
  EXPECT_TRUE(std::isnan(beta_cdf(0.5, 0.0, 3)));
  EXPECT_TRUE(std::isnan(beta_cdf(kNaN, 1, 3)));
}

TEST(PermuteStatistics, CorrelationAndPValue) {
  for (double df : {3.0, 40.0, 300.0})
    for (double t : {0.0, 0.5, 2.0, 7.0, 30.0}) {
      const double r = abs_correlation_from_t(t, df);
      EXPECT_LT(std::fabs(p_from_correlation(r, df) - tcdf(t, df)), 1e-12 * tcdf(t, df) + 1e-300)
          << t << " " << df;
      EXPECT_EQ(p_from_correlation(-r, df), p_from_correlation(r, df));
    }
  EXPECT_EQ(p_from_correlation(1.0, 50), 0.0);
  EXPECT_EQ(p_from_correlation(1.0000001, 50), 0.0);  // rounding past 1
  EXPECT_EQ(p_from_correlation(0.0, 50), 1.0);
  EXPECT_EQ(abs_correlation_from_t(INFINITY, 50), 1.0);
}

// Beta(a, 1) and Beta(1, b) samples at evenly spaced quantiles (closed-form inverses).
std::vector<double> quantiles(int count, double a, double b) {
  std::vector<double> p(count);
  for (int i = 0; i < count; ++i) {
    const double u = (i + 0.5) / count;
    p[i] = b == 1.0 ? std::pow(u, 1.0 / a) : -std::expm1(std::log1p(-u) / b);
  }
  return p;
}

TEST(PermuteStatistics, BetaMaximumLikelihood) {
  for (auto [a, b] : {std::pair{0.8, 1.0}, {1.0, 40.0}, {1.0, 3000.0}, {2.5, 1.0}}) {
    const std::vector<double> p = quantiles(20000, a, b);
    double s1, s2;
    ASSERT_TRUE(beta_maximum_likelihood(static_cast<int>(p.size()), p.data(), &s1, &s2));
    EXPECT_LT(rel(s1, a), 0.01) << a << " " << b;
    EXPECT_LT(rel(s2, b), 0.01) << a << " " << b;
    // The score equations hold at the fit.
    double l1 = 0, l2 = 0;
    for (double x : p) l1 += std::log(x), l2 += std::log1p(-x);
    l1 /= p.size();
    l2 /= p.size();
    EXPECT_NEAR(digamma(s1) - digamma(s1 + s2), l1, 1e-12);
    EXPECT_NEAR(digamma(s2) - digamma(s1 + s2), l2, 1e-12);
  }
  // No maximum: too few or equal values, a value at 0 or 1.
  double s1, s2;
  const std::vector<std::vector<double>> bad = {{0.3}, {0.2, 0.2, 0.2}, {0.1, 0.0, 0.4}, {0.1, 1.0, 0.4}};
  for (const auto& p : bad) {
    EXPECT_FALSE(beta_maximum_likelihood(static_cast<int>(p.size()), p.data(), &s1, &s2));
    EXPECT_TRUE(std::isnan(s1) && std::isnan(s2));
  }
}

// |r| at df whose p-values are the given ones.
std::vector<double> bests_of(const std::vector<double>& p, double df) {
  std::vector<double> r(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    // Invert p = tcdf(t, df) by bisection on r.
    double lo = 0, hi = 1;
    for (int it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      (p_from_correlation(mid, df) > p[i] ? lo : hi) = mid;
    }
    r[i] = 0.5 * (lo + hi);
  }
  return r;
}

TEST(PermuteStatistics, GeneStatistics) {
  const double df = 200;
  // Bests whose p-values at df are Beta(1, 60)-distributed: df itself is the effective
  // one, to the sample's wobble, with shapes near (1, 60).
  const std::vector<double> bests = bests_of(quantiles(1000, 1.0, 60.0), df);
  std::vector<double> scratch(2 * bests.size());
  GenePermutationResult r;
  const double lead = bests[10];
  permute_gene_statistics(1000, bests.data(), lead, lead, df, &r, scratch.data());
  EXPECT_LT(rel(r.effective_df, df), 0.05);
  EXPECT_NEAR(permute_df_objective(1000, bests.data(), r.effective_df, scratch.data()), 0.0, 1e-8);
  EXPECT_LT(rel(r.shape1, 1.0), 0.05);
  EXPECT_LT(rel(r.shape2, 60.0), 0.1);
  // p_empirical counts the bests at least as large as the observed one, ties included.
  int at_least = 0;
  for (double b : bests) at_least += b >= lead;
  EXPECT_EQ(r.p_empirical, (1.0 + at_least) / 1001.0);
  EXPECT_LT(rel(r.p_beta, beta_cdf(p_from_correlation(lead, r.effective_df), r.shape1, r.shape2)), 1e-15);
  // Single precision bests go through the same computation.
  const std::vector<float> single(bests.begin(), bests.end());
  GenePermutationResult rf;
  permute_gene_statistics(1000, single.data(), static_cast<float>(lead), lead, df, &rf, scratch.data());
  EXPECT_LT(rel(rf.p_beta, r.p_beta), 1e-4);

  // Fewer than 10 permutations: no beta columns; 10: all of them; one permutation.
  permute_gene_statistics(9, bests.data(), lead, lead, df, &r, scratch.data());
  EXPECT_TRUE(std::isnan(r.effective_df) && std::isnan(r.shape1) && std::isnan(r.p_beta));
  EXPECT_FALSE(std::isnan(r.p_empirical));
  permute_gene_statistics(10, bests.data(), lead, lead, df, &r, scratch.data());
  EXPECT_FALSE(std::isnan(r.effective_df) || std::isnan(r.shape1) || std::isnan(r.p_beta));
  permute_gene_statistics(1, bests.data(), 2.0, 0.5, df, &r, scratch.data());
  EXPECT_EQ(r.p_empirical, 0.5);
  permute_gene_statistics(1, bests.data(), 0.0, 0.5, df, &r, scratch.data());
  EXPECT_EQ(r.p_empirical, 1.0);

  // No statistic (no cis SNP, a constant gene): everything NaN.
  permute_gene_statistics(1000, bests.data(), kNaN, kNaN, df, &r, scratch.data());
  EXPECT_TRUE(std::isnan(r.p_empirical) && std::isnan(r.p_beta) && std::isnan(r.effective_df));
  // Equal bests: no spread, so df itself and no fit, but p_empirical.
  const std::vector<double> equal(100, 0.25);
  permute_gene_statistics(100, equal.data(), 0.25, 0.25, df, &r, scratch.data());
  EXPECT_EQ(r.effective_df, df);
  EXPECT_TRUE(std::isnan(r.shape1) && std::isnan(r.p_beta));
  EXPECT_EQ(r.p_empirical, 1.0);
}

}  // namespace
