// Two-sided Student t tail, incomplete beta function and log-gamma.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Tcdf, ClosedForms) {
  EXPECT_NEAR(tcdf(1.0, 1.0), 0.5, 1e-11);
  EXPECT_NEAR(tcdf(2.0, 2.0), 1.0 - 2.0 / std::sqrt(6.0), 1e-11);
  // df = 1 is the Cauchy distribution: 1 - (2/pi) atan|t|
  for (double t : {0.3, 3.0, 25.0})
    EXPECT_NEAR(tcdf(t, 1.0), 1.0 - 2.0 / M_PI * std::atan(t), 1e-11) << t;
}

TEST(Tcdf, SpecialArguments) {
  EXPECT_EQ(tcdf(kNaN, 5.0), 1.0);
  EXPECT_EQ(tcdf(kNaN, -3.0), 1.0);
  for (double df : {0.5, 1.0, 7.0, 1e6}) {
    EXPECT_EQ(tcdf(0.0, df), 1.0) << df;
    EXPECT_EQ(tcdf(kInf, df), 0.0) << df;
    EXPECT_EQ(tcdf(-kInf, df), 0.0) << df;
  }
  EXPECT_TRUE(std::isnan(tcdf(2.0, 0.0)));
}

TEST(Tcdf, SymmetricInT) {
  for (double t : {0.01, 0.7, 2.0, 9.5, 40.0})
    for (double df : {1.0, 3.0, 18.0, 250.0}) EXPECT_EQ(tcdf(t, df), tcdf(-t, df));
}

TEST(Tcdf, MatchesHighPrecisionTable) {
  auto rows = stats_test::read_table("tcdf.txt");
  ASSERT_GT(rows.size(), 100u);
  double worst = 0.0;
  for (const auto& r : rows) {
    double got = tcdf(r[0], r[1]);
    // the Lanczos series carries about 1e-10 relative error into the prefactor
    EXPECT_LE(stats_test::rel_diff(got, r[2]), 2e-10) << "t=" << r[0] << " df=" << r[1];
    EXPECT_NEAR(got, r[2], 1e-10) << "t=" << r[0] << " df=" << r[1];
    worst = std::fmax(worst, stats_test::rel_diff(got, r[2]));
  }
  RecordProperty("worst_relative_error", stats_test::sci(worst));
}

TEST(Gammln, KnownValues) {
  struct Case {
    double x, expected;
  };
  const Case cases[] = {
      {5.0, std::log(24.0)},
      {0.5, std::log(std::sqrt(M_PI))},
      {1.0, 0.0},
      {2.0, 0.0},
      {10.0, std::log(362880.0)},
      {1.5, std::log(0.5 * std::sqrt(M_PI))},
      {100.0, std::lgamma(100.0)},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(gammln(c.x), c.expected, 1e-10 * std::fmax(1.0, std::fabs(c.expected))) << c.x;
}

TEST(Betai, ClosedForms) {
  // I_x(1, 1) = x; I_x(a, 1) = x^a; I_x(a, b) = 1 - I_{1-x}(b, a)
  for (double x : {0.0, 0.1, 0.5, 0.93, 1.0}) {
    EXPECT_NEAR(betai(1.0, 1.0, x), x, 1e-10) << x;
    EXPECT_NEAR(betai(3.0, 1.0, x), x * x * x, 1e-10) << x;
    EXPECT_NEAR(betai(2.5, 4.0, x), 1.0 - betai(4.0, 2.5, 1.0 - x), 1e-10) << x;
  }
}

// Degenerate degrees of freedom are a fatal condition: reported as such (the run ends with
// status 1 after the message), the first message only.
TEST(Tcdf, DegenerateArgumentsAreFatal) {
  take_messages();
  tcdf(1.0, -3.0);
  betai(1.0, 1.0, 1.5);
  TakenMessages m = take_messages();
  EXPECT_EQ(m.fatal_status, 1);
  EXPECT_EQ(m.err, "Bad x in routine betai");
  tcdf(0.0, 0.0);
  m = take_messages();
  EXPECT_EQ(m.fatal_status, 1);
  EXPECT_EQ(m.err.rfind("a or b too big, or MAXIT too small in betacf", 0), 0u) << m.err;
}

}  // namespace
