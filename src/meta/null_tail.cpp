// P(S > s) = P(X <= k) P(chi2_1 > s) + int_k^inf P(chi2_1 > s - g(x)) f_{k-1}(x) dx.
//
// Write x_s for the root x > k of g(x) = s. Where g(x) >= s the chi2_1 tail is 1, so the
// integral splits into P(chi2_{k-1} > x_s) and the integral over (k, x_s). Every term is
// computed scaled by exp(s / 2), which removes the underflow of the far tail:
//  - P(chi2_1 > y) exp(y / 2) = erfcx(sqrt(y / 2));
//  - f_{k-1}(x) exp(g(x) / 2) = C_k x^(-3/2), C_k = k^(k/2) e^(-k/2) / (2^((k-1)/2) Gamma((k-1)/2)),
//    since the exponentials of the density and of g cancel;
// so that
//   P(S > s) exp(s / 2) = P(X <= k) erfcx(sqrt(s / 2)) + P(chi2_{k-1} > x_s) exp(s / 2)
//                         + C_k int_k^{x_s} erfcx(sqrt((s - g(x)) / 2)) x^(-3/2) dx.
// The last integrand has a square-root singularity at x_s; with x = x_s - v^2 it is smooth
// in v on [0, sqrt(x_s - k)].
#include "null_tail.h"

#include <array>
#include <memory>
#include <cmath>
#include <mutex>
#include <vector>

#include "adaptive.h"
#include "tails.h"

namespace meta {

namespace {

// The root of z - log(1 + z) = c (c > 0), z > 0. Newton's iteration from above converges
// monotonically, the function being convex and increasing; sqrt(2c) + c is above the root.
double solve_z(double c) {
  double z = std::sqrt(2.0 * c) + c;
  for (int iter = 0; iter < 200; ++iter) {
    const double phi = z_minus_log1p(z) - c;
    const double step = phi * (1.0 + z) / z;
    z -= step;
    if (std::fabs(step) <= 1e-16 * z) break;
  }
  return z;
}

double log_sum3(double a, double b, double c) {
  const double m = std::fmax(a, std::fmax(b, c));
  if (std::isinf(m)) return m;
  return m + std::log(std::exp(a - m) + std::exp(b - m) + std::exp(c - m));
}

// Table of log P(S > u^2) + u^2 / 2 in u = sqrt(s) on [0, kTableEnd]: Chebyshev series of
// degree kDegree on kPieces equal pieces, each built on first use (most pairs of a run
// need the first few). The function is smooth in u (in s it has a square-root term at 0).
constexpr double kTableEnd = 40.0;
constexpr int kPieces = 80;
constexpr double kWidth = kTableEnd / kPieces;
constexpr int kDegree = 10;
constexpr int kCoefficients = kDegree + 1;
constexpr int kMaxTableK = 256;

struct Table {
  int k = 0;
  std::array<std::once_flag, kPieces> once;
  std::array<std::array<double, kCoefficients>, kPieces> c;
};

void build_piece(const Table& t, int p, std::array<double, kCoefficients>& c) {
  const int n = kCoefficients;
  std::array<double, kCoefficients> f{};
  const double mid = (p + 0.5) * kWidth, half = 0.5 * kWidth;
  for (int i = 0; i < n; ++i) {
    const double u = mid + half * std::cos(M_PI * (i + 0.5) / n);
    f[i] = lrt_null_scaled_log_tail(t.k, u * u);
  }
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += f[i] * std::cos(M_PI * j * (i + 0.5) / n);
    c[j] = (j == 0 ? 1.0 : 2.0) * sum / n;
  }
}

double table_value(int k, double u) {
  static std::array<std::once_flag, kMaxTableK + 1> once;
  static std::array<std::unique_ptr<Table>, kMaxTableK + 1> tables;
  const size_t at = static_cast<size_t>(k);
  std::call_once(once[at], [&] {
    tables[at] = std::make_unique<Table>();
    tables[at]->k = k;
  });
  Table& t = *tables[at];
  int p = static_cast<int>(u / kWidth);
  if (p >= kPieces) p = kPieces - 1;
  std::call_once(t.once[static_cast<size_t>(p)], [&] { build_piece(t, p, t.c[static_cast<size_t>(p)]); });
  const double x = (u - (p + 0.5) * kWidth) / (0.5 * kWidth);
  const double* c = t.c[static_cast<size_t>(p)].data();
  double b1 = 0.0, b2 = 0.0;
  for (int j = kDegree; j >= 1; --j) {
    const double b0 = 2.0 * x * b1 - b2 + c[j];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + c[0];
}

}  // namespace

double lrt_null_scaled_log_tail(int k, double s) {
  if (!(s > 0.0)) return 0.5 * s;
  const double root = std::sqrt(0.5 * s);
  if (k <= 1) return std::log(erfcx(root));
  const double z = solve_z(s / k);
  const double xs = k * (1.0 + z);
  // s - g(x_s), the rounding left by the root.
  const double residual = s - k * z_minus_log1p(z);

  const double below = -std::expm1(chisq_log_upper(k - 1, k));  // P(chi2_{k-1} <= k)
  const double log_atom = std::log(below * erfcx(root));
  const double log_beyond = chisq_log_upper(k - 1, xs) + 0.5 * s;

  const double log_ck = 0.5 * k * std::log(static_cast<double>(k)) - 0.5 * k -
                        0.5 * (k - 1) * M_LN2 - log_gamma_half(k - 1);
  auto integrand = [&](double v, double* out) {
    const double v2 = v * v;
    const double x = xs - v2;
    double y = residual + v2 + k * std::log1p(-v2 / xs);
    if (y < 0.0) y = 0.0;
    out[0] = erfcx(std::sqrt(0.5 * y)) * 2.0 * v / (x * std::sqrt(x));
  };
  AdaptiveWork work;
  double integral = 0.0;
  const double zero = 0.0;
  const double ends[2] = {0.0, std::sqrt(k * z)};
  integrate_adaptive(integrand, 1, ends, 2, 1e-13, &zero, 400, &integral, work);
  const double log_between = log_ck + std::log(integral);
  return log_sum3(log_atom, log_between, log_beyond);
}

double lrt_null_tail(int k, double s) {
  if (std::isnan(s)) return s;
  if (!(s > 0.0)) return 1.0;
  if (k <= 1) return std::erfc(std::sqrt(0.5 * s));
  const double u = std::sqrt(s);
  const double scaled = (u < kTableEnd && k <= kMaxTableK) ? table_value(k, u)
                                                           : lrt_null_scaled_log_tail(k, s);
  return std::exp(scaled - 0.5 * s);
}

}  // namespace meta
