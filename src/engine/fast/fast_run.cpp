// The fast engine's per-run model: tissue bases, residualised genes, and for the mixed model
// the decomposition of the sharing matrix projected on the complement of the intercepts and
// covariates (individual-sized or sample-sized, see fast_model.h), the genes in its
// coordinates and the search grid.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "blas_lapack.h"
#include "diagnostics.h"
#include "helper_threads.h"
#include "fast_run.h"
#include "fast_model.h"
#include "literal.h"
#include "constants.h"

namespace {

constexpr int GENE_BLOCK = 2048;
// Genes projected at a time: the pieces of the start-up threads (a run of a few hundred
// genes was one piece of 2048).
constexpr int PROJECT_GENE_BLOCK = 64;
// Eigenvalues this close (relative to the largest, at least 1) are one value but for rounding.
constexpr double EQUAL_EIGENVALUES = 1e-12;
// The run's model is made once, before the workers start: its work is cut into pieces fixed
// by the data alone (rows of samples, blocks of genes), each computed by one single-threaded
// BLAS call, and these threads share them. A fixed count, so that no run depends on the
// machine or on --nthreads; the pieces alone would already give every count the same bits.
constexpr int START_THREADS = 8;
// Columns of U computed by one application of the reflectors.
constexpr int U_COLUMN_BLOCK = 64;

// Runs piece(i) for i in [0, n) on up to START_THREADS threads, the caller's among them.
template <typename F>
void start_pieces(size_t n, const F& piece) {
  parallel_for(START_THREADS, n, [&piece](size_t i) { piece(i); });
}

bool positive_semidefinite(const std::vector<double>& K, int N) {
  std::vector<double> A(K);
  for (int i = 0; i < N; ++i) A[i + static_cast<size_t>(i) * N] += SEMIDEFINITE_BOUND;
  int info = 0;
  dpotrf_("L", &N, A.data(), &N, &info);
  return info == 0;
}

// The intercept and covariate basis of all tissues as one N x Sc matrix (each tissue's
// columns in its rows).
std::vector<double> design_basis(const FastRun& r) {
  const int N = r.layout.N, T = r.layout.T, q = r.C + 1;
  std::vector<double> Q(static_cast<size_t>(N) * r.Sc, 0.0);
  for (int k = 0; k < T; ++k)
    for (int j = 0; j < q; ++j)
      std::copy_n(r.basis[k].data() + static_cast<size_t>(j) * r.layout.n[k], r.layout.n[k],
                  Q.data() + static_cast<size_t>(j * T + k) * N + r.offset[k]);
  return Q;
}

// P_c (K + I) P_c, lower triangle, from the orthonormal basis Q of the intercepts and
// covariates: with Y = (K + I) Q and W = Y - Q (Q'Y) / 2 it is (K + I) - Q W' - W Q', a
// rank-2 Sc update instead of the two N x N x N products of the projector (the same matrix
// but for rounding).
std::vector<double> projected_sharing_matrix(const FastRun& r, const std::vector<double>& K) {
  const int N = r.layout.N, Sc = r.Sc;
  const std::vector<double> Q = design_basis(r);
  std::vector<double> M(K);
  for (int i = 0; i < N; ++i) M[i + static_cast<size_t>(i) * N] += 1.0;
  std::vector<double> Y(static_cast<size_t>(N) * Sc), QY(static_cast<size_t>(Sc) * Sc);
  dgemm_("N", "N", &N, &Sc, &N, &ONE, M.data(), &N, Q.data(), &N, &ZERO, Y.data(), &N);
  dgemm_("T", "N", &Sc, &Sc, &N, &ONE, Q.data(), &N, Y.data(), &N, &ZERO, QY.data(), &Sc);
  const double minus_half = -0.5;
  dgemm_("N", "N", &N, &Sc, &Sc, &minus_half, Q.data(), &N, QY.data(), &Sc, &ONE, Y.data(), &N);
  dsyr2k_("L", "N", &N, &Sc, &MINUS_ONE, Q.data(), &N, Y.data(), &N, &ONE, M.data(), &N);
  return M;
}

void build_bases(FastRun& r, const std::vector<double>& design) {
  const int T = r.layout.T, N = r.layout.N, q = r.C + 1;
  r.basis.resize(T);
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    std::vector<double>& Q = r.basis[k];
    Q.resize(static_cast<size_t>(nk) * q);
    for (int j = 0; j < q; ++j)
      std::copy_n(design.data() + static_cast<size_t>(j * T + k) * N + o, nk,
                  Q.data() + static_cast<size_t>(j) * nk);
    // The covariates were checked to be identifiable at start-up.
    orthonormal_basis(nk, q, Q);
  }
}

