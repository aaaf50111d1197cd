// Inverse standard normal CDF against a 40-digit reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

// Compares cdf_norm_inv with tabulated quantiles, then pins its symmetry about 0.5, its values at
// and beyond the ends of [0, 1], and its smoothness where the formula switches.
TEST(CdfNormInv, RelativeErrorAgainstReference) {
  auto rows = stats_test::read_table("norm_inv.txt");
  // An empty or truncated table would let the loop pass without checking anything.
  ASSERT_GT(rows.size(), 1000u);
  // The smallest positive subnormal double: the table must reach the extreme lower tail, and
  // reading it must not flush it to zero.
  EXPECT_EQ(rows.front()[0], 5e-324);
  double worst = 0.0;
  for (const auto& r : rows) {
    double z = cdf_norm_inv(r[0]);
    double err = stats_test::rel_diff(z, r[1]);
    EXPECT_LT(err, 1e-14) << "p=" << r[0];
    worst = std::fmax(worst, err);
  }
  RecordProperty("worst_relative_error", stats_test::sci(worst));
}

TEST(CdfNormInv, UpperHalf) {
  EXPECT_EQ(cdf_norm_inv(0.5), 0.0);
  EXPECT_NEAR(cdf_norm_inv(0.975), 1.959963984540054, 1e-15);
  EXPECT_NEAR(cdf_norm_inv(0.8413447460685429), 1.0, 1e-15);
  for (double q : {0.5000000001, 0.75, 0.9, 0.999, 1.0 - 0x1p-40})
    EXPECT_EQ(cdf_norm_inv(q), -cdf_norm_inv(1.0 - q)) << q;  // 1 - q is exact for q >= 0.5
}

TEST(CdfNormInv, Boundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(cdf_norm_inv(0.0), -inf);
  EXPECT_EQ(cdf_norm_inv(1.0), inf);
  // 1.0000000000000002 is the next double above 1, so the domain check must be exact, without
  // tolerance.
  for (double p : {-1e-300, -0.5, 1.0000000000000002, 7.0, inf, -inf,
                   std::numeric_limits<double>::quiet_NaN()})
    EXPECT_TRUE(std::isnan(cdf_norm_inv(p))) << p;
}

TEST(CdfNormInv, ContinuousAcrossRangeSwitches) {
  // the residual changes form at 1e-20 and 0.15: neighbouring doubles there must give
  // neighbouring quantiles
  for (double p0 : {1e-20, 0.15}) {
    double p = p0;
    // Starts 100 doubles below the switch; the 200 upward steps then cross it midway.
    for (int i = 0; i < 100; ++i) p = std::nextafter(p, 0.0);
    double prev = cdf_norm_inv(p);
    for (int i = 0; i < 200; ++i) {
      p = std::nextafter(p, 1.0);
      double z = cdf_norm_inv(p);
      // The allowance is about five units in the last place of z, and a small step backwards is
      // tolerated.
      EXPECT_LE(std::fabs(z - prev), 1e-15 * std::fabs(z)) << p;
      prev = z;
    }
  }
}

}  // namespace
