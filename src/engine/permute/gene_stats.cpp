// Gene-level statistics from the permuted bests: the effective degrees of freedom, the
// beta shapes by maximum likelihood, p_beta and p_empirical.
#include <algorithm>
#include <cmath>
#include <limits>

#include "permute.h"
#include "roots.h"
#include "gamma_functions.h"
#include "stats.h"
#include "constants.h"

namespace {

double p_at(double r, const TailConstants& tail) {
  r = std::fabs(r);
  if (std::isnan(r)) return NaN;
  if (r >= 1.0) return 0.0;
  return tcdf(r * std::sqrt(tail.df / ((1.0 - r) * (1.0 + r))), tail);
}

// The p-values of the bests at d degrees of freedom, into p.
void p_values(int count, const double* bests, double d, double* p) {
  const TailConstants tail = tail_constants(d);
  for (int j = 0; j < count; ++j) p[j] = p_at(bests[j], tail);
}

// Mean and variance (divisor count − 1) of count values.
void mean_variance(int count, const double* v, double* mean, double* variance) {
  double s = 0.0;
  for (int j = 0; j < count; ++j) s += v[j];
  const double m = s / count;
  double ss = 0.0;
  for (int j = 0; j < count; ++j) ss += (v[j] - m) * (v[j] - m);
  *mean = m;
  *variance = count > 1 ? ss / (count - 1) : NaN;
}

double objective(int count, const double* bests, double d, double* p) {
  p_values(count, bests, d, p);
  // Equal values have no spread (their computed variance would be rounding).
  if (std::all_of(p, p + count, [&](double x) { return x == p[0]; })) return NaN;
  double m, v;
  mean_variance(count, p, &m, &v);
  if (!(v > 0.0)) return NaN;
  return m * (m * (1.0 - m) / v - 1.0) - 1.0;
}

bool opposite(double x, double y) { return (x < 0.0 && y > 0.0) || (x > 0.0 && y < 0.0); }

double effective_df(int count, const double* bests, double df, double* p) {
  auto f = [&](double d) { return objective(count, bests, d, p); };
  auto tolerance = [](double b) {
    return 2.0 * std::numeric_limits<double>::epsilon() * std::fabs(b) + 1e-12 * std::fabs(b);
  };
  const double at = f(df);
  if (!(std::fabs(at) > 0.0)) return df;  // a root at df, or no defined objective
  const double lo = df / 10.0, hi = df * 10.0;
  const double at_lo = f(lo);
  if (opposite(at_lo, at)) {
    const double d = brent_root(f, tolerance, lo, df, at_lo, at);
    return std::isnan(d) ? df : d;
  }
  const double at_hi = f(hi);
  if (opposite(at, at_hi)) {
    const double d = brent_root(f, tolerance, df, hi, at, at_hi);
    return std::isnan(d) ? df : d;
  }
  return df;
}

double log_likelihood(double a, double b, double l1, double l2) {
  return (a - 1.0) * l1 + (b - 1.0) * l2 - log_beta(a, b);
}

template <typename Real>
void gene_statistics(int count, const Real* bests, double observed, double lead_abs_r, double df,
                     GenePermutationResult* out, double* scratch) {
  *out = {NaN, NaN, NaN, NaN, NaN};
  if (count < 1 || std::isnan(observed) || std::isnan(lead_abs_r) || !(df > 0.0)) return;
  double* r = scratch;
  double* p = scratch + count;
  int extreme = 0;
  for (int j = 0; j < count; ++j) {
    r[j] = static_cast<double>(bests[j]);
    if (r[j] >= observed) ++extreme;
  }
  out->p_empirical = (1.0 + extreme) / (count + 1.0);
  if (count < PERMUTE_MIN_BETA) return;
  const double d = effective_df(count, r, df, p);
  out->effective_df = d;
  p_values(count, r, d, p);
  if (!beta_maximum_likelihood(count, p, &out->shape1, &out->shape2)) return;
  out->p_beta = beta_cdf(p_from_correlation(lead_abs_r, d), out->shape1, out->shape2);
}

}  // namespace