// X (N x cols, leading dimension N) replaced by P_c X: each tissue's rows residualised on its
// basis.
void project_on_complement(const FastRun& r, int cols, double* X) {
  const int N = r.layout.N, q = r.C + 1;
  std::vector<double> coef(static_cast<size_t>(q) * cols);
  for (int k = 0; k < r.layout.T; ++k) {
    const int nk = r.layout.n[k];
    const double* Q = r.basis[k].data();
    double* Y = X + r.offset[k];
    dgemm_("T", "N", &q, &cols, &nk, &ONE, Q, &nk, Y, &N, &ZERO, coef.data(), &q);
    dgemm_("N", "N", &nk, &cols, &q, &MINUS_ONE, Q, &nk, coef.data(), &q, &ONE, Y, &N);
  }
}

// Scaling, standardisation constants and residuals of every gene; the expression matrix is
// turned into the residuals in place.
void residualise_genes(FastRun& r) {
  const int T = r.layout.T, N = r.layout.N, G = r.G;
  r.rss0.assign(static_cast<size_t>(G) * T, 0.0);
  r.sd.assign(static_cast<size_t>(G) * T, 0.0);
  r.constant.assign(static_cast<size_t>(G) * T, 0);
  r.exponent.assign(static_cast<size_t>(G) * T, 0);
  r.any_constant.assign(G, 0);
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < T; ++k) {
      double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
      const int nk = r.layout.n[k];
      const size_t gk = static_cast<size_t>(g) * T + k;
      r.constant[gk] = values_constant(y, nk);
      if (r.constant[gk]) r.any_constant[g] = 1;
      const int e = scale_exponent(y, nk);
      r.exponent[gk] = e;
      if (e != 0)
        for (int i = 0; i < nk; ++i) y[i] = std::ldexp(y[i], -e);
      double mean = 0.0;
      computeMeanSD(y, 0, nk, &mean, &r.sd[gk]);
    }
  start_pieces((G + GENE_BLOCK - 1) / GENE_BLOCK, [&](size_t block) {
    const int g0 = static_cast<int>(block) * GENE_BLOCK;
    project_on_complement(r, std::min(GENE_BLOCK, G - g0),
                          r.resid.data() + static_cast<size_t>(g0) * N);
  });
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < T; ++k) {
      const double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
      double ss = 0.0;
      for (int i = 0; i < r.layout.n[k]; ++i) ss += y[i] * y[i];
      r.rss0[static_cast<size_t>(g) * T + k] = ss;
    }
}

