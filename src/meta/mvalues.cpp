// m-values: configurations c in {0,1}^k of the tissues that carry the effect. Given c,
// beta ~ N(0, Sigma + s^2 c c^T) (one effect shared by the tissues in c, prior N(0, s^2)),
// the prior of c is B(|c| + 1, k - |c| + 1) (a uniform prior probability p of each tissue
// carrying it), and with a_c = c^T Sigma^-1 c, b_c = c^T Sigma^-1 beta the Bayes factor of c
// against c = 0 is (1 + s^2 a_c)^(-1/2) exp(s^2 b_c^2 / (2 (1 + s^2 a_c))).
// m_t = P(c_t = 1 | beta).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "meta.h"
#include "special.h"

namespace meta {

namespace {

// log k! for k up to 1024 (more tissues are not analysed here).
double log_factorial(int n) {
  static const std::vector<double> table = [] {
    std::vector<double> t(1026, 0.0);
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] + std::log(static_cast<double>(i));
    return t;
  }();
  return n < static_cast<int>(table.size()) ? table[static_cast<size_t>(n)]
                                            : log_gamma_half(2 * n + 2);
}

// log B(n + 1, k - n + 1) for n = 0..k.
void log_prior(int k, double* lp) {
  const double norm = log_factorial(k + 1);
  for (int n = 0; n <= k; ++n) lp[n] = log_factorial(n) + log_factorial(k - n) - norm;
}

inline double log_bayes_factor(double s2, double a, double b) {
  const double h = 1.0 + s2 * a;
  return -0.5 * std::log1p(s2 * a) + 0.5 * s2 * b * b / h;
}

// xoshiro256**, seeded through splitmix64.
struct Rng {
  std::uint64_t s[4];
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s) {
      std::uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

}  // namespace

int mvalue_work_size(int k, const ChainSettings& chain) {
  const int chains = std::max(1, chain.temperatures);
  return std::max(3 * k + 2, chains * (2 * k + 4) + 3 * k + 2);
}

void mvalues_exact(int k, const double* sinv, const double* y, double prior_sigma, double* m,
                   double* work) {
  const double s2 = prior_sigma * prior_sigma;
  double* v = work;           // Sigma^-1 c
  double* prior = v + k;      // prior of one configuration by |c|
  double* sums = prior + k + 1;  // weight of the configurations holding tissue t
  // B(n + 1, k - n + 1) = n! (k - n)! / (k + 1)!
  prior[0] = 1.0 / (k + 1);
  for (int n = 0; n < k; ++n) prior[n + 1] = prior[n] * (n + 1) / (k - n);
  for (int t = 0; t < k; ++t) v[t] = sums[t] = 0.0;
  // Weight = prior (1 + s^2 a)^(-1/2) exp(E), E = s^2 b^2 / (2 (1 + s^2 a)); the sums are
  // kept relative to exp(top), top the largest E so far (the other factors are at most 1).
  double top = 0.0, total = prior[0];
  double a = 0.0, b = 0.0;
  int n = 0;
  std::uint32_t mask = 0;
  const std::uint32_t count = std::uint32_t{1} << k;
  for (std::uint32_t i = 1; i < count; ++i) {
    const int j = __builtin_ctz(i);
    const double* col = sinv + static_cast<size_t>(j) * k;
    if (mask & (std::uint32_t{1} << j)) {
      a += col[j] - 2.0 * v[j];
      b -= y[j];
      for (int t = 0; t < k; ++t) v[t] -= col[t];
      --n;
    } else {
      a += col[j] + 2.0 * v[j];
      b += y[j];
      for (int t = 0; t < k; ++t) v[t] += col[t];
      ++n;
    }
    mask ^= std::uint32_t{1} << j;
    const double h = 1.0 + s2 * a;
    const double e = 0.5 * s2 * b * b / h;
    if (e > top) {
      const double f = std::exp(top - e);
      total *= f;
      for (int t = 0; t < k; ++t) sums[t] *= f;
      top = e;
    }
    const double w = prior[n] / std::sqrt(h) * std::exp(e - top);
    total += w;
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) sums[__builtin_ctz(rest)] += w;
  }
  for (int t = 0; t < k; ++t) m[t] = sums[t] / total;
}

