// Brent's root finder: the classical algorithm (inverse quadratic interpolation or secant
// steps, bisection where they would not shrink the bracket enough), shared by the beta fits
// of the gene-level pass and corvane-meta's likelihood profile.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

// The root of f on [a, b], f(a) = fa and f(b) = fb of opposite signs (or one of them 0);
// tol(b) is the tolerance at the current estimate b. At most 200 steps; NaN when f is NaN
// at a step.
template <typename F, typename Tolerance>
double brent_root(F f, Tolerance tol_at, double a, double b, double fa, double fb) {
  double c = a, fc = fa, d = b - a, e = d;
  for (int it = 0; it < 200; ++it) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol = tol_at(b);
    const double m = 0.5 * (c - b);
    if (std::fabs(m) <= tol || fb == 0.0) return b;
    if (std::fabs(e) >= tol && std::fabs(fa) > std::fabs(fb)) {
      double p, q;
      const double s = fb / fa;
      if (a == c) {
        p = 2.0 * m * s;
        q = 1.0 - s;
      } else {
        const double qa = fa / fc, r = fb / fc;
        p = s * (2.0 * m * qa * (qa - r) - (b - a) * (r - 1.0));
        q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (p > 0.0)
        q = -q;
      else
        p = -p;
      if (2.0 * p < std::min(3.0 * m * q - std::fabs(tol * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = e = m;
      }
    } else {
      d = e = m;
    }
    a = b;
    fa = fb;
    b += std::fabs(d) > tol ? d : (m > 0.0 ? tol : -tol);
    fb = f(b);
    if (std::isnan(fb)) return std::numeric_limits<double>::quiet_NaN();
  }
  return b;
}
