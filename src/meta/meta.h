// The meta-analysis of one SNP-gene pair across tissues from the mixed model's effects
// beta_t, their z-equivalent standard errors sigma_t and the correlation matrix R of the
// effects: fixed effect (GLS), Cochran's Q and I^2, DerSimonian-Laird random effects with
// correlated estimates, the likelihood-ratio random-effects test and its exact
// equal-variance null tail, and m-values (posterior probabilities that the effect is
// present in each tissue). Pure functions over plain data: no files, no messages.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "adaptive.h"

namespace meta {

// The Markov chain over configurations used for the m-values of correlated estimates
// beyond exact_max_k tissues: single-site Gibbs updates of the tissues' indicators in
// `temperatures` chains whose Bayes factors are raised to the powers 1, 1/2, 1/4, ...,
// neighbouring chains swapping states after each sweep (parallel tempering), all started
// at the better end point of coordinate ascent from no tissue and from every tissue. Each
// configuration the chains meet enters with its exact weight; m_t is the share of the
// weight of those holding t.
struct ChainSettings {
  int burn_in = 50;       // sweeps before the sampling sweeps (their configurations count too)
  int sweeps = 2000;      // sampling sweeps
  int temperatures = 4;   // chains
};

struct Settings {
  bool mvalues = true;
  double prior_sigma = 0.4;    // prior standard deviation of the shared effect
  double p_threshold = 1.0;    // m-values where min(p_fe, p_lrt) <= this
  int exact_max_k = 14;        // exact enumeration of configurations up to this many tissues
  ChainSettings chain;
};

// Results of one pair; NaN where a value is undefined.
struct PairResult {
  int n_tissues = 0;
  bool not_positive_definite = false;  // Sigma failed the Cholesky check: NaN throughout
  double beta_fe, se_fe, p_fe;
  double cochran_q, p_q, i2;
  double tau2_dl, beta_re, se_re, p_re;
  double stat_lrt, tau2_ml, p_lrt_asymptotic, p_lrt;
};

// Working arrays, reused from pair to pair (one per thread).
struct Scratch {
  std::vector<int> used;
  std::vector<double> d;
  std::vector<int> iwork;
  std::vector<double> gl_nodes, gl_weights;  // R = I m-values: Gauss-Legendre rule in p
  int gl_k = -1;
  AdaptiveWork adaptive;
  std::vector<std::uint64_t> visited;  // the chain's configurations
  std::vector<double> chain_work;
};

// Analyses one pair of T tissues: beta[t], sigma[t], and R (T x T, row by row; nullptr
// for the identity). Tissues with a finite beta and a finite sigma > 0 are used; R is
// restricted to them and symmetrised ((R + R^T) / 2). m[0..T-1] receives the m-values (NaN
// for tissues not used, or when settings leave them out). The Markov chain is seeded from
// the pair's label snp:gene (label_seed), so that results do not depend on threads or
// chunks.
void analyse_pair(const double* beta, const double* sigma, const double* R, int T,
                  std::string_view snp, std::string_view gene, const Settings& settings,
                  PairResult& result, double* m, Scratch& scratch);

// The seed of a pair labelled "snp:gene".
std::uint64_t label_seed(std::string_view snp, std::string_view gene);

// m-values of k used tissues from Sigma^-1 (k x k) and y = Sigma^-1 beta. Exact enumeration
// of the 2^k configurations (Gray-code order: each step updates c^T Sigma^-1 c and
// c^T Sigma^-1 beta in O(k)).
void mvalues_exact(int k, const double* sigma_inv, const double* y, double prior_sigma,
                   double* m, double* work);
// The same with k = K fixed at compile time (K = 2 to 9; the same bits).
template <int K>
void mvalues_exact_k(int k, const double* sigma_inv, const double* y, double prior_sigma,
                     double* m, double* work);
// The same for independent estimates (R = I) of variances var[0..k-1], exact for any k by
// a quadrature over the shared effect and the prior probability of a tissue's effect.
void mvalues_independent(int k, const double* beta, const double* var, double prior_sigma,
                         double* m, Scratch& scratch);
// The Markov chain estimate (ChainSettings), k <= 63.
// beta gives the signs of the effects (starting points of the chains).
void mvalues_chain(int k, const double* sigma_inv, const double* y, const double* beta,
                   double prior_sigma, const ChainSettings& chain, std::uint64_t seed, double* m,
                   Scratch& scratch);
int mvalue_work_size(int k);

}  // namespace meta
