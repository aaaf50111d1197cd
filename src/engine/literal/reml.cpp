// REML spectral decomposition of the projected sharing matrix and the variance-ratio search.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "blas_lapack.h"
#include "diagnostics.h"
#include "literal.h"
#include "constants.h"

namespace {

// Provides the two decompositions behind the mixed model and the search for its variance ratio.
// eigen_L_wo_Z decomposes K itself, for whitening; eigen_R_wo_Z decomposes K projected off the
// design, which leaves N - S eigenpairs. REMLE_grid_wo_Z rotates y into those eigenvectors, after
// which the likelihood and its derivative are plain sums over m = N - S terms. It scans the
// derivative on a grid of log delta and refines the sign changes by bisection.
constexpr double NEAR_ZERO = 1e-6;

int projected_decomposition(int N, int S, const double* K, const double* X, double* eigenvalues,
                            double* eigenvectors) {
  const size_t NN = static_cast<size_t>(N) * N;
  std::vector<double> G(static_cast<size_t>(S) * S);
  dgemm_("T", "N", &S, &S, &N, &ONE, X, &N, X, &N, &ZERO, G.data(), &S);
  // A collinear design has no projector; refuse it here so the SNP is skipped predictably
  // instead of depending on how an ill-conditioned inverse happens to round.
  if (gram_is_rank_deficient(S, G.data())) return DECOMPOSITION_FAILED;
  std::vector<double> H(static_cast<size_t>(S) * S);
  if (matrix_invert(S, G.data(), H.data()) != 0) return DECOMPOSITION_FAILED;

  std::vector<double> C(K, K + NN);
  // The added identity keeps the design's null space recognisable: columns of X map to eigenvalue
  // 0, while directions orthogonal to X gain 1. With a positive semi-definite K the kept
  // eigenvalues are thus at least 1, well away from the S zeros.
  for (int i = 0; i < N; ++i) C[i + static_cast<size_t>(i) * N] += 1.0;
  std::vector<double> B(static_cast<size_t>(N) * S);
  dgemm_("N", "N", &N, &S, &S, &ONE, X, &N, H.data(), &S, &ZERO, B.data(), &N);
  std::vector<double> P(NN, 0.0);
  for (int i = 0; i < N; ++i) P[i + static_cast<size_t>(i) * N] = 1.0;
  dgemm_("N", "T", &N, &N, &S, &MINUS_ONE, B.data(), &N, X, &N, &ONE, P.data(), &N);
  std::vector<double> Q(NN);
  dgemm_("N", "N", &N, &N, &N, &ONE, P.data(), &N, C.data(), &N, &ZERO, Q.data(), &N);
  std::vector<double> M(NN);
  dgemm_("N", "N", &N, &N, &N, &ONE, Q.data(), &N, P.data(), &N, &ZERO, M.data(), &N);
  // Frees three N x N buffers before the decomposition allocates its own.
  std::vector<double>().swap(C);
  std::vector<double>().swap(Q);
  std::vector<double>().swap(P);
  return decompose_projected(N, S, M.data(), eigenvalues, eigenvectors);
}

}  // namespace

