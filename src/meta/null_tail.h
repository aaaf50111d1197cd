// The null distribution of the likelihood-ratio statistic of the random-effects test when
// the k estimates are independent with equal variances: S = X1 + g(X), X1 ~ chi2_1 and
// X ~ chi2_{k-1} independent, g(x) = x - k - k log(x / k) for x > k and 0 otherwise.
#pragma once

namespace meta {

// P(S > s): from a table of the quadrature per k (built once per k on first use, safe to
// call from any thread), by the quadrature itself beyond the table. 1 for s <= 0; k = 1 is
// the chi2_1 tail.
double lrt_null_tail(int k, double s);

// log P(S > s) + s / 2, by adaptive quadrature (the reference the tables are built from).
double lrt_null_scaled_log_tail(int k, double s);

}  // namespace meta
