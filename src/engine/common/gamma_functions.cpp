// Log-gamma, digamma and trigamma by their asymptotic series above 10 (reached by the
// recurrences from smaller arguments); the incomplete beta function by its continued
// fraction (modified Lentz) with the prefactor formed in logarithms.
#include "gamma_functions.h"
#include "constants.h"

#include <cmath>
#include <limits>

namespace {

constexpr double HALF_LOG_2PI = 0.91893853320467274178;
// Above this the series below are exact to double precision.
constexpr double ASYMPTOTIC = 10.0;

// ln Γ(x) − [(x − 1/2) ln x − x + ln(2π)/2] for x >= ASYMPTOTIC (Stirling's series).
double stirling_correction(double x) {
  const double r = 1.0 / x, r2 = r * r;
  return r * (1.0 / 12 +
              r2 * (-1.0 / 360 +
                    r2 * (1.0 / 1260 +
                          r2 * (-1.0 / 1680 +
                                r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156)))))));
}

}  // namespace

double log_gamma(double x) {
  if (!(x > 0.0)) return NaN;
  if (std::isinf(x)) return x;
  double shift = 0.0;
  if (x < ASYMPTOTIC) {
    double product = 1.0;
    while (x < ASYMPTOTIC) product *= x++;
    shift = std::log(product);
  }
  return (x - 0.5) * std::log(x) - x + HALF_LOG_2PI + stirling_correction(x) - shift;
}

// For one large shape the three log-gammas would cancel to a small difference of large
// numbers; the Stirling form keeps that difference in logarithms of ratios.
double log_beta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return NaN;
  if (a > b) std::swap(a, b);  // a <= b
  const double s = a + b;
  if (b < ASYMPTOTIC) return log_gamma(a) + log_gamma(b) - log_gamma(s);
  // ln Γ(b) − ln Γ(a + b) by Stirling, with ln(b / (a + b)) = −log1p(a / b).
  const double corrections = stirling_correction(b) - stirling_correction(s);
  const double log_ratio = -std::log1p(a / b);
  if (a < ASYMPTOTIC)
    return log_gamma(a) + (b - 0.5) * log_ratio - a * std::log(s) + a + corrections;
  return HALF_LOG_2PI - 0.5 * std::log(b) + (a - 0.5) * std::log(a / s) + b * log_ratio +
         stirling_correction(a) + corrections;
}

double digamma(double x) {
  if (!(x > 0.0)) return NaN;
  if (std::isinf(x)) return x;
  double shift = 0.0;
  while (x < ASYMPTOTIC) shift -= 1.0 / x++;
  const double r = 1.0 / x, r2 = r * r;
  const double series =
      r2 * (1.0 / 12 -
            r2 * (1.0 / 120 -
                  r2 * (1.0 / 252 -
                        r2 * (1.0 / 240 - r2 * (1.0 / 132 - r2 * (691.0 / 32760 - r2 / 12))))));
  return std::log(x) - 0.5 * r - series + shift;
}

double trigamma(double x) {
  if (!(x > 0.0)) return NaN;
  if (std::isinf(x)) return 0.0;
  double shift = 0.0;
  while (x < ASYMPTOTIC) {
    shift += 1.0 / (x * x);
    x += 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  const double series =
      r * (1.0 + r * (0.5 + r * (1.0 / 6 +
                                 r2 * (-1.0 / 30 +
                                       r2 * (1.0 / 42 +
                                             r2 * (-1.0 / 30 +
                                                   r2 * (5.0 / 66 +
                                                         r2 * (-691.0 / 2730 + r2 * (7.0 / 6)))))))));
  return series + shift;
}

namespace {

// The continued fraction of I_x(a, b) for x < (a + 1) / (a + b + 2), where it converges
// fast; NaN when it does not settle.
double incomplete_beta_fraction(double x, double a, double b) {
  constexpr double TINY = 1e-300, EPS = 1e-16;
  constexpr int MAX_TERMS = 100000;
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0, d = 1.0 - qab * x / qap;
  if (std::fabs(d) < TINY) d = TINY;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= MAX_TERMS; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < TINY) d = TINY;
    c = 1.0 + aa / c;
    if (std::fabs(c) < TINY) c = TINY;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < TINY) d = TINY;
    c = 1.0 + aa / c;
    if (std::fabs(c) < TINY) c = TINY;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) <= EPS) return h;
  }
  return NaN;
}

}  // namespace

double beta_cdf(double x, double a, double b) {
  if (!(a > 0.0) || !(b > 0.0) || std::isnan(x)) return NaN;
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double log_front = a * std::log(x) + b * std::log1p(-x) - log_beta(a, b);
  if (x < (a + 1.0) / (a + b + 2.0))
    return std::exp(log_front) * incomplete_beta_fraction(x, a, b) / a;
  return 1.0 - std::exp(log_front) * incomplete_beta_fraction(1.0 - x, b, a) / b;
}
