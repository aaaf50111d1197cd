// The fast engine's per-run model: tissue bases, residualised genes, and for the mixed model
// the decomposition of the sharing matrix projected on the complement of the intercepts and
// covariates, the genes in its coordinates and the search grid.
#include <algorithm>
#include <cmath>

#include "blas_lapack.h"
#include "diagnostics.h"
#include "fast_run.h"
#include "fast_model.h"
#include "literal.h"

namespace {

constexpr int DECOMPOSITION_FAILED = -100000;
constexpr int GENE_BLOCK = 2048;

// K + delta I is positive definite for every variance ratio of the search exactly when K has
// no eigenvalue below -1e-6, the bound below which the literal engine warns.
bool positive_semidefinite(const std::vector<double>& K, int N) {
  std::vector<double> A(K);
  for (int i = 0; i < N; ++i) A[i + static_cast<size_t>(i) * N] += 1e-6;
  int info = 0;
  dpotrf_("L", &N, A.data(), &N, &info);
  return info == 0;
}

// P_c (K + I) P_c, lower triangle, from the orthonormal basis Q of the intercepts and
// covariates (N x Sc, each tissue's columns in its rows): with Y = (K + I) Q and
// W = Y - Q (Q'Y) / 2 it is (K + I) - Q W' - W Q', a rank-2 Sc update instead of the two
// N x N x N products of the projector (the same matrix but for rounding).
std::vector<double> projected_sharing_matrix(const FastRun& r, const std::vector<double>& K) {
  const int N = r.layout.N, T = r.layout.T, q = r.C + 1, Sc = r.Sc;
  std::vector<double> Q(static_cast<size_t>(N) * Sc, 0.0);
  for (int k = 0; k < T; ++k)
    for (int j = 0; j < q; ++j)
      std::copy_n(r.basis[k].data() + static_cast<size_t>(j) * r.layout.n[k], r.layout.n[k],
                  Q.data() + static_cast<size_t>(j * T + k) * N + r.offset[k]);
  std::vector<double> M(K);
  for (int i = 0; i < N; ++i) M[i + static_cast<size_t>(i) * N] += 1.0;
  std::vector<double> W(static_cast<size_t>(N) * Sc), Z(static_cast<size_t>(Sc) * Sc);
  dgemm_("N", "N", &N, &Sc, &N, &ONE, M.data(), &N, Q.data(), &N, &ZERO, W.data(), &N);
  dgemm_("T", "N", &Sc, &Sc, &N, &ONE, Q.data(), &N, W.data(), &N, &ZERO, Z.data(), &Sc);
  const double minus_half = -0.5;
  dgemm_("N", "N", &N, &Sc, &Sc, &minus_half, Q.data(), &N, Z.data(), &Sc, &ONE, W.data(), &N);
  dsyr2k_("L", "N", &N, &Sc, &MINUS_ONE, Q.data(), &N, W.data(), &N, &ONE, M.data(), &N);
  return M;
}

// Orthonormal basis of the n x q column-major matrix X (QR); false when it fails.
bool orthonormal_basis(int n, int q, std::vector<double>& X) {
  std::vector<double> tau(q);
  int info = 0, lwork = -1;
  double query = 0.0;
  dgeqrf_(&n, &q, X.data(), &n, tau.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(lwork);
  dgeqrf_(&n, &q, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  if (info != 0) return false;
  lwork = -1;
  dorgqr_(&n, &q, &q, X.data(), &n, tau.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  work.resize(lwork);
  dorgqr_(&n, &q, &q, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  return info == 0;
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

// Scaling, standardisation constants and residuals of every gene; the expression matrix is
// turned into the residuals in place.
void residualise_genes(FastRun& r) {
  const int T = r.layout.T, N = r.layout.N, G = r.G, q = r.C + 1;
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
  std::vector<double> coef;
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k];
    const double* Q = r.basis[k].data();
    for (int g0 = 0; g0 < G; g0 += GENE_BLOCK) {
      int nb = std::min(GENE_BLOCK, G - g0);
      double* Y = r.resid.data() + static_cast<size_t>(g0) * N + r.offset[k];
      coef.resize(static_cast<size_t>(q) * nb);
      dgemm_("T", "N", &q, &nb, &nk, &ONE, Q, &nk, Y, &N, &ZERO, coef.data(), &q);
      dgemm_("N", "N", &nk, &nb, &q, &MINUS_ONE, Q, &nk, coef.data(), &q, &ONE, Y, &N);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < T; ++k) {
      const double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
      double ss = 0.0;
      for (int i = 0; i < r.layout.n[k]; ++i) ss += y[i] * y[i];
      r.rss0[static_cast<size_t>(g) * T + k] = ss;
    }
}

// e = U_c' y_std of every gene, from its residuals divided by its standard deviations
// (U_c is orthogonal to the intercepts and covariates, so the residual serves for y_std).
void project_genes(FastRun& r) {
  const int T = r.layout.T, N = r.layout.N, G = r.G, mc = r.mc;
  r.E.assign(static_cast<size_t>(mc) * G, 0.0);
  std::vector<double> block;
  for (int g0 = 0; g0 < G; g0 += GENE_BLOCK) {
    int nb = std::min(GENE_BLOCK, G - g0);
    block.assign(static_cast<size_t>(N) * nb, 0.0);
    for (int b = 0; b < nb; ++b) {
      const int g = g0 + b;
      if (r.any_constant[g]) continue;  // its mixed model is not-a-number throughout
      for (int k = 0; k < T; ++k) {
        const double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
        const double sd = r.sd[static_cast<size_t>(g) * T + k];
        double* out = block.data() + static_cast<size_t>(b) * N + r.offset[k];
        for (int i = 0; i < r.layout.n[k]; ++i) out[i] = y[i] / sd;
      }
    }
    dgemm_("T", "N", &mc, &nb, &N, &ONE, r.Uc.data(), &N, block.data(), &N, &ZERO,
           r.E.data() + static_cast<size_t>(g0) * mc, &mc);
  }
}

// The smallest eigenvalues, equal but for rounding (relative to the largest), go into one
// cluster of their mean: the null space of K, lifted by the diagonal's 1e-10.
void cluster_zero_eigenvalues(FastRun& r) {
  const int mc = r.mc;
  const double largest = mc > 0 ? std::max(1.0, std::fabs(r.lambda_c[mc - 1])) : 1.0;
  const double bound = 1e-12 * largest;
  r.mz = 0;
  double sum = 0.0;
  while (r.mz < mc && std::fabs(r.lambda_c[r.mz] - r.lambda_c[0]) <= bound) sum += r.lambda_c[r.mz++];
  if (r.mz < 2) r.mz = 0;  // no cluster worth a row of its own
  const double value = r.mz > 0 ? sum / r.mz : 0.0;
  for (int i = 0; i < r.mz; ++i) r.lambda_c[i] = value;
  const int first = r.mz > 0 ? 1 : 0;
  r.mr = mc - r.mz + first;
  r.lambda_r.assign(r.mr, 0.0);
  r.weight_r.assign(r.mr, 1.0);
  if (first) {
    r.lambda_r[0] = value;
    r.weight_r[0] = r.mz;
  }
  std::copy(r.lambda_c.begin() + r.mz, r.lambda_c.end(), r.lambda_r.begin() + first);
  r.E0.assign(r.G, 0.0);
  for (int g = 0; g < r.G; ++g) {
    const double* e = r.E.data() + static_cast<size_t>(g) * mc;
    double s = 0.0;
    for (int i = 0; i < r.mz; ++i) s += e[i] * e[i];
    r.E0[g] = s;
  }
}

void build_grid(FastRun& r) {
  const int mc = r.mr;
  const double lower = REML_LOG_DELTA_LOWER, upper = REML_LOG_DELTA_UPPER;
  const int n_grid = REML_GRID_INTERVALS;
  r.log_delta.resize(GRID_POINTS);
  r.Dgrid.resize(static_cast<size_t>(mc) * 2 * GRID_POINTS);
  r.trD.resize(GRID_POINTS);
  r.sumlog.resize(GRID_POINTS);
  for (int j = 0; j < GRID_POINTS; ++j) {
    // The grid exactly as the literal search forms it.
    r.log_delta[j] = lower + ((upper - lower) / n_grid) * j;
    const double delta = std::exp(r.log_delta[j]);
    double* d = r.Dgrid.data() + static_cast<size_t>(j) * mc;
    double* d2 = r.Dgrid.data() + static_cast<size_t>(GRID_POINTS + j) * mc;
    double tr = 0.0, logs = 0.0;
    for (int i = 0; i < mc; ++i) {
      d[i] = 1.0 / (r.lambda_r[i] + delta);
      d2[i] = d[i] * d[i];
      tr += r.weight_r[i] * d[i];
      logs += r.weight_r[i] * std::log(r.lambda_r[i] + delta);
    }
    r.trD[j] = tr;
    r.sumlog[j] = logs;
  }
}

}  // namespace

std::unique_ptr<Engine> prepare_fast_run(RunInputs&& in, Diagnostics& diagnostics) {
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
  build_bases(r, in.design);

  std::vector<double> lambda_c, Uc;
  if (in.mixed_model) {
    // The identities need K + delta I positive definite, and the decomposition of the run
    // must pass the checks the literal engine makes of every SNP's; otherwise the literal
    // engine computes the run (and says what it says of K).
    bool usable = positive_semidefinite(in.K, N);
    if (usable) {
      lambda_c.resize(N - Sc);
      Uc.resize(static_cast<size_t>(N) * (N - Sc));
      const std::vector<double> M = projected_sharing_matrix(r, in.K);
      usable = decompose_projected(N, Sc, M.data(), lambda_c.data(), Uc.data()) !=
               DECOMPOSITION_FAILED;
      take_engine_diagnostics();
    }
    if (!usable) return prepare_literal_run(std::move(in), diagnostics);
  }
  for (int k = 0; k < T; ++k) r.tails.push_back(tail_constants(static_cast<double>(L.n[k] - r.P)));
  r.resid = std::move(in.expression);
  residualise_genes(r);
  if (r.mixed_model) {
    r.m = N - r.S;
    r.mc = N - Sc;
    r.lambda_c = std::move(lambda_c);
    r.Uc = std::move(Uc);
    project_genes(r);
    cluster_zero_eigenvalues(r);
    build_grid(r);
    in.expression.clear();
    r.literal = make_literal_run(std::move(in));
  }
  diagnostics.append(take_engine_diagnostics());
  return fast_engine(std::move(run));
}