// With R = I the tissues are independent given the shared effect theta ~ N(0, s^2) and the
// probability p ~ U(0, 1) of a tissue carrying it:
//   P(beta) ∝ int int prod_t (1 - p + p r_t(theta)) dp N(theta; 0, s^2) dtheta,
//   r_t(theta) = N(beta_t; theta, v_t) / N(beta_t; 0, v_t),
// and m_t's numerator replaces the factor of t by p r_t. In p the integrand is a
// polynomial of degree k: Gauss-Legendre with k / 2 + 1 nodes is exact. In theta it is
// integrated adaptively. Every local maximum lies in [min(0, beta), max(0, beta)] (beyond,
// every factor decreases away from it), and the curvature of the log-integrand is at least
// -(1 / s^2 + sum 1 / v_t) = -1 / w^2, so pieces of width w there cannot hide a peak;
// beyond 2 max |beta| every r_t < 1 and the integrand is below the prior density.
void mvalues_independent(int k, const double* beta, const double* var, double prior_sigma,
                         double* m, Scratch& scratch) {
  const int np = k / 2 + 1;
  if (scratch.gl_k != np) {
    gauss_legendre01(np, scratch.gl_nodes, scratch.gl_weights);
    scratch.gl_k = np;
  }
  const double* pn = scratch.gl_nodes.data();
  std::vector<double> log_w(static_cast<size_t>(np)), log_p(static_cast<size_t>(np)),
      log_q(static_cast<size_t>(np));
  for (int j = 0; j < np; ++j) {
    log_w[j] = std::log(scratch.gl_weights[j]);
    log_p[j] = std::log(pn[j]);
    log_q[j] = std::log1p(-pn[j]);
  }
  const double s2 = prior_sigma * prior_sigma;
  std::vector<double> lr(static_cast<size_t>(k)), ell(static_cast<size_t>(k) * np),
      total(static_cast<size_t>(np));

  // log of the integrand of P(beta) at theta, with the factors of each tissue and node.
  auto log_integrand = [&](double theta) {
    double best = -INFINITY;
    for (int t = 0; t < k; ++t) lr[t] = (theta * beta[t] - 0.5 * theta * theta) / var[t];
    for (int j = 0; j < np; ++j) {
      const double p = pn[j];
      double sum = 0.0;
      for (int t = 0; t < k; ++t) {
        const double x = lr[t];
        // log(1 - p + p e^x)
        const double e = x <= 0.0 ? std::log1p(p * std::expm1(x)) : x + std::log(p + (1.0 - p) * std::exp(-x));
        ell[static_cast<size_t>(t) * np + j] = e;
        sum += e;
      }
      total[j] = sum + log_w[j];
      best = std::max(best, total[j]);
    }
    return best - 0.5 * theta * theta / s2;
  };

  double lo = 0.0, hi = 0.0, precision = 1.0 / s2;
  for (int t = 0; t < k; ++t) {
    lo = std::min(lo, beta[t]);
    hi = std::max(hi, beta[t]);
    precision += 1.0 / var[t];
  }
  const double width = 1.0 / std::sqrt(precision);
  const int n_inner = std::max(2, static_cast<int>(std::ceil((hi - lo) / width)) + 1);
  std::vector<double> points;
  points.push_back(std::min(2.0 * lo, -12.0 * prior_sigma) - width);
  for (int i = 0; i < n_inner; ++i) points.push_back(lo + (hi - lo) * i / (n_inner - 1));
  points.push_back(std::max(2.0 * hi, 12.0 * prior_sigma) + width);
  double shift = -INFINITY;
  for (size_t i = 1; i + 1 < points.size(); ++i) shift = std::max(shift, log_integrand(points[i]));

  auto integrand = [&](double theta, double* out) {
    log_integrand(theta);
    const double prior = -0.5 * theta * theta / s2 - shift;
    double z = 0.0;
    for (int t = 0; t <= k; ++t) out[t] = 0.0;
    for (int j = 0; j < np; ++j) {
      const double base = total[j] + prior;
      z += std::exp(base);
      for (int t = 0; t < k; ++t)
        out[1 + t] += std::exp(base + log_p[j] + lr[t] - ell[static_cast<size_t>(t) * np + j]);
    }
    out[0] = z;
  };
  std::vector<double> result(static_cast<size_t>(k) + 1), abs_tol(static_cast<size_t>(k) + 1, 1e-300);
  integrate_adaptive(integrand, k + 1, points.data(), static_cast<int>(points.size()), 1e-12,
                     abs_tol.data(), 4000, result.data(), scratch.adaptive);
  for (int t = 0; t < k; ++t) m[t] = result[1 + t] / result[0];
}

