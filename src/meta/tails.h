// Tail probabilities and quadrature rules of the meta-analysis, accurate far into the tails:
// what underflows as a probability is available as a logarithm or scaled by exp(x).
#pragma once

#include <cmath>
#include <vector>

namespace meta {

// exp(x^2) erfc(x) for x >= 0, to a few ulps (no underflow for large x).
double erfcx(double x);

// Two-sided normal p-value of a z score, 2 P(N(0,1) > |z|).
inline double normal_two_sided_p(double z) { return std::erfc(std::fabs(z) * M_SQRT1_2); }

// log P(chi2_df > x) for a whole number of degrees of freedom df >= 1 and x >= 0, with the
// exact finite sums of the incomplete gamma function at integer and half-integer shape.
double chisq_log_upper(int df, double x);
double chisq_upper(int df, double x);

// log Gamma(n / 2) for a whole n >= 1.
double log_gamma_half(int n);

// z - log(1 + z) for z > -1, without the cancellation near 0.
double z_minus_log1p(double z);

// Gauss-Legendre nodes and weights on [0, 1].
void gauss_legendre01(int n, std::vector<double>& nodes, std::vector<double>& weights);

// The 15-point Kronrod rule and its embedded 7-point Gauss rule on [-1, 1]: node i > 0
// stands for the pair +-x[i]; the Gauss rule uses the odd-numbered nodes and node 0.
struct Kronrod15 {
  static const double x[8];
  static const double wk[8];
  static const double wg[4];  // weights of x[0], x[2], x[4], x[6]
};

}  // namespace meta
