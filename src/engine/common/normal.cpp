// Inverse of the standard normal CDF: a coarse rational start refined by root finding on a
// residual that keeps full relative precision in each range of p.
#include <cmath>
#include <limits>

#include "stats.h"

namespace {

constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double LOG_SQRT_2PI = 0.91893853320467274;
constexpr double SQRT_HALF = 0.70710678118654752;

// Start value with absolute error below 5e-4 on (0, 0.5).
double coarse_lower_quantile(double p) {
  double q = p - 0.5;
  if (q > -0.1) return q * SQRT_2PI;
  double t = std::sqrt(-2.0 * std::log(p));
  double num = 2.515517 + t * (0.802853 + t * 0.010328);
  double den = 1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308));
  return num / den - t;
}

// Mills ratio Q(x) / phi(x) for x >= 9 by Laplace's continued fraction, evaluated backward.
double mills_ratio(double x) {
  double t = x;
  for (int k = 200; k >= 1; --k) t = x + k / t;
  return 1.0 / t;
}

double phi(double z) { return std::exp(-0.5 * z * z) / SQRT_2PI; }

// Quantile for p in (0, 0.5].
double lower_quantile(double p) {
  if (p == 0.5) return 0.0;
  double z = coarse_lower_quantile(p);
  if (p < 1e-20) {
    // Far tail: Newton on log Phi(z) = log p, never forming the tiny densities (which would
    // lose precision among subnormals).
    double log_p = std::log(p);
    for (int iter = 0; iter < 20; ++iter) {
      double mills = mills_ratio(-z);
      double log_cdf = -0.5 * z * z - LOG_SQRT_2PI + std::log(mills);
      double dz = (log_cdf - log_p) * mills;
      z -= dz;
      if (std::fabs(dz) <= 1e-10 * std::fabs(z)) break;
    }
    return z;
  }
  // Halley steps on Phi(z) - p. Near the centre the residual comes from erf and the exact
  // q = p - 0.5 (so small quantiles keep relative accuracy); in the tail from erfc.
  const bool centre = p >= 0.15;
  const double q = p - 0.5;
  for (int iter = 0; iter < 20; ++iter) {
    double residual = centre ? 0.5 * std::erf(z * SQRT_HALF) - q
                             : 0.5 * std::erfc(-z * SQRT_HALF) - p;
    double u = residual / phi(z);
    double dz = u / (1.0 + 0.5 * z * u);
    z -= dz;
    if (std::fabs(dz) <= 1e-10 * std::fabs(z)) break;
  }
  return z;
}

}  // namespace

double cdf_norm_inv(double p) {
  if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  if (p <= 0.5) return lower_quantile(p);
  return -lower_quantile(1.0 - p);  // 1 - p is exact for p in [0.5, 1]
}
