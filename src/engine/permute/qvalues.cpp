// Storey's q-values with π₀ by the closed form of the bootstrap choice of λ, in the order of
// operations R's qvalue package uses (its defaults, pfdr off).
#include <algorithm>
#include <cmath>
#include <limits>

#include "permute.h"
#include "constants.h"

namespace {

constexpr int LAMBDAS = 19;

// R's seq(0.05, 0.95, 0.05): from + i * by, the last one held to `to`.
double lambda_at(int i) { return std::min(0.05 + i * 0.05, 0.95); }

// R's quantile type 7 of sorted x (count >= 1) at probability prob.
double quantile7(int count, const double* sorted, double prob) {
  const double index = 1.0 + (count - 1) * prob;
  const int lo = static_cast<int>(std::floor(index)), hi = static_cast<int>(std::ceil(index));
  const double at_lo = sorted[lo - 1];
  if (!(index > lo) || sorted[hi - 1] == at_lo) return at_lo;
  const double h = index - lo;
  return (1.0 - h) * at_lo + h * sorted[hi - 1];
}

}  // namespace

double pi0_bootstrap(int m, const double* p, double* sorted) {
  if (m < 1) return NaN;
  std::copy_n(p, m, sorted);
  std::sort(sorted, sorted + m);
  const double largest = sorted[m - 1];
  double lambda[LAMBDAS], pi0[LAMBDAS], W[LAMBDAS], pi0_sorted[LAMBDAS];
  int count = 0;
  while (count < LAMBDAS && lambda_at(count) <= largest) {
    const double l = lambda_at(count);
    lambda[count] = l;
    W[count] = static_cast<double>(sorted + m - std::lower_bound(sorted, sorted + m, l));
    pi0[count] = W[count] / (m * (1.0 - l));
    ++count;
  }
  if (count == 0) return 1.0;
  std::copy_n(pi0, count, pi0_sorted);
  std::sort(pi0_sorted, pi0_sorted + count);
  const double q10 = quantile7(count, pi0_sorted, 0.1);
  const double mm = static_cast<double>(m) * m;
  double mse[LAMBDAS];
  double least = std::numeric_limits<double>::infinity();
  for (int i = 0; i < count; ++i) {
    const double one_minus = 1.0 - lambda[i];
    mse[i] = (W[i] / (mm * (one_minus * one_minus))) * (1.0 - W[i] / m) +
             (pi0[i] - q10) * (pi0[i] - q10);
    least = std::min(least, mse[i]);
  }
  double chosen = std::numeric_limits<double>::infinity();
  for (int i = 0; i < count; ++i)
    if (mse[i] == least) chosen = std::min(chosen, pi0[i]);
  return std::min(chosen, 1.0);
}

void qvalues(int count, const double* p, double pi0, double* q, double* pi0_used, int* order,
             double* scratch) {
  int m = 0;
  for (int i = 0; i < count; ++i) {
    q[i] = NaN;
    if (std::isfinite(p[i])) {
      order[m] = i;
      scratch[m] = p[i];
      ++m;
    }
  }
  if (m == 0) {
    *pi0_used = NaN;
    return;
  }
  if (std::isnan(pi0)) pi0 = pi0_bootstrap(m, scratch, scratch + m);
  *pi0_used = pi0;
  // Ascending p (ties in any order give the same q; by index, so the order is fixed).
  std::sort(order, order + m, [&](int a, int b) { return p[a] < p[b] || (p[a] == p[b] && a < b); });
  double running = std::numeric_limits<double>::infinity();
  for (int rank = m; rank >= 1; --rank) {
    const int i = order[rank - 1];
    running = std::min(running, p[i] * m / rank);
    q[i] = pi0 * std::min(1.0, running);
  }
}
