// Globally adaptive Gauss-Kronrod (7/15) quadrature of a vector of integrals over one
// variable: the interval whose error estimate is largest is halved until every component
// meets its tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "tails.h"

namespace meta {

struct AdaptiveWork {
  struct Piece {
    double a, b;
    int at;  // offset of its estimates in values / errors
  };
  std::vector<Piece> pieces;
  std::vector<double> values, errors, fx, total, total_err;
};

// f(x, out) writes the m integrands at x. Integrates over [points[0], points[n - 1]],
// starting from the pieces between consecutive points. Returns the integrals in
// result[0..m-1]; the tolerance is met when |error_c| <= rel_tol |I_c| + abs_tol[c] for
// every c, or after max_pieces intervals. Returns false when the limit was reached first.
template <typename F>
bool integrate_adaptive(F&& f, int m, const double* points, int n, double rel_tol,
                        const double* abs_tol, int max_pieces, double* result, AdaptiveWork& w) {
  w.pieces.clear();
  w.values.clear();
  w.errors.clear();
  w.fx.resize(static_cast<size_t>(m));
  w.total.assign(static_cast<size_t>(m), 0.0);
  w.total_err.assign(static_cast<size_t>(m), 0.0);
  std::vector<double> gauss(static_cast<size_t>(m));

  auto estimate = [&](double lo, double hi) {
    const int at = static_cast<int>(w.values.size());
    w.values.resize(w.values.size() + m, 0.0);
    w.errors.resize(w.errors.size() + m, 0.0);
    const double c = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
    std::fill(gauss.begin(), gauss.end(), 0.0);
    for (int i = 0; i < 8; ++i) {
      for (int sign = (i == 0 ? 1 : -1); sign <= 1; sign += 2) {
        f(c + sign * h * Kronrod15::x[i], w.fx.data());
        for (int j = 0; j < m; ++j) {
          w.values[at + j] += Kronrod15::wk[i] * w.fx[j];
          if (i % 2 == 0) gauss[j] += Kronrod15::wg[i / 2] * w.fx[j];
        }
      }
    }
    for (int j = 0; j < m; ++j) {
      w.values[at + j] *= h;
      w.errors[at + j] = std::fabs(w.values[at + j] - h * gauss[j]);
    }
    w.pieces.push_back({lo, hi, at});
  };

  for (int i = 0; i + 1 < n; ++i)
    if (points[i + 1] > points[i]) estimate(points[i], points[i + 1]);
  for (;;) {
    std::fill(w.total.begin(), w.total.end(), 0.0);
    std::fill(w.total_err.begin(), w.total_err.end(), 0.0);
    for (const auto& p : w.pieces)
      for (int j = 0; j < m; ++j) {
        w.total[j] += w.values[p.at + j];
        w.total_err[j] += w.errors[p.at + j];
      }
    // The component furthest from its tolerance decides which piece is halved.
    int worst = -1;
    double worst_ratio = 1.0;
    for (int j = 0; j < m; ++j) {
      const double tol = rel_tol * std::fabs(w.total[j]) + abs_tol[j];
      const double ratio = tol > 0.0 ? w.total_err[j] / tol : (w.total_err[j] > 0.0 ? INFINITY : 0.0);
      if (ratio > worst_ratio) {
        worst_ratio = ratio;
        worst = j;
      }
    }
    if (worst < 0 || static_cast<int>(w.pieces.size()) >= max_pieces) {
      for (int j = 0; j < m; ++j) result[j] = w.total[j];
      return worst < 0;
    }
    size_t split = 0;
    for (size_t i = 1; i < w.pieces.size(); ++i)
      if (w.errors[w.pieces[i].at + worst] > w.errors[w.pieces[split].at + worst]) split = i;
    const auto p = w.pieces[split];
    // The halves' estimates are appended; the old piece is dropped (its slot in the value
    // arrays stays unused).
    w.pieces.erase(w.pieces.begin() + static_cast<long>(split));
    const double mid = 0.5 * (p.a + p.b);
    estimate(p.a, mid);
    estimate(mid, p.b);
  }
}

}  // namespace meta
