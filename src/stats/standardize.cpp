// Mixed-model effect standardisation: GLS effects on per-tissue standardised expression,
// with standard errors turned into z-equivalents of the tissues' own t tests.
#include <cmath>
#include <vector>

#include "stats.h"

namespace {

// Below this p-value the t test is converted to a z score; at or above it the score is ~0
// and the standard error passes unchanged.
constexpr double P_THRESHOLD = 0.9999999999;

}  // namespace

void standardizeMixedModelEffects(int N, int S, int T, const int* n, const double* y_raw,
                                  const double* X, const double* xi, const double* W,
                                  const double* lambda, const double* U, int new_random_effects,
                                  int heuristic, double lower, double upper, int n_grid,
                                  double* beta_out, double* sigma_out, double* R_out,
                                  double* share_out, const SeparateOLSDesign* separate,
                                  const CombinedOLSDesign* combined) {
  const int P = S / T;
  std::vector<double> y_std(N);
  normalizeY(y_std.data(), y_raw, T, n);

  // The least-squares fits feed only the heuristic rescaling.
  std::vector<double> beta_sep(T), se_sep(T), p_sep(T), beta_comb(T), se_comb(T);
  if (heuristic) {
    if (separate)
      fitSeparateOLS(*separate, y_std.data(), beta_sep.data(), se_sep.data(), p_sep.data());
    else
      runSeparateOLS(N, S, T, n, y_std.data(), X, beta_sep.data(), se_sep.data(), p_sep.data());
    if (combined)
      fitCombinedOLS(*combined, y_std.data(), X, beta_comb.data(), se_comb.data());
    else
      runCombinedOLS(N, S, T, n, y_std.data(), X, beta_comb.data(), se_comb.data());
  }

  std::vector<double> se_gls(T);
  runREMLGLS(N, S, T, y_std.data(), X, lower, upper, n_grid, lambda, U, xi, W, beta_out,
             se_gls.data(), R_out, share_out, new_random_effects);

  for (int k = 0; k < T; ++k) {
    double se = heuristic ? (se_gls[k] * se_sep[k]) / se_comb[k] : se_gls[k];
    double t = beta_out[k] / se;
    double p = tcdf(std::fabs(t), static_cast<double>(n[k] - P));
    if (p >= P_THRESHOLD) {
      sigma_out[k] = se;
      continue;
    }
    double z = std::fabs(cdf_norm_inv(p * 0.5));
    if (t < 0.0) z = -z;
    sigma_out[k] = beta_out[k] / z;
  }
}
