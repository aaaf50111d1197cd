// The z-equivalent standard error of a mixed-model effect.
#include <cmath>

#include "stats.h"

namespace {

// Below this p-value the t test is converted to a z score; at or above it the score is ~0
// and the standard error passes unchanged.
constexpr double P_THRESHOLD = 0.9999999999;

}  // namespace

double z_equivalent_sigma(double beta, double se, double df) {
  return z_equivalent_sigma(beta, se, tail_constants(df));
}

double z_equivalent_sigma(double beta, double se, const TailConstants& constants) {
  double t = beta / se;
  double p = tcdf(std::fabs(t), constants);
  if (p >= P_THRESHOLD) return se;
  double z = std::fabs(cdf_norm_inv(p * 0.5));
  if (t < 0.0) z = -z;
  return beta / z;
}
