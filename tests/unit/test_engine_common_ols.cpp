// Separate and combined least-squares fits, per-tissue standardisation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

using stats_test::design_matrix;
using stats_test::rel_diff;

// Fits expression on genotype per tissue with runSeparateOLS and in one pooled model with
// runCombinedOLS, and checks the standardisation helpers. Small cases are worked by hand; the
// three-tissue fixture supplies data together with reference answers. Samples are stacked tissue
// by tissue, n giving each tissue's row count, and the design has N rows and S columns, the same
// number of columns for each of T tissues. A fit that cannot be computed is reported as NaN, not
// as an error.
TEST(RunSeparateOLS, WorkedExample) {
  const std::vector<int> n = {3};
  const std::vector<double> y = {1, 2, 4};
  const auto X = design_matrix(n, {}, {0, 1, 2});
  double beta, se, p;
  runSeparateOLS(3, 2, 1, n.data(), y.data(), X.data(), &beta, &se, &p);
  // The centred sums are Sxx = 2 and Sxy = 3, so beta = 1.5. The residuals 1/6, -1/3, 1/6 give RSS
  // = 1/6 on 3 - 2 = 1 degree of freedom, hence se = sqrt((1/6) / 2) = 1 / sqrt(12).
  EXPECT_NEAR(beta, 1.5, 1e-14);
  EXPECT_NEAR(se, 1.0 / std::sqrt(12.0), 1e-14);
  // t = 1.5 * sqrt(12) = 3 sqrt(3), and with one degree of freedom the t distribution is Cauchy,
  // which has this closed form.
  EXPECT_NEAR(p, 1.0 - 2.0 / M_PI * std::atan(3.0 * std::sqrt(3.0)), 1e-11);

  double beta_c, se_c;
  runCombinedOLS(3, 2, 1, n.data(), y.data(), X.data(), &beta_c, &se_c);
  // With a single tissue the pooled variance is that tissue's own, so both fits must agree in se
  // as well as beta.
  EXPECT_NEAR(beta_c, beta, 1e-14);
  EXPECT_NEAR(se_c, se, 1e-14);
}

TEST(RunSeparateOLS, PValueIsTwoSided) {
  const std::vector<int> n = {5};
  const std::vector<double> snp = {0, 1, 2, 1, 0};
  const std::vector<double> up = {0.3, 1.1, 2.4, 0.7, 0.1};
  std::vector<double> down(5);
  for (int i = 0; i < 5; ++i) down[i] = -up[i];
  const auto X = design_matrix(n, {}, snp);
  double b1, s1, p1, b2, s2, p2;
  runSeparateOLS(5, 2, 1, n.data(), up.data(), X.data(), &b1, &s1, &p1);
  runSeparateOLS(5, 2, 1, n.data(), down.data(), X.data(), &b2, &s2, &p2);
  // Negating y flips beta and leaves se alone, so a one-sided p-value would differ between the two
  // fits.
  EXPECT_NEAR(b1, -b2, 1e-14);
  EXPECT_NEAR(s1, s2, 1e-14);
  EXPECT_NEAR(p1, p2, 1e-14);
  EXPECT_LT(p1, 0.05);
}

// The fixture's inputs in the form the fits take, with ref keeping the raw columns, including the
// expected estimates.
struct ThreeTissues {
  std::vector<int> n;
  std::vector<double> y, X;
  int N = 0, S = 0, T = 0;
  stats_test::Fixture ref;
};

ThreeTissues load_three_tissues() {
  ThreeTissues f;
  f.ref = stats_test::read_fixture("ols_three_tissues.txt");
  for (double v : f.ref["n"]) f.n.push_back(static_cast<int>(v));
  f.T = static_cast<int>(f.n.size());
  for (int v : f.n) f.N += v;
  // a missing call (9) takes the mean of the line's observed calls
  std::vector<double> calls = f.ref["calls"];
  // The mean runs over all samples of the line, not per tissue, and leaves the 9s out: calls 0, 2,
  // 9 would become 0, 2, 1.
  double sum = 0.0;
  int count = 0;
  for (double c : calls)
    if (c != 9) sum += c, ++count;
  for (double& c : calls)
    if (c == 9) c = sum / count;
  f.y = f.ref["y"];
  f.X = design_matrix(f.n, {f.ref["cov"]}, calls);
  // Three columns per tissue: intercept, covariate and SNP.
  f.S = 3 * f.T;
  return f;
}

TEST(RunSeparateOLS, ThreeTissuesWithCovariateMatchReference) {
  ThreeTissues f = load_three_tissues();
  // The result vectors hold three entries, so another tissue count must stop the test before the
  // fit writes to them.
  ASSERT_EQ(f.T, 3);
  std::vector<double> beta(3), se(3), p(3);
  runSeparateOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta.data(), se.data(),
                 p.data());
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(rel_diff(beta[k], f.ref["beta"][k]), 1e-12) << k;
    EXPECT_LT(rel_diff(se[k], f.ref["se"][k]), 1e-12) << k;
    EXPECT_LT(rel_diff(p[k], f.ref["p"][k]), 1e-9) << k;
  }
}