// Gibbs sampling of the indicators with parallel tempering (ChainSettings).
void mvalues_chain(int k, const double* sinv, const double* y, double prior_sigma,
                   const ChainSettings& settings, std::uint64_t seed, double* m, double* work) {
  const double s2 = prior_sigma * prior_sigma;
  const int chains = std::max(1, settings.temperatures);
  double* lp = work;             // k + 1
  double* sums = lp + k + 1;     // k
  double* state = sums + 2 * k;  // chains x (2k + 4): c (k), v (k), a, b, n, log BF
  log_prior(k, lp);
  for (int t = 0; t < k; ++t) sums[t] = 0.0;
  const size_t stride = 2 * static_cast<size_t>(k) + 4;

  // The log posterior weight of a configuration held as c, v = Sigma^-1 c, a, b, n.
  auto set_state = [&](double* st, const double* c) {
    double* v = st + k;
    double a = 0.0, b = 0.0;
    int n = 0;
    for (int t = 0; t < k; ++t) {
      st[t] = c[t];
      v[t] = 0.0;
    }
    for (int j = 0; j < k; ++j) {
      if (c[j] == 0.0) continue;
      ++n;
      b += y[j];
      for (int t = 0; t < k; ++t) v[t] += sinv[t + static_cast<size_t>(j) * k];
    }
    for (int t = 0; t < k; ++t) a += c[t] * v[t];
    st[2 * k] = a;
    st[2 * k + 1] = b;
    st[2 * k + 2] = n;
    st[2 * k + 3] = n == 0 ? 0.0 : log_bayes_factor(s2, a, b);
  };
  // Sets c_t to value, updating v, a, b, n and the log Bayes factor.
  auto flip = [&](double* st, int t, double a, double b, double lbf) {
    double* v = st + k;
    const double* col = sinv + static_cast<size_t>(t) * k;
    const double sign = st[t] == 0.0 ? 1.0 : -1.0;
    for (int r = 0; r < k; ++r) v[r] += sign * col[r];
    st[t] = st[t] == 0.0 ? 1.0 : 0.0;
    st[2 * k] = a;
    st[2 * k + 1] = b;
    st[2 * k + 2] += sign;
    st[2 * k + 3] = lbf;
  };
  // Log weights of c_t = 0 and c_t = 1 given the rest, and their a, b, log BF.
  struct Pair {
    double a0, b0, l0, a1, b1, l1;
    int n0;
  };
  auto conditional = [&](const double* st, int t) {
    const double* v = st + k;
    const double a = st[2 * k], b = st[2 * k + 1];
    const int n = static_cast<int>(st[2 * k + 2]);
    const double skk = sinv[t + static_cast<size_t>(t) * k];
    Pair p;
    if (st[t] == 0.0) {
      p.a0 = a, p.b0 = b, p.l0 = st[2 * k + 3], p.n0 = n;
      p.a1 = a + 2.0 * v[t] + skk, p.b1 = b + y[t];
      p.l1 = log_bayes_factor(s2, p.a1, p.b1);
    } else {
      p.a1 = a, p.b1 = b, p.l1 = st[2 * k + 3], p.n0 = n - 1;
      p.a0 = a - 2.0 * v[t] + skk, p.b0 = b - y[t];
      p.l0 = p.n0 == 0 ? 0.0 : log_bayes_factor(s2, p.a0, p.b0);
    }
    return p;
  };

  // Start: coordinate ascent from every tissue absent and from every tissue present; the
  // better end point starts every chain.
  std::vector<double> start(static_cast<size_t>(k)), best(static_cast<size_t>(k));
  double best_weight = -INFINITY;
  double* trial = state;  // chain 0's slot, set again below
  for (int from = 0; from < 2; ++from) {
    std::fill(start.begin(), start.end(), static_cast<double>(from));
    set_state(trial, start.data());
    for (int pass = 0; pass < 4 * k + 4; ++pass) {
      bool changed = false;
      for (int t = 0; t < k; ++t) {
        const Pair p = conditional(trial, t);
        const bool want = lp[p.n0 + 1] + p.l1 > lp[p.n0] + p.l0;
        if (want != (trial[t] != 0.0)) {
          flip(trial, t, want ? p.a1 : p.a0, want ? p.b1 : p.b0, want ? p.l1 : p.l0);
          changed = true;
        }
      }
      if (!changed) break;
    }
    const double w = lp[static_cast<int>(trial[2 * k + 2])] + trial[2 * k + 3];
    if (w > best_weight) {
      best_weight = w;
      std::copy(trial, trial + k, best.begin());
    }
  }
  for (int c = 0; c < chains; ++c) set_state(state + c * stride, best.data());

  Rng rng(seed);
  const int total_sweeps = settings.burn_in + settings.sweeps;
  for (int sweep = 0; sweep < total_sweeps; ++sweep) {
    const bool sampling = sweep >= settings.burn_in;
    for (int c = 0; c < chains; ++c) {
      double* st = state + c * stride;
      const double power = std::ldexp(1.0, -c);
      for (int t = 0; t < k; ++t) {
        const Pair p = conditional(st, t);
        const double diff = (lp[p.n0] - lp[p.n0 + 1]) + power * (p.l0 - p.l1);
        const double q = 1.0 / (1.0 + std::exp(diff));  // P(c_t = 1 | rest)
        if (c == 0 && sampling) sums[t] += q;
        const bool on = rng.uniform() < q;
        if (on != (st[t] != 0.0)) flip(st, t, on ? p.a1 : p.a0, on ? p.b1 : p.b0, on ? p.l1 : p.l0);
      }
    }
    // Swaps between neighbouring temperatures.
    for (int c = 0; c + 1 < chains; ++c) {
      double* hot = state + (c + 1) * stride;
      double* cold = state + c * stride;
      const double d = (std::ldexp(1.0, -c) - std::ldexp(1.0, -(c + 1))) * (hot[2 * k + 3] - cold[2 * k + 3]);
      if (d >= 0.0 || rng.uniform() < std::exp(d))
        for (size_t i = 0; i < stride; ++i) std::swap(hot[i], cold[i]);
    }
  }
  for (int t = 0; t < k; ++t) m[t] = sums[t] / settings.sweeps;
}

}  // namespace meta