// e = U' y_std of every gene, from its residuals divided by its standard deviations (U is
// orthogonal to the intercepts and covariates, so the residual serves for y_std); with a
// cluster, y_std less U e, projected twice so that what rounding leaves of the kept
// directions is in proportion to the cluster part itself, and its squared norm.
void project_genes(FastRun& r) {
  const int T = r.layout.T, N = r.layout.N, G = r.G, nk = r.nk;
  const bool cluster = r.mz > 0;
  r.E.assign(static_cast<size_t>(nk) * G, 0.0);
  r.E0.assign(G, 0.0);
  if (cluster) r.Ycl.assign(static_cast<size_t>(G) * N, 0.0);
  // Genes at a time, within some 32 MB of their values; the blocks on the start-up threads.
  const int most =
      std::max(1, std::min(PROJECT_GENE_BLOCK, static_cast<int>((32LL << 20) / (8LL * N))));
  start_pieces((G + most - 1) / most, [&](size_t piece) {
    const int g0 = static_cast<int>(piece) * most;
    std::vector<double> block, coef;
    int nb = std::min(most, G - g0);
    double* Y = cluster ? r.Ycl.data() + static_cast<size_t>(g0) * N : nullptr;
    if (!cluster) {
      block.assign(static_cast<size_t>(N) * nb, 0.0);
      Y = block.data();
    }
    for (int b = 0; b < nb; ++b) {
      const int g = g0 + b;
      if (r.any_constant[g]) continue;  // its mixed model is not-a-number throughout
      for (int k = 0; k < T; ++k) {
        const double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
        const double sd = r.sd[static_cast<size_t>(g) * T + k];
        double* out = Y + static_cast<size_t>(b) * N + r.offset[k];
        for (int i = 0; i < r.layout.n[k]; ++i) out[i] = y[i] / sd;
      }
    }
    double* E = r.E.data() + static_cast<size_t>(g0) * nk;
    if (nk > 0)
      dgemm_("T", "N", &nk, &nb, &N, &ONE, r.U.data(), &N, Y, &N, &ZERO, E, &nk);
    if (!cluster) return;
    if (nk > 0) {
      dgemm_("N", "N", &N, &nb, &nk, &MINUS_ONE, r.U.data(), &N, E, &nk, &ONE, Y, &N);
      coef.resize(static_cast<size_t>(nk) * nb);
      dgemm_("T", "N", &nk, &nb, &N, &ONE, r.U.data(), &N, Y, &N, &ZERO, coef.data(), &nk);
      dgemm_("N", "N", &N, &nb, &nk, &MINUS_ONE, r.U.data(), &N, coef.data(), &nk, &ONE, Y, &N);
    }
    for (int b = 0; b < nb; ++b) {
      const double* y = Y + static_cast<size_t>(b) * N;
      double norm = 0.0;
      for (int i = 0; i < N; ++i) norm += y[i] * y[i];
      r.E0[g0 + b] = norm;
    }
  });
}

// The sample-sized decomposition: that of the N x N projected matrix, whose smallest
// eigenvalues, equal but for rounding, form the cluster (the null space of K, lifted by the
// diagonal's addition); their vectors are not kept. False when the decomposition fails.
bool sample_sized_decomposition(FastRun& r, const std::vector<double>& K) {
  const int N = r.layout.N, mc = r.mc;
  std::vector<double> lambda(mc), Uc(static_cast<size_t>(N) * mc);
  {
    const std::vector<double> M = projected_sharing_matrix(r, K);
    if (decompose_projected(N, r.Sc, M.data(), lambda.data(), Uc.data()) == DECOMPOSITION_FAILED)
      return false;
  }
  const double largest = mc > 0 ? std::max(1.0, std::fabs(lambda[mc - 1])) : 1.0;
  const double bound = EQUAL_EIGENVALUES * largest;
  int mz = 0;
  double sum = 0.0;
  while (mz < mc && std::fabs(lambda[mz] - lambda[0]) <= bound) sum += lambda[mz++];
  if (mz < 2) mz = 0;  // no cluster worth a row of its own
  r.mz = mz;
  r.lambda_z = mz > 0 ? sum / mz : 0.0;
  r.nk = mc - mz;
  r.lambda_k.assign(lambda.begin() + mz, lambda.end());
  if (mz == 0) {
    r.U = std::move(Uc);
  } else {
    r.U.assign(Uc.begin() + static_cast<size_t>(mz) * N, Uc.end());
  }
  return true;
}