int decompose_projected(int N, int S, const double* M, double* eigenvalues,
                        double* eigenvectors) {
  const size_t NN = static_cast<size_t>(N) * N;
  std::vector<double> V(NN);
  std::vector<double> mu(N);
  if (eigen_decomposition(N, M, V.data(), mu.data()) != 0) return DECOMPOSITION_FAILED;

  // S slots of the smallest eigenvalues, largest kept value first.
  std::vector<double> slot_value(S, LARGEST_DOUBLE);
  std::vector<int> slot_index(S, -1);
  bool failed = false;
  for (int i = 0; i < N; ++i) {
    if (mu[i] < -NEAR_ZERO) {
      engine_say(Channel::err, "FATAL ERROR : Eigenvalues of SKS is %lf\n", mu[i]);
      failed = true;
      break;
    }
    if (mu[i] < slot_value[0]) {
      // j counts the slots above mu[i]; the largest is dropped, the others move down and mu[i]
      // takes slot j - 1. With slots 5, 3, 1 and a value of 2, j is 2 and the slots become 3, 2,
      // 1.
      int j = 0;
      while (j < S && slot_value[j] > mu[i]) ++j;
      for (int s = 0; s + 1 < j; ++s) {
        slot_value[s] = slot_value[s + 1];
        slot_index[s] = slot_index[s + 1];
      }
      slot_value[j - 1] = mu[i];
      slot_index[j - 1] = i;
    }
  }
  if (!failed) {
    // The S smallest eigenvalues must be the zeros made by the projection. Otherwise the discarded
    // directions would not be the design's, and the call fails.
    for (int s = 0; s < S; ++s) {
      if (slot_value[s] > NEAR_ZERO || slot_value[s] < -NEAR_ZERO) {
        engine_say(Channel::err,
                     "FATAL ERROR : Minimum q eigenvalues of SKS is supposed to be close to "
                     "zero, but actually %lf\n",
                     slot_value[s]);
        failed = true;
      }
    }
  }
  if (!failed) {
    std::vector<char> selected(N, 0);
    for (int s = 0; s < S; ++s)
      if (slot_index[s] >= 0) selected[slot_index[s]] = 1;
    int k = 0;
    for (int i = 0; i < N; ++i) {
      if (selected[i]) continue;
      // The output arrays have room for N - S pairs, so this bound guards them against overrun.
      if (k >= N - S) {
        engine_say(Channel::err, "FATAL ERROR : k = %d > n-q = %d\n", k, N - S);
        failed = true;
        break;
      }
      // Takes off the identity that was added to K, so a kept 1.8 is returned as 0.8.
      eigenvalues[k] = mu[i] - 1.0;
      vector_copy(N, V.data() + static_cast<size_t>(i) * N,
                  eigenvectors + static_cast<size_t>(k) * N);
      ++k;
    }
  }
  return failed ? DECOMPOSITION_FAILED : 0;
}

int eigen_L_wo_Z(int N, const double* K, double* eigenvalues, double* eigenvectors) {
  int code;
  try {
    std::vector<double> C(K, K + static_cast<size_t>(N) * N);
    for (int i = 0; i < N; ++i) C[i + static_cast<size_t>(i) * N] += 1.0;
    code = eigen_decomposition(N, C.data(), eigenvectors, eigenvalues);
  } catch (const std::bad_alloc&) {
    engine_say(Channel::out, "malloc failed in eigen_decomposition\n");
    return 2;
  }
  for (int i = 0; i < N; ++i) eigenvalues[i] -= 1.0;
  return code;
}

int eigen_R_wo_Z(int N, int S, const double* K, const double* X, double* eigenvalues,
                 double* eigenvectors) {
  try {
    return projected_decomposition(N, S, K, X, eigenvalues, eigenvectors);
  } catch (const std::bad_alloc&) {
    // Running out of memory counts as a failed decomposition, so prepare_snp skips this SNP
    // instead of letting the exception escape.
    return DECOMPOSITION_FAILED;
  }
}

// The restricted log-likelihood with sigma_g already replaced by its best value for this delta, A
// / m, which leaves one unknown to search. Each lambda[k] + delta must be positive for the
// logarithms to exist.
double LL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta) {
  double delta = std::exp(log_delta);
  double A = 0.0, B = 0.0;
  for (int k = 0; k < m; ++k) {
    A += eta[k] * eta[k] / (lambda[k] + delta);
    B += std::log(lambda[k] + delta);
  }
  double md = static_cast<double>(m);
  return 0.5 * (md * ((std::log(md / 6.283185307179586) - 1.0) - std::log(A)) - B);
}

// The derivative is by delta, not by log delta; the two differ by the positive factor delta, so
// signs and roots agree. With lambda = (0, 3), eta = (2, 2) and delta = 1, A1 = 5, A2 = 4.25 and C
// = 1.25, giving 0.225: the likelihood still rises with delta.
double dLL_REML_wo_Z(int m, double log_delta, const double* lambda, const double* eta) {
  double delta = std::exp(log_delta);
  double A1 = 0.0, A2 = 0.0, C = 0.0;
  for (int k = 0; k < m; ++k) {
    double t = eta[k] * eta[k] / (lambda[k] + delta);
    A2 += t / (lambda[k] + delta);
    A1 += t;
    C += 1.0 / (lambda[k] + delta);
  }
  return 0.5 * (static_cast<double>(m) * A2 / A1 - C);
}

