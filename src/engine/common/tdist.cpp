// Two-sided Student t tail through the regularised incomplete beta function.
#include <cmath>
#include <cstdio>
#include <limits>

#include "diagnostics.h"
#include "stats.h"

namespace {

// A t statistic becomes x = df / (df + t * t), and its tail is the beta function at x with a = df
// / 2, b = 1/2. Both tcdf overloads end in betai_with, which scales betacf's continued fraction by
// a prefactor using gammln terms. tail_constants computes those terms once for many tails.
constexpr int MAXIT = 1000;
constexpr double EPS = 1e-10;
constexpr double FPMIN = 1e-30;

constexpr double cof[6] = {76.18009172947146,     -86.50532032941678,
                           24.01409824083091,     -1.231739572450155,
                           0.001208650973866179, -5.395239384953e-06};

}  // namespace

namespace {

// betai with its log-gamma terms, gammln(a + b) - gammln(a) - gammln(b), given; the sum is
// formed in the same order either way, so the value is the same to the last bit.
double betai_with(double a, double b, double x, double log_gamma_terms) {
  if (x < 0.0 || x > 1.0) {
    // Unreachable with positive degrees of freedom, which the run checks at start-up.
    engine_fatal("Bad x in routine betai");
    return std::numeric_limits<double>::quiet_NaN();
  }
  double bt;
  // Avoids log(0); the returns below then give exactly 0 at x = 0 and 1 at x = 1, so t = 0 has
  // p-value 1.
  if (x == 0.0 || x == 1.0)
    bt = 0.0;
  else
    bt = std::exp(log_gamma_terms + a * std::log(x) + b * std::log(1.0 - x));
  // The fraction converges quickly below this bound; otherwise the symmetry 1 - I(b, a, 1 - x) is
  // used. With df = 10 the bound is 6 / 7.5 = 0.8, so t = 1 (x = 0.909) takes the second return.
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * betacf(a, b, x) / a;
  return 1.0 - bt * betacf(b, a, 1.0 - x) / b;
}

}  // namespace

double tcdf(double t, double df) {
  // NaN would pass the range check and never converge in betacf, ending in its fatal message.
  if (std::isnan(t)) return 1.0;
  return betai(0.5 * df, 0.5, df / (df + t * t));
}

TailConstants tail_constants(double df) {
  const double a = 0.5 * df, b = 0.5;
  return {df, gammln(a + b) - gammln(a) - gammln(b)};
}

double tcdf(double t, const TailConstants& c) {
  if (std::isnan(t)) return 1.0;
  return betai_with(0.5 * c.df, 0.5, c.df / (c.df + t * t), c.log_gamma_terms);
}

double betai(double a, double b, double x) {
  if (x < 0.0 || x > 1.0) return betai_with(a, b, x, 0.0);
  if (x == 0.0 || x == 1.0) return betai_with(a, b, x, 0.0);
  return betai_with(a, b, x, gammln(a + b) - gammln(a) - gammln(b));
}

double betacf(double a, double b, double x) {
  double qab = a + b;
  double qap = a + 1.0;
  double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  // Keeps the reciprocal finite when a denominator vanishes.
  if (std::fabs(d) < FPMIN) d = FPMIN;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= MAXIT; ++m) {
    int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < FPMIN) d = FPMIN;
    c = 1.0 + aa / c;
    if (std::fabs(c) < FPMIN) c = FPMIN;
    d = 1.0 / d;
    h *= d * c;
    // Second of the two fraction terms per pass; convergence is judged on its factor.
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < FPMIN) d = FPMIN;
    c = 1.0 + aa / c;
    if (std::fabs(c) < FPMIN) c = FPMIN;
    d = 1.0 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < EPS) return h;
  }
  engine_fatal("a or b too big, or MAXIT too small in betacf %lf %lf %lf", a, b, x);
  return std::numeric_limits<double>::quiet_NaN();
}

// Lanczos approximation of ln(gamma(x)), for x > 0.
double gammln(double x) {
  double y = x;
  double tmp = x + 5.5;
  tmp -= (x + 0.5) * std::log(tmp);
  double ser = 1.000000000190015;
  for (int j = 0; j < 6; ++j) {
    y += 1.0;
    ser += cof[j] / y;
  }
  return -tmp + std::log(2.5066282746310007 * ser / x);
}
