/*
 * Computes chi-square upper tails, the scaled complementary error function beneath them, z - log(1
 * + z) and Gauss-Legendre rules, and holds the Kronrod tables. chisq_log_upper takes exp(-x / 2)
 * out of a finite sum and adds it back as a logarithm; the half-integer remainder comes from erfcx
 * and, for large arguments, the scale from log_gamma_half. chisq_upper exponentiates that result
 * except at df 1 and 2, which have closed forms. No function keeps state between calls.
 */
#include "tails.h"

#include <math.h>

#include <algorithm>
#include <cmath>

namespace meta {

const double Kronrod15::x[8] = {0.0,
                                0.207784955007898467600689403773245,
                                0.405845151377397166906606412076961,
                                0.586087235467691130294144845693013,
                                0.741531185599394439863864773280788,
                                0.864864423359769072789712788640926,
                                0.949107912342758524526189684047851,
                                0.991455371120812639206854697526329};
// Counting entry 0 once and the others twice gives 2, the length of [-1, 1], for wk and for wg
// alike.
const double Kronrod15::wk[8] = {0.209482141084727828012999174891714,
                                 0.204432940075298892414161999234649,
                                 0.190350578064785409913256402421014,
                                 0.169004726639267902826583426598550,
                                 0.140653259715525918745189590510238,
                                 0.104790010322250183839876322541518,
                                 0.063092092629978553290700663189204,
                                 0.022935322010529224963732008058970};
const double Kronrod15::wg[4] = {0.417959183673469387755102040816327,
                                 0.381830050505118944950369775488975,
                                 0.279705391489276667901467771423780,
                                 0.129484966168869693270611432679082};

double erfcx(double x) {
  // Below 25 both factors stay in range: exp(625) is about 3e271 and erfc(25) about 8e-274.
  if (x < 25.0) {
    // exp(x^2) with x^2 split into its rounded value and the rounding error.
    const double h = x * x;
    // Without l, the rounding error of x * x (up to 6e-14 near x = 25) would pass straight into
    // the relative error of the result.
    const double l = std::fma(x, x, -h);
    return std::exp(h) * (1.0 + l) * std::erfc(x);
  }
  // Asymptotic series; at x >= 25 its ninth term is below 1e-19 of the first.
  const double r = 1.0 / (2.0 * x * x);
  double term = 1.0, sum = 1.0;
  for (int n = 1; n <= 8; ++n) {
    term *= -(2.0 * n - 1.0) * r;
    sum += term;
  }
  return sum / (x * std::sqrt(M_PI));
}

double log_gamma_half(int n) {
  // lgamma_r returns the sign through a local, where lgamma writes a global, so threads can call
  // this at once.
  int sign = 0;
  return lgamma_r(0.5 * n, &sign);
}

double chisq_log_upper(int df, double x) {
  if (!(x > 0.0)) return std::isnan(x) ? x : 0.0;
  // An infinite x would otherwise reach the cast of floor(y - h) to int, which is undefined.
  if (std::isinf(x)) return -INFINITY;
  const double y = 0.5 * x;
  const bool odd = (df % 2) == 1;
  // df = 5 gives n = 2 and h = 0.5: the sum is erfcx(sqrt y) + t_0 + t_1, with t_1 = t_0 y / 1.5.
  const int n = df / 2;  // terms of the finite sum
  // P = exp(-y) [erfcx(sqrt y) (odd df only) + sum_{j<n} t_j], t_j = y^(j + h) / Gamma(j + h + 1),
  // h = 1/2 for odd df, 0 for even df.
  const double h = odd ? 0.5 : 0.0;
  // The sum cannot exceed exp(y), so y < 500 keeps it below about 1.4e217.
  if (y < 500.0 && n < 150) {
    double sum = odd ? erfcx(std::sqrt(y)) : 0.0;
    double t = odd ? std::sqrt(y) / (0.5 * std::sqrt(M_PI)) : 1.0;  // t_0
    for (int j = 0; j < n; ++j) {
      sum += t;
      t *= y / (j + 1 + h);
    }
    return -y + std::log(sum);
  }
  // Terms relative to the largest, t_m, so that nothing overflows.
  const int m = std::clamp(static_cast<int>(std::floor(y - h)), 0, std::max(0, n - 1));
  // t_j / t_(j-1) = y / (j + h), so the terms peak near j = y - h: for even df, y = 600 gives m =
  // 600 at n = 1000 but 499 at n = 500.
  double rel = 0.0;
  if (n > 0) {
    double t = 1.0;
    for (int j = m; j < n; ++j) {
      rel += t;
      t *= y / (j + 1 + h);
    }
    // Restart from t_m and go down; the upward loop has already added t_m itself.
    t = 1.0;
    for (int j = m; j > 0; --j) {
      t *= (j + h) / y;
      rel += t;
    }
  }
  const double log_tm = (m + h) * std::log(y) - log_gamma_half(2 * m + (odd ? 3 : 2));
  // Dividing by t_m puts this term on the scale of the others; for df = 1 it is all of rel.
  if (odd) rel += erfcx(std::sqrt(y)) * std::exp(-log_tm);
  return -y + log_tm + std::log(rel);
}

double chisq_upper(int df, double x) {
  if (!(x > 0.0)) return std::isnan(x) ? x : 1.0;
  if (df == 1) return std::erfc(std::sqrt(0.5 * x));
  if (df == 2) return std::exp(-0.5 * x);
  return std::exp(chisq_log_upper(df, x));
}

double z_minus_log1p(double z) {
  if (std::fabs(z) < 0.5) {
    // log1p(z) = 2 atanh(u) with u = z / (2 + z), and z - 2u = 2u^2 / (1 - u).
    const double u = z / (2.0 + z);
    const double u2 = u * u;
    double power = u2, series = 0.0;
    for (int j = 3; j < 80; j += 2) {
      const double term = power / j;
      series += term;
      if (std::fabs(term) < 1e-17 * std::fabs(series)) break;
      power *= u2;
    }
    // For z = 0.1, u = 0.047619: 0.0047619 - 0.0000721 = 0.0046898.
    return 2.0 * u2 / (1.0 - u) - 2.0 * u * series;
  }
  return z - std::log1p(z);
}

void gauss_legendre01(int n, std::vector<double>& nodes, std::vector<double>& weights) {
  nodes.assign(n, 0.0);
  weights.assign(n, 0.0);
  // The roots are symmetric about 0, so Newton's method runs on half of them and each result fills
  // two places.
  for (int i = 0; i < (n + 1) / 2; ++i) {
    double x = std::cos(M_PI * (i + 0.75) / (n + 0.5));
    double dp = 0.0;
    for (int iter = 0; iter < 100; ++iter) {
      double p0 = 1.0, p1 = x;
      for (int j = 2; j <= n; ++j) {
        const double p2 = ((2.0 * j - 1.0) * x * p1 - (j - 1.0) * p0) / j;
        p0 = p1;
        p1 = p2;
      }
      if (n == 1) p0 = 1.0, p1 = x;
      // p1 holds P_n(x) and p0 holds P_(n-1)(x), which together give the derivative.
      dp = n * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16) break;
    }
    // Recompute the derivative at the converged node for the weight.
    double p0 = 1.0, p1 = x;
    for (int j = 2; j <= n; ++j) {
      const double p2 = ((2.0 * j - 1.0) * x * p1 - (j - 1.0) * p0) / j;
      p0 = p1;
      p1 = p2;
    }
    dp = n == 1 ? 1.0 : n * (x * p1 - p0) / (x * x - 1.0);
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    // x runs from near +1 down; map [-1, 1] to [0, 1].
    nodes[i] = 0.5 * (1.0 - x);
    // For odd n the last i is its own mirror, so both lines write the middle node.
    nodes[n - 1 - i] = 0.5 * (1.0 + x);
    weights[i] = weights[n - 1 - i] = 0.5 * w;
  }
}

}  // namespace meta
