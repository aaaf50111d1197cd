#include "meta.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg.h"
#include "null_tail.h"
#include "roots.h"
#include "tails.h"

namespace meta {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Grid of the profile scan in log(lambda_min + tau^2) (profile_maximum).
constexpr double kScanStep = 0.25;
constexpr int kMinScanPoints = 4;

// The profile likelihood over tau^2 in the eigenbasis of Sigma: lambda its eigenvalues,
// e = V^T 1 and z = V^T beta.
struct Profile {
  int k;
  const double* lambda;
  const double* e;
  const double* z;
};

struct ProfilePoint {
  double t;
  double stat;   // 2 [max over mu of l(mu, t) - l(0, 0)]
  double slope;  // 2 d/dt of the profile log-likelihood
};

// stat(t) = sum z_i^2 t / (lambda_i (lambda_i + t)) + b^2 / a - sum log(1 + t / lambda_i),
// with a = sum e_i^2 d_i, b = sum e_i z_i d_i, d_i = 1 / (lambda_i + t): the fixed-effect
// chi-square at t = 0 and no difference of large terms elsewhere. slope = sum r_i^2 -
// sum d_i with r_i = (z_i - mu e_i) d_i, mu = b / a. The scan needs the slope only.
template <bool kStat, int K = 0>
ProfilePoint profile_at(const Profile& p, double t) {
  const int k = K > 0 ? K : p.k;
  double a = 0.0, b = 0.0, sum_d = 0.0, quad = 0.0, log_det = 0.0;
  double d[kSmallK];
  const bool small = k <= kSmallK;
  for (int i = 0; i < k; ++i) {
    const double di = 1.0 / (p.lambda[i] + t);
    if (small) d[i] = di;
    a += di * p.e[i] * p.e[i];
    b += di * p.e[i] * p.z[i];
    sum_d += di;
    if (kStat && t > 0.0) {
      quad += p.z[i] * p.z[i] * (t * di / p.lambda[i]);
      log_det += std::log1p(t / p.lambda[i]);
    }
  }
  const double mu = b / a;
  double rr = 0.0;
  for (int i = 0; i < k; ++i) {
    const double r = (p.z[i] - mu * p.e[i]) * (small ? d[i] : 1.0 / (p.lambda[i] + t));
    rr += r * r;
  }
  return {t, kStat ? quad + b * b / a - log_det : 0.0, rr - sum_d};
}

// The root of the slope in (lo, hi], slope(lo) > 0 >= slope(hi).
template <int K>
double slope_root(const Profile& p, double lo, double f_lo, double hi, double f_hi) {
  return brent_root([&p](double t) { return profile_at<false, K>(p, t).slope; },
                    [](double b) { return 4e-16 * std::fabs(b) + 1e-300; }, lo, hi, f_lo, f_hi);
}

// Where the profile can rise. Its slope is at most D / (a + t)^2 - k / (b + t) for
// a <= lambda_min, b >= the mean eigenvalue tr(Sigma) / k (lambda_max, say) and
// D = sum (beta_i - mean)^2: the residual term is sum r_i^2 <= d_max sum (z_i - mu e_i)^2 d_i
// <= d_max^2 ||beta - mean 1||^2 (mu minimises the weighted sum), the determinant term
// sum d_i >= k / (tr(Sigma) / k + t) (the harmonic mean of the lambda_i + t is at most their
// mean). So the slope is
// negative wherever k (a + t)^2 > D (b + t), that is beyond the larger root of that
// quadratic. Returns that root, or a value <= 0 when the slope is negative on all t > 0.
double rising_bound(int k, double spread, double a, double b) {
  const double D = spread;
  if (!(D > 0.0)) return 0.0;
  return ((D - 2.0 * k * a) + std::sqrt(D * (D + 4.0 * k * (b - a)))) / (2.0 * k);
}

// Whether the profile falls on all t > 0 by a second bound: with Q(t) = min over m of
// (beta - m 1)^T (Sigma + t I)^-1 (beta - m 1), the residual term is at most d_max Q(t)
// (the step above), and Q(t) <= Q(0) = Cochran's Q (the inverse only decreases as t
// grows), so the slope is below q / (a + t) - k / (b + t), negative wherever
// q (b + t) < k (a + t): on [0, t1] when it holds at both ends (it is linear in t), t1 the
// rising_bound beyond which the first bound shows the slope negative. A relative margin
// keeps the computed slope negative wherever the bound is (the rounding of q and of the
// slope is far smaller), so the scan would find no maximum beyond 0 either.
bool falls_by_q(int k, double q, double a, double b, double t1) {
  constexpr double kMargin = 1.0 + 1e-9;
  return q >= 0.0 && q * kMargin * b < k * a && q * kMargin * (b + t1) < k * (a + t1);
}

// Where the second bound shows the slope negative from on (infinity when it does not).
// b as for rising_bound.
double falls_after(int k, double q, double a, double b) {
  constexpr double kMargin = 1.0 + 1e-9;
  const double qm = q * kMargin;
  if (!(q >= 0.0) || !(qm < k)) return INFINITY;
  return std::max(0.0, (qm * b - k * a) / (k - qm)) * kMargin;
}

// The global maximum of the profile over tau^2 in [0, upper], upper a rising_bound: a scan
// of the slope there, then every local maximum (a change of sign from + to -) refined, and
// the largest taken. In w = log(lambda_min + t) the determinant term varies on a scale of
// 1 and the quadratic form, of size chi2 = z^T Lambda^-1 z, on a scale of about
// 1 / sqrt(chi2): the step is a quarter of the smaller.
// The scan ends at the first grid point beyond `falls`, where the slope is known to be
// negative from there on (falls_after): no maximum lies further, and the points it leaves
// out could not have changed the result.
template <int K>
ProfilePoint profile_maximum(const Profile& p, double upper, double lmin, double chi2, double falls) {
  const double range = std::log1p(upper / lmin);  // of w = log(lmin + t)
  const double h = kScanStep / std::sqrt(1.0 + chi2);
  const int n = std::max(kMinScanPoints, static_cast<int>(std::ceil(range / h))) + 1;
  const double step = range / (n - 1);

  ProfilePoint best = profile_at<true, K>(p, 0.0);
  bool have = best.slope <= 0.0;
  ProfilePoint prev = best;
  const double ratio = std::exp(step);
  double grid = lmin;  // lmin + t on the grid
  for (int j = 1; j < n; ++j) {
    grid *= ratio;
    const double t = j == n - 1 ? upper : grid - lmin;
    const ProfilePoint cur = profile_at<false, K>(p, t);
    if (prev.slope > 0.0 && cur.slope <= 0.0) {
      const double root = slope_root<K>(p, prev.t, prev.slope, cur.t, cur.slope);
      const ProfilePoint at = profile_at<true, K>(p, root);
      if (!have || at.stat > best.stat) best = at;
      have = true;
    }
    if (cur.t > falls) break;
    prev = cur;
  }
  if (!have) best = profile_at<true, K>(p, upper);  // rounding at the bound
  return best;
}

// GLS estimate with covariance c (k x k), from its Cholesky factor; false when not
// positive definite.
template <int K>
bool gls(int k, const double* c, const double* beta, double* l, double* u, double* v,
         double& estimate, double& se) {
  if (K > 0 ? !cholesky_small<K>(k, c, l) : !cholesky_checked(k, c, l)) return false;
  for (int i = 0; i < k; ++i) {
    u[i] = 1.0;
    v[i] = beta[i];
  }
  solve_lower_small<K>(k, l, u);
  solve_lower_small<K>(k, l, v);
  double uu = 0.0, uv = 0.0;
  for (int i = 0; i < k; ++i) {
    uu += u[i] * u[i];
    uv += u[i] * v[i];
  }
  estimate = uv / uu;
  se = 1.0 / std::sqrt(uu);
  return true;
}

}  // namespace

