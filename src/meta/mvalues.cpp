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
#include "tails.h"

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

int mvalue_work_size(int k) { return 3 * k + 2; }

template <int K>
void mvalues_exact_k(int k_, const double* sinv, const double* y, double prior_sigma, double* m,
                     double* work) {
  const int k = K > 0 ? K : k_;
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
  // With the count fixed, the configurations' E and prior (1 + s^2 a)^(-1/2) are computed
  // first, side by side (their divisions and square roots overlap), then summed in order.
  constexpr int kBatch = K > 0 && K <= 9 ? (1 << K) : 1;
  double e_of[kBatch], base_of[kBatch];
  std::uint32_t mask_of[kBatch];
  double top = 0.0, total = prior[0];
  auto add = [&](double e, double base, std::uint32_t mask) {
    if (e > top) {
      const double f = std::exp(top - e);
      total *= f;
      for (int t = 0; t < k; ++t) sums[t] *= f;
      top = e;
    }
    // exp(0) is 1 exactly: the configuration that set top needs no call.
    const double w = base * (e == top ? 1.0 : std::exp(e - top));
    total += w;
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) sums[__builtin_ctz(rest)] += w;
  };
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
    const double base = prior[n] / std::sqrt(h);
    if (kBatch > 1) {
      e_of[i] = e;
      base_of[i] = base;
      mask_of[i] = mask;
    } else {
      add(e, base, mask);
    }
  }
  if (kBatch > 1)
    for (std::uint32_t i = 1; i < count; ++i) add(e_of[i], base_of[i], mask_of[i]);
  for (int t = 0; t < k; ++t) m[t] = sums[t] / total;
}

template void mvalues_exact_k<2>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<3>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<4>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<5>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<6>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<7>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<8>(int, const double*, const double*, double, double*, double*);
template void mvalues_exact_k<9>(int, const double*, const double*, double, double*, double*);