TEST(RunCombinedOLS, ThreeTissuesMatchReferenceAndSeparateFit) {
  ThreeTissues f = load_three_tissues();
  std::vector<double> beta(3), se(3), p(3), beta_c(3), se_c(3);
  runSeparateOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta.data(), se.data(),
                 p.data());
  runCombinedOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta_c.data(), se_c.data());
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(rel_diff(beta_c[k], f.ref["beta_comb"][k]), 1e-12) << k;
    EXPECT_LT(rel_diff(se_c[k], f.ref["se_comb"][k]), 1e-12) << k;
    // Each tissue keeps its own coefficients in the pooled model, so pooling changes the residual
    // variance but not the estimates. That is why beta is compared with the separate fit and se is
    // not.
    EXPECT_LT(rel_diff(beta_c[k], beta[k]), 1e-12) << k;
  }
  // (se_k / se_comb_k)^2 = s2_k / s2_pooled, and the pooled RSS is the sum of the tissues'
  // RSS, so sum_k (n_k - P) (se_k / se_comb_k)^2 = N - S.
  const int P = f.S / f.T;
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) sum += (f.n[k] - P) * (se[k] / se_c[k]) * (se[k] / se_c[k]);
  EXPECT_NEAR(sum, f.N - f.S, 1e-11);
}

TEST(RunSeparateOLS, ConstantSnpTissueGivesNaNOthersUnchanged) {
  ThreeTissues f = load_three_tissues();
  std::vector<double> beta(3), se(3), p(3);
  runSeparateOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta.data(), se.data(),
                 p.data());
  // The SNP columns are the last T of the design, one per tissue, so tissue 1 has column 9 - 3 + 1
  // = 7.
  const int snp1 = f.S - f.T + 1;  // tissue 1's rows are 6 ... 12
  // A constant 2 is twice the intercept within the tissue, which makes its block singular.
  for (int i = 6; i < 13; ++i) f.X[static_cast<size_t>(snp1) * f.N + i] = 2.0;
  std::vector<double> beta2(3), se2(3), p2(3);
  runSeparateOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta2.data(), se2.data(),
                 p2.data());
  EXPECT_TRUE(std::isnan(beta2[1]) && std::isnan(se2[1]) && std::isnan(p2[1]));
  // Equality is exact because the other tissues' inputs are unchanged and no value from tissue 1
  // may enter their fits.
  for (int k : {0, 2}) {
    EXPECT_EQ(beta2[k], beta[k]);
    EXPECT_EQ(se2[k], se[k]);
    EXPECT_EQ(p2[k], p[k]);
  }
  std::vector<double> beta_c(3), se_c(3);
  runCombinedOLS(f.N, f.S, f.T, f.n.data(), f.y.data(), f.X.data(), beta_c.data(), se_c.data());
  // The pooled fit is all or nothing: one singular tissue turns every tissue's result into NaN.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(beta_c[k]) && std::isnan(se_c[k])) << k;
}

TEST(RunSeparateOLS, CollinearCovariateGivesNaN) {
  // SNP varies but equals twice the covariate in tissue 0: X_0'X_0 is singular
  const std::vector<int> n = {4, 4};
  const std::vector<double> cov = {0, 1, 2, 1,  0.5, -1, 2, 0};
  const std::vector<double> snp = {0, 2, 4, 2,  0, 1, 2, 1};
  const std::vector<double> y = {1, 0, 3, 2,  0.2, 1.5, -0.3, 0.8};
  const auto X = design_matrix(n, {cov}, snp);
  std::vector<double> beta(2), se(2), p(2);
  // Eight rows, 2 * 3 columns, two tissues. Tissue 1 keeps 4 - 3 = 1 degree of freedom, enough for
  // finite results. Testing only for a constant SNP would miss tissue 0.
  runSeparateOLS(8, 6, 2, n.data(), y.data(), X.data(), beta.data(), se.data(), p.data());
  EXPECT_TRUE(std::isnan(beta[0]) && std::isnan(se[0]) && std::isnan(p[0]));
  EXPECT_TRUE(std::isfinite(beta[1]) && std::isfinite(se[1]) && std::isfinite(p[1]));
}

TEST(NormalizeY, PerTissueMeanZeroUnitSD) {
  const std::vector<int> n = {3, 4};
  const std::vector<double> y = {1, 2, 3,  10, 14, 10, 14};
  std::vector<double> out(7);
  normalizeY(out.data(), y.data(), 2, n.data());
  // The deviations are 2 in size, and 2 / sqrt(16/3) = sqrt(3) / 2. The divisor is n - 1: 16 is
  // the sum of squares over four values.
  const double s = std::sqrt(3.0) / 2.0;  // tissue 1: mean 12, SD sqrt(16/3)
  const std::vector<double> expected = {-1, 0, 1, -s, s, -s, s};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(out[i], expected[i], 1e-15) << i;
  EXPECT_EQ(y[0], 1.0);
}

TEST(NormalizeY, ConstantTissueGivesNaN) {
  const std::vector<int> n = {2, 2};
  const std::vector<double> y = {5, 5, 1, 3};
  std::vector<double> out(4);
  normalizeY(out.data(), y.data(), 2, n.data());
  // A constant tissue has zero deviations and zero SD, and 0 / 0 is NaN; it must not spread to the
  // next tissue.
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  EXPECT_NEAR(out[2], -std::sqrt(0.5), 1e-15);
}

TEST(ComputeMeanSD, RangeAndSampleDivisor) {
  const double v[] = {100, 2, 4, 4, 4, 5, 5, 7, 9, -100};
  double mean = 0, sd = 0;
  // The range is half-open: indices 1 to 8 are used, and the 100 and -100 on either side would
  // shift the mean if touched. The eight values sum to 40 and their squared deviations to 32,
  // divided by 7.
  computeMeanSD(v, 1, 9, &mean, &sd);
  EXPECT_EQ(mean, 5.0);
  EXPECT_NEAR(sd, std::sqrt(32.0 / 7.0), 1e-15);
}

}  // namespace
