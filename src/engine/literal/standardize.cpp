// Mixed-model effect standardisation: GLS effects on per-tissue standardised expression,
// with standard errors turned into z-equivalents of the tissues' own t tests.
#include <cmath>
#include <vector>

#include "literal.h"

// Turns one gene's expression into mixed-model SNP effects with z-equivalent standard errors. The
// raw values are standardised per tissue and handed to mixedModelEffects, which runs the GLS,
// optionally rescales its errors by least-squares fits, and converts them tissue by tissue. The
// effects are therefore in units of the standardised expression. lambda and U must come from the
// same X that is passed in.
void standardizeMixedModelEffects(int N, int S, int T, const int* n, const double* y_raw,
                                  const double* X, const double* xi, const double* K_vectors,
                                  const double* lambda, const double* U, int new_random_effects,
                                  int heuristic, double lower, double upper, int n_grid,
                                  double* beta_out, double* sigma_out, double* R_out,
                                  double* share_out, const SeparateOLSDesign* separate,
                                  const CombinedOLSDesign* combined) {
  std::vector<double> y_std(N);
  normalizeY(y_std.data(), y_raw, T, n);
  mixedModelEffects(N, S, T, n, y_std.data(), X, xi, K_vectors, lambda, U, new_random_effects, heuristic,
                    lower, upper, n_grid, beta_out, sigma_out, R_out, share_out, separate,
                    combined);
}

// Shifting y_std by intercept or covariate columns changes neither the REML search, whose U is
// orthogonal to X, nor the SNP coefficients, as the shift is absorbed by the other columns.
void mixedModelEffects(int N, int S, int T, const int* n, const double* y_std, const double* X,
                       const double* xi, const double* K_vectors, const double* lambda, const double* U,
                       int new_random_effects, int heuristic, double lower, double upper,
                       int n_grid, double* beta_out, double* sigma_out, double* R_out,
                       double* share_out, const SeparateOLSDesign* separate,
                       const CombinedOLSDesign* combined) {
  // Columns of X per tissue, the parameters that each tissue's own fit uses up: S = 20 and T = 4
  // give 5.
  const int P = S / T;

  // The least-squares fits feed only the heuristic rescaling.
  std::vector<double> beta_sep(T), se_sep(T), p_sep(T), beta_comb(T), se_comb(T);
  if (heuristic) {
    // A prepared design must have been built from this same X; without one the fit is computed
    // from X directly.
    if (separate)
      fitSeparateOLS(*separate, y_std, beta_sep.data(), se_sep.data(), p_sep.data());
    else
      runSeparateOLS(N, S, T, n, y_std, X, beta_sep.data(), se_sep.data(), p_sep.data());
    if (combined)
      fitCombinedOLS(*combined, y_std, X, beta_comb.data(), se_comb.data());
    else
      runCombinedOLS(N, S, T, n, y_std, X, beta_comb.data(), se_comb.data());
  }

  std::vector<double> se_gls(T);
  runREMLGLS(N, S, T, y_std, X, lower, upper, n_grid, lambda, U, xi, K_vectors, beta_out,
             se_gls.data(), R_out, share_out, new_random_effects);

  for (int k = 0; k < T; ++k) {
    // The heuristic multiplies the GLS error by the ratio of the separate to the combined error:
    // 0.2 with errors 0.3 and 0.25 becomes 0.24.
    double se = heuristic ? (se_gls[k] * se_sep[k]) / se_comb[k] : se_gls[k];
    // The degrees of freedom are the tissue's own: 100 samples and P = 5 leave 95.
    sigma_out[k] = z_equivalent_sigma(beta_out[k], se, static_cast<double>(n[k] - P));
  }
}