void mvalues_exact(int k, const double* sinv, const double* y, double prior_sigma, double* m,
                   double* work) {
  mvalues_exact_k<0>(k, sinv, y, prior_sigma, m, work);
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

namespace {

// The configurations met so far (bit masks of at most 63 tissues), an open-addressing set
// of mask + 1 (0 marks an empty slot).
struct Visited {
  std::vector<std::uint64_t>& keys;
  size_t used = 0;
  static std::uint64_t key(std::uint64_t mask) { return mask + 1; }
  static size_t hash(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  void reset() {
    keys.assign(1024, 0);
    used = 0;
  }
  // true when the mask was not in the set (it is now).
  bool insert(std::uint64_t mask) {
    if (2 * (used + 1) > keys.size()) grow();
    const std::uint64_t kk = key(mask);
    const size_t wrap = keys.size() - 1;
    for (size_t i = hash(kk) & wrap;; i = (i + 1) & wrap) {
      if (keys[i] == kk) return false;
      if (keys[i] == 0) {
        keys[i] = kk;
        ++used;
        return true;
      }
    }
  }
  bool contains(std::uint64_t mask) const {
    const std::uint64_t kk = key(mask);
    const size_t wrap = keys.size() - 1;
    for (size_t i = hash(kk) & wrap;; i = (i + 1) & wrap) {
      if (keys[i] == kk) return true;
      if (keys[i] == 0) return false;
    }
  }
  void grow() {
    std::vector<std::uint64_t> old;
    old.swap(keys);
    keys.assign(old.size() * 2, 0);
    used = 0;
    for (std::uint64_t kk : old)
      if (kk != 0) insert(kk - 1);
  }
};

// A configuration held by a chain: its log Bayes factor lbf = e - log(h) / 2, h = 1 + s^2 a
// and e = s^2 b^2 / (2h).
struct ChainState {
  std::uint64_t mask = 0;
  int n = 0;
  double a = 0.0, b = 0.0, e = 0.0, lbf = 0.0;
  double* v = nullptr;  // Sigma^-1 c
};

}  // namespace

// A Markov chain over configurations (ChainSettings): single-site Gibbs updates, with
// parallel tempering. Every configuration whose weight the chains compute (the current
// one and the one with a tissue flipped, at every update of every chain) enters a sum of
// exact weights, and m_t is the share of that sum in the configurations holding t. The
// chains' task is to find the configurations that carry the posterior mass; once they
// have, the estimate is exact, and it converges to the exact value as they run on.
void mvalues_chain(int k, const double* sinv, const double* y, const double* beta_sign,
                   double prior_sigma, const ChainSettings& settings, std::uint64_t seed, double* m,
                   Scratch& scratch) {
  const double s2 = prior_sigma * prior_sigma;
  const int chains = std::max(1, settings.temperatures);
  std::vector<double>& buffer = scratch.chain_work;
  buffer.assign(static_cast<size_t>(k + 1) + static_cast<size_t>(k) * (chains + 1), 0.0);
  double* lp = buffer.data();          // log prior by |c|
  double* sums = lp + k + 1;           // weight of the visited configurations holding t
  double* vs = sums + k;               // chains x k: Sigma^-1 c of each chain
  log_prior(k, lp);

  Visited visited{scratch.visited};
  visited.reset();
  double top = -INFINITY, total = 0.0;
  bool frozen = false;  // the second half of the sampling sweeps adds no configuration
  // Adds a configuration met for the first time to the sums. One whose weight is below
  // e^-40 of the largest so far can add nothing (nor can it later: the largest only grows),
  // and is not kept.
  auto count = [&](std::uint64_t mask, int n, double lbf) {
    const double lw = lp[n] + lbf;
    if (frozen || lw < top - 40.0 || !visited.insert(mask)) return;
    if (lw > top) {
      const double f = std::exp(top - lw);
      total *= f;
      for (int t = 0; t < k; ++t) sums[t] *= f;
      top = lw;
    }
    const double w = std::exp(lw - top);
    total += w;
    for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) sums[__builtin_ctzll(rest)] += w;
  };
  auto set_state = [&](ChainState& st, std::uint64_t mask) {
    st.mask = mask;
    st.n = __builtin_popcountll(mask);
    st.b = 0.0;
    for (int t = 0; t < k; ++t) st.v[t] = 0.0;
    for (int j = 0; j < k; ++j) {
      if (!(mask >> j & 1)) continue;
      st.b += y[j];
      for (int t = 0; t < k; ++t) st.v[t] += sinv[t + static_cast<size_t>(j) * k];
    }
    st.a = 0.0;
    for (int t = 0; t < k; ++t)
      if (mask >> t & 1) st.a += st.v[t];
    const double h = 1.0 + s2 * st.a;
    st.e = 0.5 * s2 * st.b * st.b / h;
    st.lbf = st.e - 0.5 * std::log(h);
    count(st.mask, st.n, st.lbf);
  };
  // The configuration with tissue t flipped.
  struct Flip {
    double a, b, e, lbf;
    int n;
  };
  auto flipped = [&](const ChainState& st, int t) {
    const double stt = sinv[t + static_cast<size_t>(t) * k];
    Flip f;
    if (st.mask >> t & 1) {
      f.a = st.a - 2.0 * st.v[t] + stt;
      f.b = st.b - y[t];
      f.n = st.n - 1;
    } else {
      f.a = st.a + 2.0 * st.v[t] + stt;
      f.b = st.b + y[t];
      f.n = st.n + 1;
    }
    if (f.n == 0) f.a = f.b = 0.0;
    const double h = 1.0 + s2 * f.a;
    f.e = 0.5 * s2 * f.b * f.b / h;
    f.lbf = f.e - 0.5 * std::log(h);
    count(st.mask ^ (std::uint64_t{1} << t), f.n, f.lbf);
    return f;
  };
  auto apply = [&](ChainState& st, int t, const Flip& f) {
    const double sign = (st.mask >> t & 1) ? -1.0 : 1.0;
    const double* col = sinv + static_cast<size_t>(t) * k;
    for (int r = 0; r < k; ++r) st.v[r] += sign * col[r];
    st.mask ^= std::uint64_t{1} << t;
    st.n = f.n;
    st.a = f.a;
    st.b = f.b;
    st.e = f.e;
    st.lbf = f.lbf;
  };
  auto log_weight = [&](const ChainState& st) { return lp[st.n] + st.lbf; };

  std::vector<ChainState> state(static_cast<size_t>(chains));
  for (int c = 0; c < chains; ++c) state[static_cast<size_t>(c)].v = vs + static_cast<size_t>(c) * k;

  // Starts: the end points of coordinate ascent from no tissue, every tissue, the tissues
  // of either sign of beta and of Sigma^-1 beta, and each tissue alone (separated modes,
  // such as effects of opposite signs, are found this way rather than by the chains). The
  // chains start at the best end points, the coldest at the best.
  std::vector<std::pair<double, std::uint64_t>> ends;
  const std::uint64_t all = (std::uint64_t{1} << k) - 1;
  std::uint64_t pos_beta = 0, pos_y = 0;
  for (int t = 0; t < k; ++t) {
    if (beta_sign[t] > 0.0) pos_beta |= std::uint64_t{1} << t;
    if (y[t] > 0.0) pos_y |= std::uint64_t{1} << t;
  }
  std::vector<std::uint64_t> starts = {0, all, pos_beta, all ^ pos_beta, pos_y, all ^ pos_y};
  for (int t = 0; t < k; ++t) starts.push_back(std::uint64_t{1} << t);
  ChainState& trial = state[0];
  for (std::uint64_t from : starts) {
    set_state(trial, from);
    double current = log_weight(trial);
    for (int pass = 0; pass < 4 * k + 4; ++pass) {
      bool changed = false;
      for (int t = 0; t < k; ++t) {
        const Flip f = flipped(trial, t);
        const double w = lp[f.n] + f.lbf;
        if (w > current) {
          apply(trial, t, f);
          current = w;
          changed = true;
        }
      }
      if (!changed) break;
    }
    ends.push_back({current, trial.mask});
  }
  std::sort(ends.begin(), ends.end(), [](const auto& x, const auto& z) {
    return x.first > z.first || (x.first == z.first && x.second < z.second);
  });
  ends.erase(std::unique(ends.begin(), ends.end(),
                         [](const auto& x, const auto& z) { return x.second == z.second; }),
             ends.end());
  for (int c = 0; c < chains; ++c)
    set_state(state[static_cast<size_t>(c)], ends[static_cast<size_t>(c) % ends.size()].second);

  // A flip is taken with probability 1 / (1 + r), r = w(current) / w(flipped) with the
  // Bayes factors at the chain's power 2^-c. Beyond e^40 either way the outcome is certain.
  //
  // The configurations met until the middle of the sampling sweeps form the set V, whose
  // share of the posterior the cold chain's states in the second half estimate: m_t =
  // P(V) m_t(V) + (1 - P(V)) m_t(outside V), m_t(V) exact from V's weights, the second by
  // the frequency of t in the cold chain's states outside V. Where V holds the posterior
  // mass (few modes, however far apart) the estimate is exact; where the mass is spread
  // over many configurations the chain's frequencies make up for what V lacks.
  Rng rng(seed);
  const int freeze_at = settings.burn_in + settings.sweeps / 2;
  const int total_sweeps = settings.burn_in + settings.sweeps;
  long long inside = 0, outside = 0;
  std::vector<long long> outside_t(static_cast<size_t>(k), 0);
  for (int sweep = 0; sweep < total_sweeps; ++sweep) {
    if (sweep == freeze_at) frozen = true;
    for (int c = 0; c < chains; ++c) {
      ChainState& st = state[static_cast<size_t>(c)];
      const double power = std::ldexp(1.0, -c);
      for (int t = 0; t < k; ++t) {
        const Flip f = flipped(st, t);
        const double diff = (lp[st.n] - lp[f.n]) + power * (st.lbf - f.lbf);  // log r
        const bool take = diff < -40.0 || (diff <= 40.0 && rng.uniform() * (1.0 + std::exp(diff)) < 1.0);
        if (take) apply(st, t, f);
        if (frozen && c == 0) {
          if (visited.contains(st.mask)) {
            ++inside;
          } else {
            ++outside;
            for (std::uint64_t rest = st.mask; rest != 0; rest &= rest - 1)
              ++outside_t[static_cast<size_t>(__builtin_ctzll(rest))];
          }
        }
      }
    }
    for (int c = 0; c + 1 < chains; ++c) {
      ChainState& cold = state[static_cast<size_t>(c)];
      ChainState& hot = state[static_cast<size_t>(c + 1)];
      const double d = (std::ldexp(1.0, -c) - std::ldexp(1.0, -(c + 1))) * (hot.lbf - cold.lbf);
      if (d >= 0.0 || rng.uniform() < std::exp(d)) std::swap(hot, cold);
    }
  }
  const double share = inside + outside > 0 ? static_cast<double>(inside) / (inside + outside) : 1.0;
  for (int t = 0; t < k; ++t) {
    m[t] = share * sums[t] / total;
    if (outside > 0) m[t] += (1.0 - share) * static_cast<double>(outside_t[static_cast<size_t>(t)]) / outside;
  }
}

}  // namespace meta