// The individual-sized decomposition. With Zh = Z D^-1/2 (orthonormal columns) and
// Kt = D^1/2 K_r D^1/2, P_c K P_c = A Kt A' + eps P_c for A = P_c Zh. From A = Q R,
// R Kt R' = W S W' gives the eigenpairs (Q W, S + eps) in the span of A; every other
// direction of the complement has eigenvalue eps exactly. Eigenvalues S zero but for
// rounding join those. False when a factorisation fails.
bool individual_sized_decomposition(FastRun& r, const SampleGroups& groups,
                                    const std::vector<double>& Kr, double eps) {
  const int N = r.layout.N, rg = groups.r;
  std::vector<double> A(static_cast<size_t>(N) * rg, 0.0);
  for (int i = 0; i < N; ++i) {
    const int g = groups.of[i];
    A[i + static_cast<size_t>(g) * N] = 1.0 / std::sqrt(static_cast<double>(groups.size[g]));
  }
  project_on_complement(r, rg, A.data());

  std::vector<double> tau(rg);
  int info = 0, lwork = -1;
  double query = 0.0;
  dgeqrf_(&N, &rg, A.data(), &N, tau.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(lwork);
  dgeqrf_(&N, &rg, A.data(), &N, tau.data(), work.data(), &lwork, &info);
  if (info != 0) return false;
  std::vector<double> R(static_cast<size_t>(rg) * rg, 0.0), M(R.size());
  for (int b = 0; b < rg; ++b)
    for (int a = 0; a <= b; ++a) R[a + static_cast<size_t>(b) * rg] = A[a + static_cast<size_t>(b) * N];
  for (int b = 0; b < rg; ++b)
    for (int a = 0; a < rg; ++a)
      M[a + static_cast<size_t>(b) * rg] =
          Kr[a + static_cast<size_t>(b) * rg] *
          std::sqrt(static_cast<double>(groups.size[a]) * groups.size[b]);
  cblas_dtrmm(CblasColMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasNonUnit, rg, rg, 1.0,
              R.data(), rg, M.data(), rg);
  cblas_dtrmm(CblasColMajor, CblasRight, CblasUpper, CblasTrans, CblasNonUnit, rg, rg, 1.0,
              R.data(), rg, M.data(), rg);
  std::vector<double> W(M.size()), S(rg);
  if (eigen_decomposition(rg, M.data(), W.data(), S.data()) != 0) return false;

  const double largest = rg > 0 ? std::max(1.0, std::fabs(S[rg - 1] + eps)) : 1.0;
  const double bound = EQUAL_EIGENVALUES * largest;
  std::vector<int> kept;
  for (int i = 0; i < rg; ++i)
    if (std::fabs(S[i]) > bound) kept.push_back(i);
  const int nk = static_cast<int>(kept.size());
  if (nk > r.mc) return false;

  std::vector<double> Wk(static_cast<size_t>(rg) * nk);
  r.lambda_k.resize(nk);
  for (int j = 0; j < nk; ++j) {
    std::copy_n(W.data() + static_cast<size_t>(kept[j]) * rg, rg, Wk.data() + static_cast<size_t>(j) * rg);
    r.lambda_k[j] = S[kept[j]] + eps;
  }
  // U = Q [Wk; 0]: the factorisation's reflectors applied to Wk, pieces of columns on the
  // start-up threads (Q itself is never formed).
  r.U.assign(static_cast<size_t>(N) * nk, 0.0);
  for (int j = 0; j < nk; ++j)
    std::copy_n(Wk.data() + static_cast<size_t>(j) * rg, rg, r.U.data() + static_cast<size_t>(j) * N);
  std::atomic<bool> applied{true};
  start_pieces((nk + U_COLUMN_BLOCK - 1) / U_COLUMN_BLOCK, [&](size_t piece) {
    const int j0 = static_cast<int>(piece) * U_COLUMN_BLOCK, cols = std::min(U_COLUMN_BLOCK, nk - j0);
    double* C = r.U.data() + static_cast<size_t>(j0) * N;
    int piece_info = 0, piece_lwork = -1;
    double piece_query = 0.0;
    dormqr_("L", "N", &N, &cols, &rg, A.data(), &N, tau.data(), C, &N, &piece_query, &piece_lwork,
            &piece_info);
    piece_lwork = std::max(1, static_cast<int>(piece_query));
    std::vector<double> piece_work(piece_lwork);
    dormqr_("L", "N", &N, &cols, &rg, A.data(), &N, tau.data(), C, &N, piece_work.data(),
            &piece_lwork, &piece_info);
    if (piece_info != 0) applied = false;
  });
  if (!applied) return false;
  r.nk = nk;
  r.mz = r.mc - nk;
  r.lambda_z = eps;
  return true;
}

// The reduced rows: the cluster (when there is one), then the kept directions.
void reduce_rows(FastRun& r) {
  const int first = r.mz > 0 ? 1 : 0;
  r.mr = r.nk + first;
  r.lambda_r.assign(r.mr, 0.0);
  r.weight_r.assign(r.mr, 1.0);
  if (first) {
    r.lambda_r[0] = r.lambda_z;
    r.weight_r[0] = r.mz;
  }
  std::copy(r.lambda_k.begin(), r.lambda_k.end(), r.lambda_r.begin() + first);
}

void build_grid(FastRun& r) {
  const int mr = r.mr;
  const double lower = REML_LOG_DELTA_LOWER, upper = REML_LOG_DELTA_UPPER;
  const int n_grid = REML_GRID_INTERVALS;
  r.log_delta.resize(GRID_POINTS);
  r.Dgrid.resize(static_cast<size_t>(mr) * 2 * GRID_POINTS);
  r.trD.resize(GRID_POINTS);
  r.sumlog.resize(GRID_POINTS);
  for (int j = 0; j < GRID_POINTS; ++j) {
    // The grid exactly as the literal search forms it.
    r.log_delta[j] = lower + ((upper - lower) / n_grid) * j;
    const double delta = std::exp(r.log_delta[j]);
    double* d = r.Dgrid.data() + static_cast<size_t>(j) * mr;
    double* d2 = r.Dgrid.data() + static_cast<size_t>(GRID_POINTS + j) * mr;
    double tr = 0.0, logs = 0.0;
    for (int i = 0; i < mr; ++i) {
      d[i] = 1.0 / (r.lambda_r[i] + delta);
      d2[i] = d[i] * d[i];
      tr += r.weight_r[i] * d[i];
      logs += r.weight_r[i] * std::log(r.lambda_r[i] + delta);
    }
    r.trD[j] = tr;
    r.sumlog[j] = logs;
  }
}

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
                       const int* lda, double* b, const int* ldb, double* work, const int* lwork,
                       int* info);