double abs_correlation_from_t(double t, double df) {
  const double t2 = t * t;
  if (std::isinf(t2)) return 1.0;
  return std::sqrt(t2 / (t2 + df));
}

double p_from_correlation(double r, double d) { return p_at(r, tail_constants(d)); }

double permute_df_objective(int count, const double* bests, double d, double* scratch) {
  return objective(count, bests, d, scratch);
}

bool beta_maximum_likelihood(int count, const double* p, double* shape1, double* shape2) {
  *shape1 = *shape2 = NaN;
  if (count < 2) return false;
  double l1 = 0.0, l2 = 0.0;
  bool distinct = false;
  for (int j = 0; j < count; ++j) {
    if (!(p[j] > 0.0 && p[j] < 1.0)) return false;
    l1 += std::log(p[j]);
    l2 += std::log1p(-p[j]);
    distinct = distinct || p[j] != p[0];
  }
  if (!distinct) return false;
  l1 /= count;
  l2 /= count;
  // From the moment estimates, or (1, 1) where they are not positive.
  double m, v;
  mean_variance(count, p, &m, &v);
  const double common = m * (1.0 - m) / v - 1.0;
  double a = m * common, b = (1.0 - m) * common;
  if (!(a > 0.0 && b > 0.0 && std::isfinite(a) && std::isfinite(b))) a = b = 1.0;
  // Newton's method on the score equations psi(a) - psi(a + b) = l1, psi(b) - psi(a + b) =
  // l2; the log-likelihood is strictly concave, its Hessian minus the (positive definite)
  // Fisher information. Steps are halved until the shapes stay positive and the
  // likelihood does not fall (by more than its rounding: near the maximum the last steps
  // change it by less than that).
  constexpr int MAX_ITERATIONS = 200;
  double ll = log_likelihood(a, b, l1, l2);
  const double rounding = 1e-13 * (1.0 + std::fabs(ll));
  for (int it = 0; it < MAX_ITERATIONS; ++it) {
    const double ds = digamma(a + b), ts = trigamma(a + b);
    const double f1 = digamma(a) - ds - l1, f2 = digamma(b) - ds - l2;
    const double j11 = trigamma(a) - ts, j22 = trigamma(b) - ts, j12 = -ts;
    const double det = j11 * j22 - j12 * j12;
    if (!(det > 0.0) || !std::isfinite(f1) || !std::isfinite(f2)) return false;
    double da = -(j22 * f1 - j12 * f2) / det, db = -(j11 * f2 - j12 * f1) / det;
    double na = a + da, nb = b + db, nll = NaN;
    for (int halving = 0; halving < 60; ++halving) {
      if (na > 0.0 && nb > 0.0) {
        nll = log_likelihood(na, nb, l1, l2);
        if (nll >= ll - rounding) break;
      }
      da *= 0.5;
      db *= 0.5;
      na = a + da;
      nb = b + db;
    }
    // No step that keeps the likelihood: the maximum, to rounding.
    if (!(na > 0.0 && nb > 0.0 && nll >= ll - rounding)) break;
    const bool settled = std::fabs(da) <= 1e-14 * a && std::fabs(db) <= 1e-14 * b;
    a = na;
    b = nb;
    ll = nll;
    if (settled) break;
  }
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  *shape1 = a;
  *shape2 = b;
  return true;
}

void permute_gene_statistics(int count, const double* bests, double observed, double lead_abs_r,
                             double df, GenePermutationResult* result, double* scratch) {
  gene_statistics(count, bests, observed, lead_abs_r, df, result, scratch);
}
void permute_gene_statistics(int count, const float* bests, double observed, double lead_abs_r,
                             double df, GenePermutationResult* result, double* scratch) {
  gene_statistics(count, bests, observed, lead_abs_r, df, result, scratch);
}