std::uint64_t label_seed(std::string_view snp, std::string_view gene) {
  // FNV-1a over "snp:gene", then a splitmix64 finaliser.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (char c : snp) add(static_cast<unsigned char>(c));
  add(':');
  for (char c : gene) add(static_cast<unsigned char>(c));
  h += 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

namespace {

// A pair's arrays in the scratch space: the k tissues used.
struct PairArrays {
  int k = 0;
  double *S, *L, *Sinv, *E, *W;       // Sigma, its factor, its inverse, k x k work, 2 k x k work
  double *b, *s, *u, *v;              // beta, sigma, L^-1 1, L^-1 beta
  double *lambda, *ev, *zv, *y, *var;  // eigenvalues, V^T 1, V^T beta, Sigma^-1 beta, variances
  double *ework, *mwork, *mk;          // eigensolver and m-value work, m-values
  int* iwork;
};

PairArrays lay_out(int k, Scratch& scratch) {
  const size_t kk = static_cast<size_t>(k) * k;
  const size_t need = 6 * kk + static_cast<size_t>(eigen_work_size(k)) + 12 * static_cast<size_t>(k) +
                      static_cast<size_t>(mvalue_work_size(k));
  if (scratch.d.size() < need) scratch.d.resize(need);
  if (scratch.iwork.size() < static_cast<size_t>(eigen_iwork_size(k)))
    scratch.iwork.resize(static_cast<size_t>(eigen_iwork_size(k)));
  PairArrays a;
  a.k = k;
  a.S = scratch.d.data();
  a.L = a.S + kk;
  a.Sinv = a.L + kk;
  a.E = a.Sinv + kk;
  a.W = a.E + kk;
  a.b = a.W + 2 * kk;
  a.s = a.b + k;
  a.u = a.s + k;
  a.v = a.u + k;
  a.lambda = a.v + k;
  a.ev = a.lambda + k;
  a.zv = a.ev + k;
  a.y = a.zv + k;
  a.var = a.y + k;
  a.ework = a.var + k;
  a.mwork = a.ework + eigen_work_size(k);
  a.mk = a.mwork + mvalue_work_size(k);
  a.iwork = scratch.iwork.data();
  return a;
}

// Fixed effect, Cochran's Q, I^2 and the DerSimonian-Laird fit; false when Sigma is not
// positive definite. Leaves L and Sigma^-1 in a.
template <int K>
bool fixed_and_random(const PairArrays& a, PairResult& r) {
  const int k = K > 0 ? K : a.k;
  double beta_fe = 0.0, se_fe = 0.0;
  if (!gls<K>(k, a.S, a.b, a.L, a.u, a.v, beta_fe, se_fe)) return false;
  r.beta_fe = beta_fe;
  r.se_fe = se_fe;
  r.p_fe = normal_two_sided_p(beta_fe / se_fe);

  // Q = || L^-1 (beta - beta_fe 1) ||^2.
  double q = 0.0;
  for (int i = 0; i < k; ++i) {
    const double d = a.v[i] - beta_fe * a.u[i];
    q += d * d;
  }
  if (K > 0)
    inverse_small<K>(k, a.L, a.Sinv, a.W);
  else
    inverse_from_cholesky(k, a.L, a.Sinv, a.W);
  double tau2_dl = 0.0;
  if (k == 1) {
    q = 0.0;
  } else {
    // tr P = tr Sigma^-1 - ||Sigma^-1 1||^2 / (1^T Sigma^-1 1).
    double trace = 0.0, ww = 0.0, sum_w = 0.0;
    for (int i = 0; i < k; ++i) {
      trace += a.Sinv[i + i * k];
      double wi = 0.0;
      for (int j = 0; j < k; ++j) wi += a.Sinv[i + j * k];
      ww += wi * wi;
      sum_w += wi;
    }
    const double trace_p = trace - ww / sum_w;
    if (trace_p > 0.0) tau2_dl = std::max(0.0, (q - (k - 1)) / trace_p);
  }
  r.cochran_q = q;
  r.p_q = k >= 2 ? chisq_upper(k - 1, q) : kNaN;
  r.i2 = q > 0.0 ? std::max(0.0, (q - (k - 1)) / q) : 0.0;
  r.tau2_dl = tau2_dl;
  if (tau2_dl > 0.0) {
    const size_t kk = static_cast<size_t>(k) * k;
    for (size_t i = 0; i < kk; ++i) a.E[i] = a.S[i];
    for (int i = 0; i < k; ++i) a.E[i + i * k] += tau2_dl;
    double beta_re = 0.0, se_re = 0.0;
    if (gls<K>(k, a.E, a.b, a.W, a.u, a.ev, beta_re, se_re)) {
      r.beta_re = beta_re;
      r.se_re = se_re;
      r.p_re = normal_two_sided_p(beta_re / se_re);
    }
  } else {
    r.beta_re = beta_fe;
    r.se_re = se_fe;
    r.p_re = r.p_fe;
  }
  return true;
}

// The likelihood-ratio test of the random-effects model against beta = 0: S and the
// maximising tau^2, or NaN when the eigensolver fails.
template <int K>
void likelihood_ratio(const PairArrays& a, double z2_fe, double q, double& stat, double& tau2_ml) {
  const int k = K > 0 ? K : a.k;
  stat = tau2_ml = kNaN;
  if (k == 1) {
    stat = z2_fe;
    tau2_ml = 0.0;
    return;
  }
  double mean = 0.0;
  for (int i = 0; i < k; ++i) mean += a.b[i];
  mean /= k;
  double spread = 0.0;
  for (int i = 0; i < k; ++i) spread += (a.b[i] - mean) * (a.b[i] - mean);
  // Gershgorin's lower bound on the eigenvalues and their mean, the trace over k (raised
  // by far more than its rounding), often show without a decomposition that the profile
  // falls from tau^2 = 0 on.
  double lo = INFINITY, trace = 0.0;
  for (int i = 0; i < k; ++i) {
    double off = 0.0;
    for (int j = 0; j < k; ++j)
      if (j != i) off += std::fabs(a.S[i + j * k]);
    lo = std::min(lo, a.S[i + i * k] - off);
    trace += a.S[i + i * k];
  }
  const double mean_lambda = trace / k * (1.0 + 1e-12);
  if (lo > 0.0) {
    const double t1 = rising_bound(k, spread, lo, mean_lambda);
    if (t1 <= 0.0 || falls_by_q(k, q, lo, mean_lambda, t1)) {
      stat = z2_fe;
      tau2_ml = 0.0;
      return;
    }
  }
  const size_t kk = static_cast<size_t>(k) * k;
  for (size_t i = 0; i < kk; ++i) a.E[i] = a.S[i];
  for (int i = 0; i < k; ++i) {
    a.ev[i] = 1.0;
    a.zv[i] = a.b[i];
  }
  double* xs[2] = {a.ev, a.zv};
  if (K > 0)
    jacobi_small<K>(k, a.E, a.lambda, xs, 2);
  else if (!eigen_rotate(k, a.E, a.lambda, xs, 2, a.ework, a.iwork))
    return;
  const double lmin = *std::min_element(a.lambda, a.lambda + k);
  const double lmax = *std::max_element(a.lambda, a.lambda + k);
  if (!(lmin > 0.0)) return;
  // The scan's range stays the one of lambda_max (its grid fixes the bits of the result);
  // the bounds with the mean eigenvalue, tighter, only decide that it is not needed or
  // where it can stop.
  const double upper = rising_bound(k, spread, lmin, lmax);
  const double t1 = rising_bound(k, spread, lmin, mean_lambda);
  if (upper <= 0.0 || t1 <= 0.0 || falls_by_q(k, q, lmin, mean_lambda, t1)) {
    stat = z2_fe;
    tau2_ml = 0.0;
    return;
  }
  const Profile profile{k, a.lambda, a.ev, a.zv};
  double chi2 = 0.0;
  for (int i = 0; i < k; ++i) chi2 += a.zv[i] * a.zv[i] / a.lambda[i];
  const ProfilePoint best = profile_maximum<K>(profile, upper, lmin, chi2, falls_after(k, q, lmin, mean_lambda));
  tau2_ml = best.t;
  // At tau^2 = 0 the statistic is the fixed-effect chi-square, computed the same way; the
  // maximum is at least that.
  stat = best.t > 0.0 ? std::max(best.stat, z2_fe) : z2_fe;
}

}  // namespace

namespace {

// The analysis of a pair's k = K tissues (K = 0: a.k) laid out in a.
template <int K>
void analyse_core(const PairArrays& a, const double* beta, const double* sigma, const double* R,
                  int T, std::string_view snp, std::string_view gene, const Settings& settings,
                  PairResult& r, double* m, Scratch& scratch) {
  const int k = K > 0 ? K : a.k;
  const std::vector<int>& used = scratch.used;
  bool identity = true;
  for (int i = 0; i < k; ++i) {
    a.b[i] = beta[used[i]];
    a.s[i] = sigma[used[i]];
  }
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) {
      double rho = i == j ? 1.0 : 0.0;
      if (R != nullptr) {
        const size_t ti = static_cast<size_t>(used[i]), tj = static_cast<size_t>(used[j]);
        rho = i == j ? R[ti * T + ti] : 0.5 * (R[ti * T + tj] + R[tj * T + ti]);
      }
      if (rho != (i == j ? 1.0 : 0.0)) identity = false;
      a.S[i + j * k] = a.s[i] * a.s[j] * rho;
    }

  if (!fixed_and_random<K>(a, r)) {
    r.not_positive_definite = true;
    return;
  }
  const double z2_fe = (r.beta_fe / r.se_fe) * (r.beta_fe / r.se_fe);
  likelihood_ratio<K>(a, z2_fe, r.cochran_q, r.stat_lrt, r.tau2_ml);
  if (!std::isnan(r.stat_lrt)) {
    // P(chi2_1 > S) is p_fe when S is the fixed-effect chi-square.
    const double chi1 = r.stat_lrt == z2_fe ? r.p_fe : std::erfc(std::sqrt(0.5 * r.stat_lrt));
    r.p_lrt_asymptotic = 0.5 * chi1 + 0.5 * std::exp(-0.5 * r.stat_lrt);
    r.p_lrt = lrt_null_tail(k, r.stat_lrt);
  }

  // m-values: exact enumeration, the quadrature of independent estimates, or the chain.
  if (!settings.mvalues) return;
  const double p_min = std::isnan(r.p_lrt) ? r.p_fe : std::min(r.p_fe, r.p_lrt);
  if (!(p_min <= settings.p_threshold)) return;
  for (int i = 0; i < k; ++i) {
    double sum = 0.0;
    for (int j = 0; j < k; ++j) sum += a.Sinv[i + j * k] * a.b[j];
    a.y[i] = sum;
  }
  if (k <= std::min(settings.exact_max_k, 30)) {
    if (K > 0)
      mvalues_exact_k<K>(k, a.Sinv, a.y, settings.prior_sigma, a.mk, a.mwork);
    else
      mvalues_exact(k, a.Sinv, a.y, settings.prior_sigma, a.mk, a.mwork);
  } else if (identity) {
    for (int i = 0; i < k; ++i) a.var[i] = a.S[i + i * k];
    mvalues_independent(k, a.b, a.var, settings.prior_sigma, a.mk, scratch);
  } else if (k <= 63) {
    mvalues_chain(k, a.Sinv, a.y, a.b, settings.prior_sigma, settings.chain, label_seed(snp, gene),
                  a.mk, scratch);
  } else {
    return;  // beyond the chain's configurations: no m-values
  }
  for (int i = 0; i < k; ++i) m[used[i]] = a.mk[i];
}

}  // namespace