// The grid tables from kb basis functions of the reduced rows: the cluster's row alone, then
// Chebyshev polynomials in log lambda over the kept directions. As a function of log lambda,
// 1 / (lambda + delta) has its poles at log delta + i pi, whatever delta, so that a few
// polynomials fit every column of the grid (and its square) to a small relative error.
// Terms tried in turn; the first whose every bound is below BASIS_EPS is taken, none: the
// tables in full.
constexpr double BASIS_EPS = 1e-8;
constexpr double BASIS_ROUNDING = 1e-10;  // allowance for the rounding of the sums themselves

bool fit_grid_basis(FastRun& r, int terms) {
  const int mr = r.mr, G2 = 2 * GRID_POINTS, first = r.mz > 0 ? 1 : 0, rows = mr - first;
  if (terms < 1 || rows < terms) return false;  // (no kept direction: the tables in full)
  double lo = r.lambda_r[first], hi = lo;
  for (int i = first; i < mr; ++i) {
    if (!(r.lambda_r[i] > 0.0)) return false;
    lo = std::min(lo, r.lambda_r[i]);
    hi = std::max(hi, r.lambda_r[i]);
  }
  const double a = std::log(lo), b = std::log(hi);
  if (!(b - a > 1e-8)) return false;
  const int kb = terms + first;
  std::vector<double> Phi(static_cast<size_t>(mr) * kb, 0.0);
  if (first) Phi[0] = 1.0;
  for (int i = first; i < mr; ++i) {
    const double x = (2.0 * std::log(r.lambda_r[i]) - a - b) / (b - a);
    double t0 = 1.0, t1 = x;
    for (int k = 0; k < terms; ++k) {
      Phi[i + static_cast<size_t>(first + k) * mr] = t0;
      const double t2 = 2.0 * x * t1 - t0;
      t0 = t1;
      t1 = t2;
    }
  }
  std::vector<double> X(static_cast<size_t>(kb) * G2, 0.0), eps(G2, 0.0);
  // Every column is its own problem: pieces of columns on the start-up threads.
  constexpr int COLUMNS_PER_PIECE = 16;
  std::atomic<bool> fitted{true};
  start_pieces((G2 + COLUMNS_PER_PIECE - 1) / COLUMNS_PER_PIECE, [&](size_t piece) {
    std::vector<double> B(static_cast<size_t>(rows) * terms), rhs(rows);
    int info = 0, lwork = -1, nrhs = 1, m = rows, n = terms;
    double query = 0.0;
    dgels_("N", &m, &n, &nrhs, B.data(), &m, rhs.data(), &m, &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(lwork);
    const int col0 = static_cast<int>(piece) * COLUMNS_PER_PIECE;
    for (int col = col0; col < std::min(G2, col0 + COLUMNS_PER_PIECE); ++col) {
      if (!fitted.load(std::memory_order_relaxed)) return;
      const double* target = r.Dgrid.data() + static_cast<size_t>(col) * mr;
      double* x = X.data() + static_cast<size_t>(col) * kb;
      if (first) x[0] = target[0];  // the cluster's row exactly
      // The kept rows by least squares of the relative error.
      for (int k = 0; k < terms; ++k)
        for (int i = 0; i < rows; ++i)
          B[i + static_cast<size_t>(k) * rows] =
              Phi[first + i + static_cast<size_t>(first + k) * mr] / target[first + i];
      std::fill(rhs.begin(), rhs.end(), 1.0);
      dgels_("N", &m, &n, &nrhs, B.data(), &m, rhs.data(), &m, work.data(), &lwork, &info);
      if (info != 0) {
        fitted = false;
        return;
      }
      std::copy_n(rhs.data(), terms, x + first);
      double fit = 0.0, gamma = 0.0;
      for (int i = 0; i < mr; ++i) {
        double v = 0.0, s = 0.0;
        for (int k = 0; k < kb; ++k) {
          v += Phi[i + static_cast<size_t>(k) * mr] * x[k];
          s += std::fabs(Phi[i + static_cast<size_t>(k) * mr] * x[k]);
        }
        fit = std::max(fit, std::fabs(v / target[i] - 1.0));
        gamma = std::max(gamma, s / target[i]);
      }
      // Twice the fit's error, and the rounding of sums of kb terms of that size.
      eps[col] = 2.0 * fit + 2.0 * kb * gamma * 0x1p-52 + BASIS_ROUNDING;
      if (!(eps[col] <= BASIS_EPS)) {
        fitted = false;
        return;
      }
    }
  });
  if (!fitted) return false;
  // The grid's ends, always in full, as four more columns of the one product.
  Phi.resize(static_cast<size_t>(mr) * (kb + 4));
  int e = kb;
  for (int c : {0, GRID_POINTS - 1, GRID_POINTS, 2 * GRID_POINTS - 1})
    std::copy_n(r.Dgrid.data() + static_cast<size_t>(c) * mr, mr,
                Phi.data() + static_cast<size_t>(e++) * mr);
  r.kb = kb;
  r.Dbasis = std::move(Phi);
  r.Xgrid = std::move(X);
  r.grid_eps = std::move(eps);
  return true;
}

void build_grid_basis(FastRun& r) {
  r.kb = 0;
  r.dmax.resize(GRID_POINTS);
  for (int j = 0; j < GRID_POINTS; ++j) {
    const double* d = r.Dgrid.data() + static_cast<size_t>(j) * r.mr;
    r.dmax[j] = r.mr > 0 ? *std::max_element(d, d + r.mr) : 0.0;
  }
  // Few rows: as many terms as rows (the fit then interpolates them).
  const int rows = r.mr - (r.mz > 0 ? 1 : 0);
  for (int terms : {10, 12, 14, 16, 20, 24})
    if (fit_grid_basis(r, std::min(terms, rows))) return;
}

std::uint64_t row_hash(const double* K, const double* diagonal, int N, int i) {
  const double* row = K + static_cast<size_t>(i) * N;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (int c = 0; c < N; ++c) {
    double v = c == i ? diagonal[i] : row[c];
    if (v == 0.0) v = 0.0;  // -0 equals 0
    h = (h ^ std::bit_cast<std::uint64_t>(v)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  return h;
}

bool rows_equal(const double* K, const double* diagonal, int N, int i, int j) {
  const double* a = K + static_cast<size_t>(i) * N;
  const double* b = K + static_cast<size_t>(j) * N;
  for (int c = 0; c < N; ++c) {
    const double x = c == i ? diagonal[i] : a[c];
    const double y = c == j ? diagonal[j] : b[c];
    if (!(x == y)) return false;
  }
  return true;
}

}  // namespace

SampleGroups group_identical_rows(const double* K, const double* diagonal, int N) {
  // Per row its hash, then the first row equal to it (rows of one hash in file order): the
  // rows on the start-up threads; the groups then numbered in the order of their first rows.
  std::vector<std::uint64_t> hash(N);
  start_pieces(N, [&](size_t i) { hash[i] = row_hash(K, diagonal, N, static_cast<int>(i)); });
  std::unordered_map<std::uint64_t, std::vector<int>> by_hash;
  for (int i = 0; i < N; ++i) by_hash[hash[i]].push_back(i);
  std::vector<int> first_equal(N);
  start_pieces(N, [&](size_t piece) {
    const int i = static_cast<int>(piece);
    first_equal[i] = i;
    for (int j : by_hash.at(hash[i])) {
      if (j >= i) break;
      if (rows_equal(K, diagonal, N, i, j)) {
        first_equal[i] = j;
        break;
      }
    }
  });
  SampleGroups groups;
  groups.of.assign(N, -1);
  for (int i = 0; i < N; ++i) {
    int group = first_equal[i] == i ? -1 : groups.of[first_equal[i]];
    if (group < 0) {
      group = groups.r++;
      groups.first.push_back(i);
      groups.size.push_back(0);
    }
    groups.of[i] = group;
    ++groups.size[group];
  }
  return groups;
}

std::vector<double> group_matrix(const SampleGroups& groups, const double* K,
                                 const double* diagonal, int N) {
  const int r = groups.r;
  std::vector<double> Kr(static_cast<size_t>(r) * r);
  for (int b = 0; b < r; ++b)
    for (int a = 0; a < r; ++a)
      Kr[a + static_cast<size_t>(b) * r] =
          a == b ? diagonal[groups.first[a]]
                 : K[groups.first[a] + static_cast<size_t>(groups.first[b]) * N];
  return Kr;
}

bool group_matrix_positive_definite(const SampleGroups& groups, const std::vector<double>& Kr,
                                    double shift) {
  int r = groups.r;
  std::vector<double> A(Kr.size());
  for (int b = 0; b < r; ++b)
    for (int a = 0; a < r; ++a)
      A[a + static_cast<size_t>(b) * r] =
          Kr[a + static_cast<size_t>(b) * r] *
          std::sqrt(static_cast<double>(groups.size[a]) * groups.size[b]);
  for (int a = 0; a < r; ++a) A[a + static_cast<size_t>(a) * r] += shift;
  int info = 0;
  if (r > 0) dpotrf_("L", &r, A.data(), &r, &info);
  return info == 0;
}

std::vector<double> expand_groups(const SampleGroups& groups, const std::vector<double>& Kr,
                                  double ridge, int N) {
  const int r = groups.r;
  std::vector<double> K(static_cast<size_t>(N) * N);
  for (int j = 0; j < N; ++j) {
    const double* column = Kr.data() + static_cast<size_t>(groups.of[j]) * r;
    double* out = K.data() + static_cast<size_t>(j) * N;
    for (int i = 0; i < N; ++i) out[i] = column[groups.of[i]];
    out[j] += ridge;
  }
  return K;
}

RunModelChoice choose_run_model(int N, int r, bool positive_semidefinite) {
  RunModelChoice choice;
  if (!positive_semidefinite) {
    choice.kind = RunModelKind::literal;
    choice.reason = "the sharing matrix is not positive semi-definite";
  } else if (2LL * r > N) {
    choice.kind = RunModelKind::sample_sized;
    choice.reason = "r = " + std::to_string(r) + " groups of identical rows among N = " +
                    std::to_string(N) + " samples, more than N/2";
  } else {
    choice.kind = RunModelKind::individual_sized;
  }
  return choice;
}

std::string run_model_line(const RunModelChoice& choice, int r) {
  if (choice.kind == RunModelKind::individual_sized)
    return "Run model: individual-sized, r = " + std::to_string(r);
  return "Run model: sample-sized (" + choice.reason + ")";
}

std::shared_ptr<const FastRun> build_fast_run(RunInputs&& in, Diagnostics& diagnostics,
                                              std::unique_ptr<Engine>* literal) {
  DiagnosticsScope in_scope(diagnostics);
  const TissueLayout& L = *in.layout;
  const int T = L.T, N = L.N;
  const int Sc = (in.n_covariates + 1) * T;

  auto run = std::make_shared<FastRun>();
  FastRun& r = *run;
  r.layout = L;
  r.offset.resize(T);
  for (int k = 0, o = 0; k < T; o += L.n[k], ++k) r.offset[k] = o;
  r.C = in.n_covariates;
  r.S = (r.C + 2) * T;
  r.Sc = Sc;
  r.P = r.C + 2;
  r.G = in.n_genes;
  r.mixed_model = in.mixed_model;
  r.new_random_effects = in.new_random_effects;
  r.heuristic = in.heuristic;
  r.block_size = in.block_size;
  r.m = N - r.S;
  r.mc = N - Sc;
  build_bases(r, in.design);

  std::string line;
  if (in.mixed_model) {
    // What the decompositions say is not passed on: the literal engine says it again.
    Diagnostics repeated;
    std::optional<DiagnosticsScope> quiet(std::in_place, repeated);
    // Samples with identical rows of K before its diagonal addition; a K given without the
    // diagonal apart had nothing added.
    if (in.K_diagonal.empty()) {
      in.K_diagonal.resize(N);
      for (int i = 0; i < N; ++i) in.K_diagonal[i] = in.K[i + static_cast<size_t>(i) * N];
      in.K_ridge = 0.0;
    }
    SampleGroups groups = group_identical_rows(in.K.data(), in.K_diagonal.data(), N);
    // The identities need K + delta I positive definite; otherwise the literal engine
    // computes the run (and says what it says of K).
    std::vector<double> Kr;
    bool semidefinite;
    if (2LL * groups.r <= N) {
      Kr = group_matrix(groups, in.K.data(), in.K_diagonal.data(), N);
      semidefinite = group_matrix_positive_definite(groups, Kr, SEMIDEFINITE_BOUND + in.K_ridge);
    } else {
      semidefinite = positive_semidefinite(in.K, N);
    }
    const int r_groups = groups.r;
    RunModelChoice choice = choose_run_model(N, r_groups, semidefinite);
    if (choice.kind == RunModelKind::individual_sized) {
      // The N x N matrix is not kept: the literal computation rebuilds it from the groups.
      std::vector<double>().swap(in.K);
      std::vector<double>().swap(in.K_diagonal);
      if (individual_sized_decomposition(r, groups, Kr, in.K_ridge)) {
        r.groups = std::move(groups);
        r.Kr = std::move(Kr);
        r.ridge = in.K_ridge;
      } else {
        in.K = expand_groups(groups, Kr, in.K_ridge, N);
        choice.kind = RunModelKind::sample_sized;
        choice.reason = "the individual-sized decomposition failed";
      }
    }
    if (choice.kind == RunModelKind::sample_sized && !sample_sized_decomposition(r, in.K)) {
      choice.kind = RunModelKind::literal;
      choice.reason = "the projected sharing matrix has no decomposition the identities can use";
    }
    quiet.reset();
    line = run_model_line(choice, r_groups);
    r.model = choice.kind;
    if (choice.kind == RunModelKind::literal) {
      engine_say(Channel::log_only, "%s", line.c_str());
      *literal = prepare_literal_run(std::move(in), diagnostics);
      return nullptr;
    }
  }
  for (int k = 0; k < T; ++k) r.tails.push_back(tail_constants(static_cast<double>(L.n[k] - r.P)));
  r.resid = std::move(in.expression);
  residualise_genes(r);
  if (r.mixed_model) {
    project_genes(r);
    reduce_rows(r);
    build_grid(r);
    build_grid_basis(r);
    in.expression.clear();
    r.literal = make_literal_run(std::move(in));
    engine_say(Channel::log_only, "%s", line.c_str());
  }
  return run;
}

std::unique_ptr<Engine> prepare_fast_run(RunInputs&& inputs, Diagnostics& diagnostics) {
  std::unique_ptr<Engine> literal;
  std::shared_ptr<const FastRun> run = build_fast_run(std::move(inputs), diagnostics, &literal);
  if (run == nullptr) return literal;
  return fast_engine(std::move(run));
}
