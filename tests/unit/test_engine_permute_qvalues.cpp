// q-values per tissue: Storey's method with the bootstrap closed form of π₀, and
// Benjamini–Hochberg (π₀ = 1). R's qvalue package is the reference of tests/permute.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "permute/permute.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Q {
  std::vector<double> q;
  double pi0;
};

Q run(const std::vector<double>& p, double pi0) {
  Q out{std::vector<double>(p.size()), 0.0};
  std::vector<int> order(p.size());
  std::vector<double> scratch(2 * p.size());
  qvalues(static_cast<int>(p.size()), p.data(), pi0, out.q.data(), &out.pi0, order.data(),
          scratch.data());
  return out;
}

TEST(PermuteQvalues, BenjaminiHochbergByHand) {
  // Sorted 0.01 0.03 0.04 0.2: m p / i = 0.04 0.06 0.0533 0.2, minima from the top.
  const Q bh = run({0.04, 0.01, 0.2, 0.03}, 1.0);
  EXPECT_EQ(bh.pi0, 1.0);
  EXPECT_DOUBLE_EQ(bh.q[0], 0.16 / 3);
  EXPECT_DOUBLE_EQ(bh.q[1], 0.04);
  EXPECT_DOUBLE_EQ(bh.q[2], 0.2);
  EXPECT_DOUBLE_EQ(bh.q[3], 0.16 / 3);
  // A fixed π₀ scales them; ties share their q; not-a-number values are left out of m.
  const Q half = run({0.04, 0.01, 0.2, 0.03}, 0.5);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(half.q[i], 0.5 * bh.q[i]);
  const Q ties = run({0.02, kNaN, 0.02, 0.5, kNaN}, 1.0);
  EXPECT_DOUBLE_EQ(ties.q[0], 0.03);
  EXPECT_EQ(ties.q[0], ties.q[2]);
  EXPECT_DOUBLE_EQ(ties.q[3], 0.5);
  EXPECT_TRUE(std::isnan(ties.q[1]) && std::isnan(ties.q[4]));
  // q never exceeds 1 (m p / i above 1 for the smaller ranks).
  const Q big = run({0.9, 0.8, 0.85}, 1.0);
  for (double q : big.q) EXPECT_LE(q, 0.9);
}

TEST(PermuteQvalues, Pi0ClosedForm) {
  // The largest p 0.07: only λ = 0.05 is left; W = 2 of m = 4: π₀ = 2 / (4 · 0.95).
  const Q one_lambda = run({0.01, 0.07, 0.02, 0.06}, kNaN);
  EXPECT_DOUBLE_EQ(one_lambda.pi0, 2.0 / (4 * 0.95));
  // Every p below the first λ: π₀ = 1; every p equal to 1: π̂₀(λ) = 1 / (1 − λ) > 1 and
  // π₀ is held to 1; no finite p: NaN.
  EXPECT_EQ(run({0.01, 0.02, 0.001}, kNaN).pi0, 1.0);
  EXPECT_EQ(run({1.0, 1.0, 1.0, 1.0}, kNaN).pi0, 1.0);
  EXPECT_TRUE(std::isnan(run({kNaN, kNaN}, kNaN).pi0));
  // Uniform p-values on a grid: π₀ near 1; half of them near 0: π₀ near 1/2.
  std::vector<double> uniform, mixed;
  for (int i = 0; i < 1000; ++i) uniform.push_back((i + 0.5) / 1000);
  for (int i = 0; i < 1000; ++i) mixed.push_back(i % 2 ? 1e-6 * i : (i + 0.5) / 1000);
  EXPECT_NEAR(run(uniform, kNaN).pi0, 1.0, 0.02);
  EXPECT_NEAR(run(mixed, kNaN).pi0, 0.5, 0.03);
  std::vector<double> sorted(mixed.size());
  EXPECT_EQ(pi0_bootstrap(static_cast<int>(mixed.size()), mixed.data(), sorted.data()),
            run(mixed, kNaN).pi0);
}

}  // namespace