double bis_root_REML_wo_Z(int m, const double* lambda, const double* eta, double x1, double x2,
                          double tolerance) {
  double f1 = dLL_REML_wo_Z(m, x1, lambda, eta);
  double f2 = dLL_REML_wo_Z(m, x2, lambda, eta);
  if (f1 * f2 > 0.0) {
    engine_fatal("Error in bis_root_REML_wo_Z : function value has the same sign in both ends "
                 "- (%lg, %lg)\n",
                 f1, f2);
    return x1;
  }
  double r, d;
  // r starts at the end with the negative derivative and d points to the other end. r moves only
  // to points whose derivative is not positive, so the root stays between r and r + d.
  if (f1 < 0.0) {
    r = x1;
    d = x2 - x1;
  } else {
    r = x2;
    d = x1 - x2;
  }
  // Each round halves d: an interval of 0.1 falls below a tolerance of 1e-4 after 10 rounds.
  for (int round = 0; round < 100; ++round) {
    d *= 0.5;
    double x = r + d;
    double f = dLL_REML_wo_Z(m, x, lambda, eta);
    if (f <= 0.0) r = x;
    if (std::fabs(d) < tolerance || f == 0.0) return r;
  }
  engine_fatal("Too many bisections in rtbis\n");
  return r;
}

double REMLE_grid_wo_Z(int N, int S, const double* y, int n_grid, double lower, double upper,
                       const double* lambda, const double* U, double* delta, double* sigma_g,
                       double* sigma_e) {
  const int m = N - S;
  std::vector<double> eta(m);
  // The columns of U are orthogonal to the design, so eta = U'y does not change when a combination
  // of design columns is added to y.
  cblas_dgemv(CblasColMajor, CblasTrans, N, m, 1.0, U, N, y, 1, 0.0, eta.data(), 1);
  std::vector<double> grid(n_grid + 1), deriv(n_grid + 1);
  for (int i = 0; i <= n_grid; ++i) {
    grid[i] = lower + ((upper - lower) / n_grid) * i;
    deriv[i] = dLL_REML_wo_Z(m, grid[i], lambda, eta.data());
  }
  double best_ll = -LARGEST_DOUBLE;
  // If no candidate below has a likelihood that compares greater, as when all are not-a-number,
  // delta ends as exp(0) = 1 and -LARGEST_DOUBLE is returned.
  double best_log_delta = 0.0;
  // A bound can be the maximum without a root inside: the lower one when the likelihood does not
  // clearly rise from it, the upper one when it does not clearly fall towards it.
  if (deriv[0] < 1e-10) {
    double ll = LL_REML_wo_Z(m, lower, lambda, eta.data());
    if (ll > best_ll) {
      best_log_delta = lower;
      best_ll = ll;
    }
  }
  if (deriv[n_grid] > -1e-10) {
    double ll = LL_REML_wo_Z(m, upper, lambda, eta.data());
    if (ll > best_ll) {
      best_log_delta = upper;
      best_ll = ll;
    }
  }
  for (int i = 0; i < n_grid; ++i) {
    // A change from positive to negative marks a local maximum, from negative to positive a
    // minimum. Derivatives 0.3 and -0.1 are refined, -0.1 and 0.3 are passed over. Several maxima
    // may exist, so each is compared by its likelihood.
    if (deriv[i] * deriv[i + 1] < 0.0 && deriv[i] > 0.0 && deriv[i + 1] < 0.0) {
      double r = bis_root_REML_wo_Z(m, lambda, eta.data(), grid[i], grid[i + 1], 1e-4);
      double ll = LL_REML_wo_Z(m, r, lambda, eta.data());
      if (ll > best_ll) {
        best_log_delta = r;
        best_ll = ll;
      }
    }
  }
  *delta = std::exp(best_log_delta);
  // The variances follow from the chosen delta: a sum of 12 over m = 6 gives sigma_g = 2, and
  // delta = 0.5 then gives sigma_e = 1.
  double sum = 0.0;
  for (int k = 0; k < m; ++k) sum += eta[k] * eta[k] / (lambda[k] + *delta);
  *sigma_g = sum / m;
  *sigma_e = *sigma_g * *delta;
  return best_ll;
}