void analyse_pair(const double* beta, const double* sigma, const double* R, int T,
                  std::string_view snp, std::string_view gene, const Settings& settings,
                  PairResult& r, double* m, Scratch& scratch) {
  r = PairResult{};
  r.beta_fe = r.se_fe = r.p_fe = r.cochran_q = r.p_q = r.i2 = kNaN;
  r.tau2_dl = r.beta_re = r.se_re = r.p_re = kNaN;
  r.stat_lrt = r.tau2_ml = r.p_lrt_asymptotic = r.p_lrt = kNaN;
  for (int t = 0; t < T; ++t) m[t] = kNaN;

  std::vector<int>& used = scratch.used;
  used.clear();
  for (int t = 0; t < T; ++t)
    if (std::isfinite(beta[t]) && std::isfinite(sigma[t]) && sigma[t] > 0.0) used.push_back(t);
  const int k = static_cast<int>(used.size());
  r.n_tissues = k;
  if (k == 0) return;

  const PairArrays a = lay_out(k, scratch);
  switch (k) {
    case 2: return analyse_core<2>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 3: return analyse_core<3>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 4: return analyse_core<4>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 5: return analyse_core<5>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 6: return analyse_core<6>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 7: return analyse_core<7>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 8: return analyse_core<8>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    case 9: return analyse_core<9>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
    default: return analyse_core<0>(a, beta, sigma, R, T, snp, gene, settings, r, m, scratch);
  }
}

}  // namespace meta
