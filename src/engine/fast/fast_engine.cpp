// The fast engine per SNP and per pair: residualised least squares for the tissue-by-tissue
// p-values; the REML search and the GLS of the mixed model through the identities of
// fast_model.h, at the same grid points and bisection steps as the literal search.
//
// The genes of a SNP are searched in batches: the derivative at the grid points of every
// gene of a batch from one product per grid point; then the bisections, where the genes
// whose roots share a grid interval share one expansion of A(delta) over it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "blas_lapack.h"
#include "fast_model.h"
#include "fast_numerics.h"
#include "literal.h"
#include "constants.h"

namespace {

// Genes searched together (their grid products formed in one matrix product).
constexpr int GENE_BATCH = 32;
// Rows of the gene products of a whole block, at most.
constexpr long long BLOCK_ROWS = 1024;
// Below this share of its leading term a REML sum is computed again from the residual,
// where the expanded form would have lost digits to cancellation.
constexpr double CANCELLATION = 1e-4;
// The squared pivot bound of a system known to a relative error (from the grid's basis):
// passed, the system itself passes SINGULAR_PIVOT.
constexpr double STRICT_PIVOT = 2.0 * SINGULAR_PIVOT;
// Allowance for the rounding of the derivative from its sums, relative to its terms.
constexpr double DERIVATIVE_ROUNDING = 1e-7;

double dot(int n, const double* a, const double* b) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Packed (upper triangle by columns) to full symmetric.
void unpack(int T, const double* packed, size_t stride, double* full) {
  int p = 0;
  for (int b = 0; b < T; ++b)
    for (int a = 0; a <= b; ++a, ++p)
      full[a + b * T] = full[b + a * T] = packed[static_cast<size_t>(p) * stride];
}

// One variance ratio for one gene: the sums of the likelihood and what the GLS needs there.
struct Point {
  double log_delta = 0.0;
  double A1 = NaN, A2 = NaN, C = NaN, logdetA = NaN;
  bool singular = false;
  std::vector<double> A, Ainv, c;  // A (T x T), its inverse, A^-1 b
};

// What the search of one pair reads: the gene, its place among the SNP's pairs, its
// coordinates e (kept directions), its rows F = [diag(e) Ut | e.e] (reduced rows, the
// cluster's first) and their products with the grid (z, leading dimension ldz: b and e'De,
// then b2 and e'D^2 e at every grid point).
struct PairInput {
  int g = 0, i = 0;
  const double* e = nullptr;
  const double* F = nullptr;
  const double* z = nullptr;
  int ldz = 0;
};

// A gene's grid scan: the derivative at every grid point, and at the two ends the sums and
// effects of their likelihoods and GLS.
struct GridScan {
  std::vector<double> deriv;
  bool singular = false;  // A singular at a grid point computed in full (the pair goes literal)
  double A1[2] = {NaN, NaN}, A2[2] = {NaN, NaN}, C[2] = {NaN, NaN};
  std::vector<double> c[2];
};

// One variance ratio of one pair to evaluate, and what the evaluation found there.
struct Evaluation {
  const PairInput* in = nullptr;
  const IntervalSeries* series = nullptr;  // with the pair's coefficients in gene_coef
  const double* gene_coef = nullptr;
  double log_delta = 0.0;
  bool singular = false;
  double A1 = NaN, A2 = NaN, C = NaN;
  Point* full = nullptr;  // when given: all the GLS needs there
};

// The bisection of one grid interval for one pair of a batch.
struct Task {
  int b = 0, j = 0;  // the pair in the batch, the interval
  const IntervalSeries* series = nullptr;
  std::vector<double> gene_coef;
  double x_r = 0.0, d = 0.0;
  enum State { running, settled, singular, unsettled } state = running;
  Point root;  // at the settled root
  // The round's evaluation, kept as the root while it is the upper end x_r.
  Point last;
  bool root_at_x_r = false;
};

class FastEngine final : public Engine {
 public:
  explicit FastEngine(std::shared_ptr<const FastRun> run) : run_(std::move(run)) {
    const FastRun& r = *run_;
    const int T = r.layout.T, N = r.layout.N, B = r.block_size;
    RX_.assign(static_cast<size_t>(N) * B, 0.0);
    RXX_.assign(static_cast<size_t>(T) * B, 0.0);
    UNID_.assign(static_cast<size_t>(T) * B, 0);
    coef_.resize(static_cast<size_t>(r.C + 1) * B);
    if (r.mixed_model) {
      np_ = T * (T + 1) / 2;
      UTB_.resize(static_cast<size_t>(r.nk) * T * B);
      W2B_.resize(static_cast<size_t>(r.mr) * np_ * B);
      TABB_.resize(static_cast<size_t>(np_) * B * 2 * GRID_POINTS);
      Ainvgrid_.resize(static_cast<size_t>(GRID_POINTS) * T * T);
      M2grid_.resize(static_cast<size_t>(GRID_POINTS) * T * T);
      logdetA_.resize(GRID_POINTS);
      trterm_.resize(GRID_POINTS);
      scans_.resize(GENE_BATCH);
      for (GridScan& s : scans_) s.deriv.resize(GRID_POINTS);
    }
  }

  std::unique_ptr<Engine> worker() const override { return std::make_unique<FastEngine>(run_); }

  void prepare_block(const double* snp_columns) override;
  SnpStatus prepare_snp(int slot, Diagnostics& diagnostics) override;
  void fit_pairs(const int* genes, int count, PairResults& out, Diagnostics& diagnostics) override;
  bool residual_columns(ResidualColumns& columns) const override;

 private:
  bool prepare_mixed_model();
  bool prepare_literal();
  void tissue_by_tissue(const int* genes, int count, PairResults& out);
  void fill_F(const double* ut, int g, const double* cl, double* F);
  void cluster_products(int g, const double* rx, double* cl) const;
  bool block_products(const int* genes, int count);
  void batch_products(const int* genes, int count);
  double sumlog_at(double log_delta) const;
  // The search of a batch of pairs in its stages: the grid scan of every pair, then per
  // pair the bisection of each interval where its derivative falls through zero and the
  // best of its candidates; then the GLS there. pairs[b].z is z0 + b (T + 1).
  void search_batch(const std::vector<PairInput>& pairs, const double* z0, int ldz,
                    PairResults& out);
  void grid_scan(const std::vector<PairInput>& pairs, const double* z0, int ldz);
  void bisect(const std::vector<PairInput>& pairs);
  void best_point(const PairInput& in, int b, size_t first, PairResults& out);
  const IntervalSeries* series_for(int j);
  void evaluate(std::vector<Evaluation>& points);
  void end_point(const GridScan& scan, int end, Point& p) const;
  void direct_sums(double log_delta, int g, const double* e, const double* c, double* A1,
                   double* A2);
  void gls(const Point& p, int g, int i, PairResults& out);
  void literal_pair(int g, int i, PairResults& out);

  std::shared_ptr<const FastRun> run_;
  // The block: its SNPs' residualised columns (N x B), their squared norms and the tissues
  // where their effect is not estimable (T x B), the columns in the run's coordinates
  // (nk x T x B).
  const double* block_ = nullptr;
  std::vector<double> RX_, RXX_, UTB_, coef_;
  std::vector<char> UNID_;
  // The SNP: its slot's columns and the same for it alone.
  const double* snp_columns_ = nullptr;
  const double* rx_ = nullptr;
  const double* rxx_ = nullptr;
  const char* unidentified_ = nullptr;
  const double* Ut_ = nullptr;
  // Its tables at the grid points.
  int np_ = 0;
  // Per slot of the block: products of pairs of SNP columns on the reduced rows (mr x np),
  // and their products with the grid (np rows per slot, np B x 2 GRID_POINTS).
  std::vector<double> W2B_, TABB_;
  const double* W2_ = nullptr;
  int slot_ = 0;
  // With all genes per SNP and few of them, the gene products of the whole block at once,
  // with each gene's cluster part's inner products with the block's SNP columns (T x G x B).
  bool block_z_ = false;
  std::vector<double> FB_, ZB_, XYB_;
  std::vector<double> Ainvgrid_, M2grid_, logdetA_, trterm_;
  // Grid points whose A and M2 were computed in full (not from the basis); scratch.
  std::vector<char> grid_exact_;
  std::vector<double> gtmp_, gcol_, gprod_;
  bool exact_grid_point(int j);
  // Grid point j's two columns of D (1 / (lambda + delta) and its square) side by side in gcol_.
  void grid_columns(int j) {
    const FastRun& r = *run_;
    const int mr = r.mr;
    gcol_.resize(static_cast<size_t>(mr) * 2);
    std::copy_n(r.Dgrid.data() + static_cast<size_t>(j) * mr, mr, gcol_.data());
    std::copy_n(r.Dgrid.data() + static_cast<size_t>(GRID_POINTS + j) * mr, mr, gcol_.data() + mr);
  }
  bool exact_gene_point(const PairInput& in, int j, double* deriv);
  double logdet0_ = 0.0;
  bool snp_literal_ = false;  // the SNP's systems are singular: its mixed model is literal
  // The SNP's expansions of A(delta) over grid intervals, made on first need.
  std::vector<IntervalSeries> series_;
  // The literal computation of the SNP, made on first need.
  bool literal_tried_ = false, literal_ready_ = false;
  std::vector<double> X_, lambda_, U_;
  SeparateOLSDesign separate_;
  CombinedOLSDesign combined_;
  // Scratch.
  std::vector<double> rss_;  // count x T, residual sums of squares of the scaled genes
  std::vector<GridScan> scans_;
  std::vector<double> dots_, F_, Z_, dv_, dprod_, ystd_, work_, cgrid_, scratch_;
  std::vector<double> sA1_, sA2_, s1_, s2_, kept_;
  // The batch's bisections and the evaluations of a round, with their scratch.
  std::vector<Task> tasks_;
  std::vector<Evaluation> points_;
  std::vector<double> IA_, IM_, IL_, IAinv_, Iscratch_, bsv_, cvec_;
  // The SNP's parts of a round's points: each distinct (interval, ratio), the point's
  // index among them; A and M2 (packed), A^-1, M2, and the scalars of each.
  struct SharedPoint {
    const IntervalSeries* series;
    double log_delta;
  };
  std::vector<SharedPoint> shared_;
  std::vector<int> point_shared_;
  std::vector<double> SAM_, SAinv_, SM2_, Sval_;
  // CHOLESKY_LANES systems interleaved: A, its factor and inverse, scratch.
  std::vector<double> LA_, LL_, LAi_, Lscratch_;
  void lanes(int T) {
    const size_t n = static_cast<size_t>(T) * T * CHOLESKY_LANES;
    LA_.resize(n);
    LL_.resize(n);
    LAi_.resize(n);
    Lscratch_.resize(n);
  }
  Point best_;
};

// ---- per SNP ----

// The products of rows sets of reduced rows (F: mr x rows) with every column of the grid
// (out: rows x 2 GRID_POINTS): through the run's basis functions where it has them, the
// grid's ends (both halves) always in full.
void grid_tables(const FastRun& r, int rows, const double* F, double* out, std::vector<double>& tmp) {
  const int mr = r.mr, cols = 2 * GRID_POINTS;
  if (rows <= 0) return;
  if (r.kb == 0) {
    dgemm_("T", "N", &rows, &cols, &mr, &ONE, F, &mr, r.Dgrid.data(), &mr, &ZERO, out, &rows);
    return;
  }
  const int kb = r.kb, kb4 = kb + 4;
  tmp.resize(static_cast<size_t>(rows) * kb4);
  dgemm_("T", "N", &rows, &kb4, &mr, &ONE, F, &mr, r.Dbasis.data(), &mr, &ZERO, tmp.data(), &rows);
  dgemm_("N", "N", &rows, &cols, &kb, &ONE, tmp.data(), &rows, r.Xgrid.data(), &kb, &ZERO, out,
         &rows);
  int e = kb;
  for (int c : {0, GRID_POINTS - 1, GRID_POINTS, 2 * GRID_POINTS - 1})
    std::copy_n(tmp.data() + static_cast<size_t>(e++) * rows, rows,
                out + static_cast<size_t>(c) * rows);
}

// Residualises the block's SNP columns on their tissues' intercepts and covariates and
// takes them into the run's coordinates, each product over the whole block.
void FastEngine::prepare_block(const double* snp_columns) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N, q = r.C + 1, B = r.block_size, ld = N * T;
  block_ = snp_columns;
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    const double* X = snp_columns + static_cast<size_t>(k) * N + o;  // nk x B, ld N T
    double* R = RX_.data() + o;                                      // nk x B, ld N
    for (int b = 0; b < B; ++b)
      std::copy_n(X + static_cast<size_t>(b) * ld, nk, R + static_cast<size_t>(b) * N);
    const double* Q = r.basis[k].data();
    dgemm_("T", "N", &q, &B, &nk, &ONE, Q, &nk, X, &ld, &ZERO, coef_.data(), &q);
    dgemm_("N", "N", &nk, &B, &q, &MINUS_ONE, Q, &nk, coef_.data(), &q, &ONE, R, &N);
    for (int b = 0; b < B; ++b) {
      const double* x = X + static_cast<size_t>(b) * ld;
      const double* rx = R + static_cast<size_t>(b) * N;
      const double xx = dot(nk, x, x);
      double& rxx = RXX_[static_cast<size_t>(b) * T + k];
      rxx = dot(nk, rx, rx);
      // As the literal fits decide: a constant SNP, or one that the intercept and
      // covariates explain (the last unit-diagonal Cholesky pivot of the tissue's design),
      // has no effect.
      UNID_[static_cast<size_t>(b) * T + k] =
          values_constant(x, nk) || !(xx > 0.0) || !(rxx >= SINGULAR_PIVOT * xx);
    }
  }
  if (r.mixed_model) {
    const int nkept = r.nk, ldu = nkept * T;
    if (nkept > 0)
      for (int k = 0; k < T; ++k) {
        const int nk = r.layout.n[k], o = r.offset[k];
        dgemm_("T", "N", &nkept, &B, &nk, &ONE, r.U.data() + o, &N, RX_.data() + o, &N, &ZERO,
               UTB_.data() + static_cast<size_t>(k) * nkept, &ldu);
      }
    // Products of pairs of SNP columns on the reduced rows, so that A(delta) and Ut' D^2 Ut
    // of all grid points and all SNPs of the block come from one matrix product with the
    // grid. The cluster's row is the residualised inner product (zero between tissues, whose
    // columns have no sample in common) less the kept directions' share.
    const int mr = r.mr, first = r.mz > 0 ? 1 : 0;
    for (int s = 0; s < B; ++s) {
      const double* ut = UTB_.data() + static_cast<size_t>(s) * T * nkept;
      const double* rxx = RXX_.data() + static_cast<size_t>(s) * T;
      int p = 0;
      for (int b = 0; b < T; ++b)
        for (int a = 0; a <= b; ++a, ++p) {
          const double* ua = ut + static_cast<size_t>(a) * nkept;
          const double* ub = ut + static_cast<size_t>(b) * nkept;
          double* w = W2B_.data() + (static_cast<size_t>(s) * np_ + p) * mr;
          for (int i = 0; i < nkept; ++i) w[first + i] = ua[i] * ub[i];
          if (first) {
            const double kept = dot(nkept, ua, ub);
            w[0] = a == b ? std::max(0.0, rxx[a] - kept) : -kept;
          }
        }
    }
    grid_tables(r, np_ * B, W2B_.data(), TABB_.data(), gtmp_);
    block_z_ = false;
  }
}

bool FastEngine::prepare_mixed_model() {
  const FastRun& r = *run_;
  const int T = r.layout.T, TT = T * T;
  // Ut'Ut is the residualised Gram matrix of the SNP columns: diagonal, as no two tissues
  // share a sample.
  logdet0_ = 0.0;
  for (int a = 0; a < T; ++a) {
    if (!(rxx_[a] > 0.0)) return false;
    logdet0_ += std::log(rxx_[a]);
  }
  const size_t ld = static_cast<size_t>(np_) * r.block_size;
  const double* tab = TABB_.data() + static_cast<size_t>(slot_) * np_;
  constexpr int W = CHOLESKY_LANES;
  lanes(T);
  grid_exact_.assign(GRID_POINTS, 0);
  // The grid points CHOLESKY_LANES at a time, one to a lane (the last lanes of the last
  // round hold the identity).
  for (int j0 = 0; j0 < GRID_POINTS; j0 += W) {
    const int count = std::min(W, GRID_POINTS - j0);
    for (int l = 0; l < W; ++l) {
      if (l < count) {
        const double* packed = tab + static_cast<size_t>(j0 + l) * ld;
        int p = 0;
        for (int b = 0; b < T; ++b)
          for (int a = 0; a <= b; ++a, ++p)
            LA_[(a + b * T) * W + l] = LA_[(b + a * T) * W + l] = packed[p];
      } else {
        for (int e = 0; e < TT; ++e) LA_[e * W + l] = e % (T + 1) == 0 ? 1.0 : 0.0;
      }
    }
    // Systems from the basis are known to a relative error: a stricter bound for them, and
    // one that fails it computed in full (which decides, as it would have alone).
    bool ok[W];
    const bool basis = r.kb > 0;
    cholesky_lanes(T, LA_.data(), LL_.data(), ok, basis ? STRICT_PIVOT : SINGULAR_PIVOT);
    for (int l = 0; l < count; ++l) {
      if (ok[l]) continue;
      if (!basis) return false;
      grid_exact_[j0 + l] = 2;  // made below
    }
    double logdet[W];
    cholesky_log_det_lanes(T, LL_.data(), logdet);
    cholesky_inverse_lanes(T, LL_.data(), LAi_.data(), Lscratch_.data());
    for (int l = 0; l < count; ++l) {
      const int j = j0 + l;
      if (grid_exact_[j] == 2) {
        grid_exact_[j] = 0;
        if (!exact_grid_point(j)) return false;
        continue;
      }
      double* M2 = M2grid_.data() + static_cast<size_t>(j) * TT;
      double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * TT;
      unpack(T, tab + static_cast<size_t>(GRID_POINTS + j) * ld, 1, M2);
      logdetA_[j] = logdet[l];
      double tr = 0.0;
      for (int e = 0; e < TT; ++e) {
        Ainv[e] = LAi_[e * W + l];
        tr += Ainv[e] * M2[e];
      }
      trterm_[j] = tr;
    }
  }
  return true;
}

// The SNP's own decomposition, as the literal engine makes it; false when it fails (the
// literal engine would skip the SNP).
bool FastEngine::prepare_literal() {
  if (literal_tried_) return literal_ready_;
  literal_tried_ = true;
  const FastRun& r = *run_;
  if (!r.ensure_literal()) return false;
  const LiteralRun& lit = *r.literal;
  const int N = r.layout.N, T = r.layout.T, S = r.S;
  X_ = lit.design;
  std::copy_n(snp_columns_, static_cast<size_t>(N) * T, X_.begin() + static_cast<size_t>(S - T) * N);
  lambda_.resize(N - S);
  U_.resize(static_cast<size_t>(N) * (N - S));
  literal_ready_ =
      eigen_R_wo_Z(N, S, lit.K.data(), X_.data(), lambda_.data(), U_.data()) != DECOMPOSITION_FAILED;
  if (literal_ready_) {
    prepareSeparateOLS(N, S, T, r.layout.n.data(), X_.data(), separate_);
    if (r.heuristic) prepareCombinedOLS(N, S, T, X_.data(), combined_);
  }
  return literal_ready_;
}

SnpStatus FastEngine::prepare_snp(int slot, Diagnostics& diagnostics) {
  DiagnosticsScope in(diagnostics);
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N;
  snp_columns_ = block_ + static_cast<size_t>(slot) * N * T;
  rx_ = RX_.data() + static_cast<size_t>(slot) * N;
  rxx_ = RXX_.data() + static_cast<size_t>(slot) * T;
  unidentified_ = UNID_.data() + static_cast<size_t>(slot) * T;
  slot_ = slot;
  if (r.mixed_model) {
    Ut_ = UTB_.data() + static_cast<size_t>(slot) * T * r.nk;
    W2_ = W2B_.data() + static_cast<size_t>(slot) * np_ * r.mr;
  }
  literal_tried_ = literal_ready_ = false;
  snp_literal_ = false;
  series_.clear();
  SnpStatus status = SnpStatus::analyse;
  if (r.mixed_model) {
    // A design that is rank-deficient in some tissue is skipped, as the literal engine
    // skips it.
    if (std::any_of(unidentified_, unidentified_ + T, [](char u) { return u != 0; })) {
      status = SnpStatus::skip;
    } else if (!prepare_mixed_model()) {
      snp_literal_ = true;
      if (!prepare_literal()) status = SnpStatus::skip;
    }
  }
  return status;
}

// ---- per pair ----

void FastEngine::tissue_by_tissue(const int* genes, int count, PairResults& out) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N;
  rss_.assign(static_cast<size_t>(count) * T, NaN);
  dots_.resize(count);
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    const double* rx = rx_ + o;
    // Genes in runs of consecutive indices take one matrix-vector product.
    for (int i = 0; i < count;) {
      int j = i + 1;
      while (j < count && genes[j] == genes[j - 1] + 1) ++j;
      int run = j - i;
      dgemv_("T", &nk, &run, &ONE, r.resid.data() + static_cast<size_t>(genes[i]) * N + o, &N, rx,
             &INT_ONE, &ZERO, dots_.data() + i, &INT_ONE);
      i = j;
    }
    const double df = static_cast<double>(nk - r.P);
    for (int i = 0; i < count; ++i) {
      const size_t gk = static_cast<size_t>(genes[i]) * T + k;
      const size_t at = static_cast<size_t>(i) * T + k;
      double& p = out.p_tbt[at];
      if (unidentified_[k] || r.constant[gk]) {
        p = out.tbt_beta[at] = out.tbt_se[at] = NaN;
        continue;
      }
      const double xy = dots_[i];
      const double beta = xy / rxx_[k];
      double rss = r.rss0[gk] - beta * xy;
      if (!(rss >= CANCELLATION * r.rss0[gk])) {
        const double* y = r.resid.data() + static_cast<size_t>(genes[i]) * N + o;
        rss = 0.0;
        for (int s = 0; s < nk; ++s) {
          const double e = y[s] - beta * rx[s];
          rss += e * e;
        }
      }
      rss_[static_cast<size_t>(i) * T + k] = rss;
      const double se = std::sqrt(rss / df / rxx_[k]);
      p = tcdf(beta / se, r.tails[k]);
      // In the units of the values as read (the scaling is by an exact power of two).
      out.tbt_beta[at] = std::ldexp(beta, r.exponent[gk]);
      out.tbt_se[at] = std::ldexp(se, r.exponent[gk]);
    }
  }
}

// The sums at one variance ratio from the residual itself (no cancellation): over the kept
// directions one by one, over the cluster as the residual's squared norm less theirs.
void FastEngine::direct_sums(double log_delta, int g, const double* e, const double* c,
                             double* A1, double* A2) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N, nk = r.nk;
  const double delta = std::exp(log_delta);
  double s1 = 0.0, s2 = 0.0, kept = 0.0;
  for (int i = 0; i < nk; ++i) {
    double res = e[i];
    for (int t = 0; t < T; ++t) res -= Ut_[i + static_cast<size_t>(t) * nk] * c[t];
    const double d = 1.0 / (r.lambda_k[i] + delta);
    const double w = d * res * res;
    s1 += w;
    s2 += d * w;
    kept += res * res;
  }
  if (r.mz > 0) {
    double full = 0.0;
    for (int t = 0; t < T; ++t) {
      const int o = r.offset[t];
      const double* y = r.resid.data() + static_cast<size_t>(g) * N + o;
      const double sd = r.sd[static_cast<size_t>(g) * T + t];
      for (int s = 0; s < r.layout.n[t]; ++s) {
        const double res = y[s] / sd - c[t] * rx_[o + s];
        full += res * res;
      }
    }
    const double d = 1.0 / (r.lambda_z + delta);
    const double w = d * std::max(0.0, full - kept);
    s1 += w;
    s2 += d * w;
  }
  *A1 = s1;
  *A2 = s2;
}

// The expansion of A(delta) over grid interval j, made for the SNP on first need; null
// when the interval needs too many terms (the evaluations are then made in full).
const IntervalSeries* FastEngine::series_for(int j) {
  for (const IntervalSeries& s : series_)
    if (s.interval == j) return s.terms > 0 ? &s : nullptr;
  const FastRun& r = *run_;
  IntervalSeries s;
  s.interval = j;
  if (make_interval_series(r.mr, np_, W2_, r.lambda_r.data(), std::exp(r.log_delta[j]),
                           std::exp(r.log_delta[j + 1]), s))
    series_coefficients(r.mr, 1, r.weight_r.data(), s, s.trace);
  else
    s.terms = 0;
  series_.push_back(std::move(s));
  return series_.back().terms > 0 ? &series_.back() : nullptr;
}

// The likelihood's sums at variance ratios off the grid, for a set of pairs; A(delta) and
// Ut'D^2 Ut from the interval's expansion where one is given.
void FastEngine::evaluate(std::vector<Evaluation>& points) {
  const FastRun& r = *run_;
  const int T = r.layout.T, TT = T * T, mr = r.mr, T1 = T + 1, two = 2;
  constexpr int W = CHOLESKY_LANES;
  // The SNP's part of a point (A and Ut'D^2 Ut, their factorisation, tr D) is the same for
  // the pairs whose bisections are at one variance ratio of one interval (the first rounds
  // of the genes whose roots share it): made once for each such ratio.
  shared_.clear();
  point_shared_.resize(points.size());
  for (size_t n = 0; n < points.size(); ++n) {
    const Evaluation& q = points[n];
    size_t u = 0;
    while (u < shared_.size() && !(shared_[u].series == q.series &&
                                   shared_[u].log_delta == q.log_delta))
      ++u;
    if (u == shared_.size()) shared_.push_back({q.series, q.log_delta});
    point_shared_[n] = static_cast<int>(u);
  }
  const size_t nu = shared_.size();
  SAM_.resize(nu * 2 * np_);
  SAinv_.resize(nu * TT);
  SM2_.resize(nu * TT);
  Sval_.resize(nu * 4);  // tr D, tr(A^-1 M2), log det A, positive definite
  lanes(T);
  // CHOLESKY_LANES ratios at a time, each system in its lane of one factorisation.
  for (size_t u0 = 0; u0 < nu; u0 += W) {
    const int count = static_cast<int>(std::min<size_t>(W, nu - u0));
    for (int l = 0; l < W; ++l) {
      if (l >= count) {
        for (int e = 0; e < TT; ++e) LA_[e * W + l] = e % (T + 1) == 0 ? 1.0 : 0.0;
        continue;
      }
      const SharedPoint& sp = shared_[u0 + l];
      const double delta = std::exp(sp.log_delta);
      double* AM = SAM_.data() + (u0 + l) * 2 * np_;
      double trD = 0.0;
      if (sp.series != nullptr) {
        double tr[2];
        series_at(*sp.series, np_, delta, AM, AM + np_);
        series_at(sp.series->trace.data(), sp.series->terms, 1, sp.series->center, delta, tr,
                  tr + 1);
        trD = tr[0];
      } else {
        dv_.resize(static_cast<size_t>(mr) * 2);
        for (int i = 0; i < mr; ++i) {
          const double d = 1.0 / (r.lambda_r[i] + delta);
          dv_[i] = d;
          dv_[mr + i] = d * d;
          trD += r.weight_r[i] * d;
        }
        dgemm_("T", "N", &np_, &two, &mr, &ONE, W2_, &mr, dv_.data(), &mr, &ZERO, AM, &np_);
      }
      Sval_[(u0 + l) * 4] = trD;
      int p = 0;
      for (int bb = 0; bb < T; ++bb)
        for (int aa = 0; aa <= bb; ++aa, ++p)
          LA_[(aa + bb * T) * W + l] = LA_[(bb + aa * T) * W + l] = AM[p];
    }
    bool ok[W];
    double logdet[W];
    cholesky_lanes(T, LA_.data(), LL_.data(), ok);
    cholesky_log_det_lanes(T, LL_.data(), logdet);
    cholesky_inverse_lanes(T, LL_.data(), LAi_.data(), Lscratch_.data());
    for (int l = 0; l < count; ++l) {
      const size_t u = u0 + l;
      double* Ainv = SAinv_.data() + u * TT;
      double* M2 = SM2_.data() + u * TT;
      unpack(T, SAM_.data() + u * 2 * np_ + np_, 1, M2);
      double tr = 0.0;
      for (int e = 0; e < TT; ++e) {
        Ainv[e] = LAi_[e * W + l];
        tr += Ainv[e] * M2[e];
      }
      Sval_[u * 4 + 1] = tr;
      Sval_[u * 4 + 2] = logdet[l];
      Sval_[u * 4 + 3] = ok[l] ? 1.0 : 0.0;
    }
  }
  // Each pair's part: b, e'De and b2, e'D^2 e, then its sums.
  bsv_.resize(static_cast<size_t>(2) * T1);
  cvec_.resize(static_cast<size_t>(2) * T);
  IA_.resize(TT);
  for (size_t n = 0; n < points.size(); ++n) {
    Evaluation& q = points[n];
    const size_t u = point_shared_[n];
    q.singular = Sval_[u * 4 + 3] == 0.0;
    if (q.singular) {
      if (q.full != nullptr) q.full->singular = true;
      continue;
    }
    double* b = bsv_.data();
    double* b2 = b + T1;
    if (q.series != nullptr) {
      series_at(q.gene_coef, q.series->terms, T1, q.series->center, std::exp(q.log_delta), b, b2);
    } else {
      const double delta = std::exp(q.log_delta);
      dv_.resize(static_cast<size_t>(mr) * 2);
      for (int i = 0; i < mr; ++i) {
        const double d = 1.0 / (r.lambda_r[i] + delta);
        dv_[i] = d;
        dv_[mr + i] = d * d;
      }
      dgemm_("T", "N", &T1, &two, &mr, &ONE, q.in->F, &mr, dv_.data(), &mr, &ZERO, b, &T1);
    }
    const double* Ainv = SAinv_.data() + u * TT;
    const double* M2 = SM2_.data() + u * TT;
    double* c = cvec_.data();
    double* mc = c + T;
    double A1, A2, s1, s2;
    expanded_sums(T, 1, b, b2, T1, Ainv, M2, c, &A1, &A2, &s1, &s2, mc);
    if (!(A1 >= CANCELLATION * s1) || !(A2 >= CANCELLATION * s2))
      direct_sums(q.log_delta, q.in->g, q.in->e, c, &A1, &A2);
    q.A1 = A1;
    q.A2 = A2;
    q.C = Sval_[u * 4] - Sval_[u * 4 + 1];
    if (q.full != nullptr) {
      Point& pt = *q.full;
      pt.log_delta = q.log_delta;
      pt.A1 = A1;
      pt.A2 = A2;
      pt.C = q.C;
      pt.singular = false;
      pt.logdetA = Sval_[u * 4 + 2];
      unpack(T, SAM_.data() + u * 2 * np_, 1, IA_.data());
      pt.A = IA_;
      pt.Ainv.assign(Ainv, Ainv + TT);
      pt.c.assign(c, c + T);
    }
  }
}

// The inner products of gene g's cluster part with the SNP's residualised columns rx (T):
// each a sum over its tissue's samples, as the cluster part is orthogonal to U.
void FastEngine::cluster_products(int g, const double* rx, double* cl) const {
  const FastRun& r = *run_;
  const int N = r.layout.N;
  const double* y = r.Ycl.data() + static_cast<size_t>(g) * N;
  for (int t = 0; t < r.layout.T; ++t) {
    const int o = r.offset[t];
    cl[t] = dot(r.layout.n[t], y + o, rx + o);
  }
}

// F = [diag(e) Ut | e.e] of a gene on the reduced rows (mr x (T + 1)); on the cluster's row
// the inner products of its cluster part (cl) and its squared norm.
void FastEngine::fill_F(const double* ut, int g, const double* cl, double* F) {
  const FastRun& r = *run_;
  const int T = r.layout.T, nk = r.nk, mr = r.mr;
  const int first = r.mz > 0 ? 1 : 0;
  const double* e = r.E.data() + static_cast<size_t>(g) * nk;
  for (int t = 0; t < T; ++t) {
    const double* u = ut + static_cast<size_t>(t) * nk;
    double* f = F + static_cast<size_t>(t) * mr;
    for (int i = 0; i < nk; ++i) f[first + i] = e[i] * u[i];
    if (first) f[0] = cl[t];
  }
  double* f = F + static_cast<size_t>(T) * mr;
  if (first) f[0] = r.E0[g];
  for (int i = 0; i < nk; ++i) f[first + i] = e[i] * e[i];
}

// The gene products of a batch of the SNP's pairs: F, and b, e'De,
// then b2 = Ut' D^2 e, e'D^2 e of every gene at every grid point.
void FastEngine::batch_products(const int* genes, int count) {
  const FastRun& r = *run_;
  const int T = r.layout.T, mr = r.mr, T1 = T + 1;
  F_.resize(static_cast<size_t>(mr) * T1 * count);
  kept_.resize(T);
  for (int b = 0; b < count; ++b) {
    if (r.mz > 0) cluster_products(genes[b], rx_, kept_.data());
    fill_F(Ut_, genes[b], kept_.data(), F_.data() + static_cast<size_t>(b) * T1 * mr);
  }
  const int rows = T1 * count, cols = 2 * GRID_POINTS;
  Z_.resize(static_cast<size_t>(rows) * cols);
  grid_tables(r, rows, F_.data(), Z_.data(), gtmp_);
}

// With every gene paired with every SNP and few genes, the gene products of all slots of
// the block in one product (each slot's rows in a place of their own).
bool FastEngine::block_products(const int* genes, int count) {
  const FastRun& r = *run_;
  const int T = r.layout.T, T1 = T + 1, mr = r.mr, B = r.block_size, G = r.G, N = r.layout.N;
  if (count != G || static_cast<long long>(B) * T1 * G > BLOCK_ROWS) return false;
  for (int i = 0; i < count; ++i)
    if (genes[i] != i) return false;
  if (block_z_) return true;
  // The inner products of the genes' cluster parts with every SNP column of the block.
  XYB_.assign(static_cast<size_t>(T) * G * B, 0.0);
  std::vector<double> xy(static_cast<size_t>(G) * B);
  for (int k = 0; k < T && r.mz > 0; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    dgemm_("T", "N", &G, &B, &nk, &ONE, r.Ycl.data() + o, &N, RX_.data() + o, &N, &ZERO,
           xy.data(), &G);
    for (int s = 0; s < B; ++s)
      for (int g = 0; g < G; ++g)
        XYB_[(static_cast<size_t>(s) * G + g) * T + k] = xy[static_cast<size_t>(s) * G + g];
  }
  const int rows = B * T1 * G, cols = 2 * GRID_POINTS;
  FB_.resize(static_cast<size_t>(mr) * rows);
  for (int s = 0; s < B; ++s)
    for (int g = 0; g < G; ++g)
      fill_F(UTB_.data() + static_cast<size_t>(s) * T * r.nk, g,
             XYB_.data() + (static_cast<size_t>(s) * G + g) * T,
             FB_.data() + (static_cast<size_t>(s) * G + g) * T1 * mr);
  ZB_.resize(static_cast<size_t>(rows) * cols);
  grid_tables(r, rows, FB_.data(), ZB_.data(), gtmp_);
  block_z_ = true;
  return true;
}

// Grid point j's A and M2 in full (from the SNP's products, not the basis), their
// factorisation, inverse and trace term; false when A is singular.
bool FastEngine::exact_grid_point(int j) {
  const FastRun& r = *run_;
  const int T = r.layout.T, TT = T * T, mr = r.mr, two = 2;
  grid_columns(j);
  gprod_.resize(static_cast<size_t>(np_) * 2);
  dgemm_("T", "N", &np_, &two, &mr, &ONE, W2_, &mr, gcol_.data(), &mr, &ZERO, gprod_.data(), &np_);
  IA_.resize(TT);
  IL_.resize(TT);
  Iscratch_.resize(2 * TT);
  double* M2 = M2grid_.data() + static_cast<size_t>(j) * TT;
  double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * TT;
  unpack(T, gprod_.data(), 1, IA_.data());
  unpack(T, gprod_.data() + np_, 1, M2);
  if (!cholesky(T, IA_.data(), IL_.data())) return false;
  logdetA_[j] = cholesky_log_det(T, IL_.data());
  cholesky_inverse(T, IL_.data(), Ainv, Iscratch_.data());
  double tr = 0.0;
  for (int e = 0; e < TT; ++e) tr += Ainv[e] * M2[e];
  trterm_[j] = tr;
  grid_exact_[j] = 1;
  return true;
}

// The derivative of one pair at grid point j in full; false when A is singular there.
bool FastEngine::exact_gene_point(const PairInput& in, int j, double* deriv) {
  const FastRun& r = *run_;
  const int T = r.layout.T, T1 = T + 1, mr = r.mr, two = 2;
  if (grid_exact_[j] == 0 && !exact_grid_point(j)) return false;
  grid_columns(j);
  gprod_.resize(static_cast<size_t>(T1) * 2 + 3 * static_cast<size_t>(T));
  double* z = gprod_.data();
  dgemm_("T", "N", &T1, &two, &mr, &ONE, in.F, &mr, gcol_.data(), &mr, &ZERO, z, &T1);
  double* c = z + 2 * T1;
  double A1, A2, s1, s2;
  const size_t TT = static_cast<size_t>(T) * T;
  expanded_sums(T, 1, z, z + T1, T1, Ainvgrid_.data() + j * TT, M2grid_.data() + j * TT, c, &A1,
                &A2, &s1, &s2, c + T);
  if (!(A1 >= CANCELLATION * s1) || !(A2 >= CANCELLATION * s2))
    direct_sums(r.log_delta[j], in.g, in.e, c, &A1, &A2);
  *deriv = reml_derivative(r.m, A1, A2, r.trD[j] - trterm_[j]);
  return true;
}

// Whether the sign of the derivative at grid point j is told by its sums from the basis
// (A1, A2, tr(A^-1 M2) there, each of the exact one's (1 -+ eps) multiples in the order of
// positive semi-definite matrices; see fast_model.h): with r the GLS residual and c~ the
// effects from the basis, |c~ - c|_A <= eps sqrt(A1) / (1 - eps), and |D r~| differs from
// |D r| by at most sqrt(d_max) times that.
bool derivative_sign_told(const FastRun& r, int j, double A1, double A2, double s1, double s2,
                          double t) {
  if (!(A1 >= CANCELLATION * s1) || !(A2 >= CANCELLATION * s2) || !(t >= 0.0) ||
      !std::isfinite(A1) || !std::isfinite(A2))
    return false;
  const double e1 = r.grid_eps[j], e2 = r.grid_eps[GRID_POINTS + j];
  const double A1lo = A1 / (1.0 + e1), A1hi = A1 / (1.0 - e1);
  const double shift = std::sqrt(r.dmax[j]) * e1 * std::sqrt(A1hi) / (1.0 - e1);
  const double r2lo = std::max(0.0, std::sqrt(A2 / (1.0 + e2)) - shift);
  const double r2hi = std::sqrt(A2 / (1.0 - e2)) + shift;
  const double tlo = t * (1.0 - e1) / (1.0 + e2), thi = t * (1.0 + e1) / (1.0 - e2);
  const double m = r.m, trD = r.trD[j];
  const double flo = 0.5 * (m * r2lo * r2lo / A1hi - (trD - tlo));
  const double fhi = 0.5 * (m * r2hi * r2hi / A1lo - (trD - thi));
  const double margin = DERIVATIVE_ROUNDING * (m * r2hi * r2hi / A1lo + trD + thi);
  return flo > margin || fhi < -margin;
}

// Stage 1: the derivative of every pair of the batch at every grid point from the grid
// tables (one product per grid point over the batch), and the end points' sums.
void FastEngine::grid_scan(const std::vector<PairInput>& pairs, const double* z0, int ldz) {
  const FastRun& r = *run_;
  const int T = r.layout.T, T1 = T + 1, nb = static_cast<int>(pairs.size());
  cgrid_.resize(static_cast<size_t>(T) * nb);
  scratch_.resize(static_cast<size_t>(T) * nb);
  sA1_.resize(nb);
  sA2_.resize(nb);
  s1_.resize(nb);
  s2_.resize(nb);
  for (int b = 0; b < nb; ++b) scans_[b].singular = false;
  for (int j = 0; j < GRID_POINTS; ++j) {
    const double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * T * T;
    const double* M2 = M2grid_.data() + static_cast<size_t>(j) * T * T;
    expanded_sums(T, nb, z0 + static_cast<size_t>(j) * ldz,
                  z0 + static_cast<size_t>(GRID_POINTS + j) * ldz, T1, Ainv, M2, cgrid_.data(),
                  sA1_.data(), sA2_.data(), s1_.data(), s2_.data(), scratch_.data());
    const double C = r.trD[j] - trterm_[j];
    // Between the ends, with the grid's basis, the products are known to a relative error:
    // the sign of the derivative from them where they tell it, otherwise the point in full.
    const bool from_basis = r.kb > 0 && j != 0 && j != GRID_POINTS - 1;
    for (int b = 0; b < nb; ++b) {
      GridScan& scan = scans_[b];
      if (from_basis) {
        if (grid_exact_[j] == 0 &&
            derivative_sign_told(r, j, sA1_[b], sA2_[b], s1_[b], s2_[b], trterm_[j])) {
          scan.deriv[j] = reml_derivative(r.m, sA1_[b], sA2_[b], C);
        } else if (!exact_gene_point(pairs[b], j, &scan.deriv[j])) {
          scan.deriv[j] = NaN;
          scan.singular = true;
        }
        continue;
      }
      const double* c = cgrid_.data() + static_cast<size_t>(b) * T;
      double A1 = sA1_[b], A2 = sA2_[b];
      if (!(A1 >= CANCELLATION * s1_[b]) || !(A2 >= CANCELLATION * s2_[b]))
        direct_sums(r.log_delta[j], pairs[b].g, pairs[b].e, c, &A1, &A2);
      scan.deriv[j] = reml_derivative(r.m, A1, A2, C);
      if (j == 0 || j == GRID_POINTS - 1) {
        const int end = j == 0 ? 0 : 1;
        scan.A1[end] = A1;
        scan.A2[end] = A2;
        scan.C[end] = C;
        scan.c[end].assign(c, c + T);
      }
    }
  }
}

// An end of the grid as a candidate point.
void FastEngine::end_point(const GridScan& scan, int end, Point& p) const {
  const FastRun& r = *run_;
  const int T = r.layout.T, j = end == 0 ? 0 : GRID_POINTS - 1;
  p.log_delta = r.log_delta[j];
  p.A1 = scan.A1[end];
  p.A2 = scan.A2[end];
  p.C = scan.C[end];
  p.singular = false;
  p.logdetA = logdetA_[j];
  const double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * T * T;
  p.Ainv.assign(Ainv, Ainv + static_cast<size_t>(T) * T);
  p.c = scan.c[end];
  p.A.resize(static_cast<size_t>(T) * T);
  unpack(T, TABB_.data() + static_cast<size_t>(slot_) * np_ + static_cast<size_t>(j) * np_ * r.block_size,
         1, p.A.data());
}

// Stage 2: bis_root_REML_wo_Z of every interval where a pair's derivative falls through
// zero (f1 > 0 at grid j, f2 < 0 at grid j + 1), tolerance 1e-4, from the upper end; the
// bisections of the batch in lockstep, round by round. Each evaluation comes from the
// interval's expansion (the SNP's, made once for all its genes, and the gene's own): some
// twenty terms in one product each, against two products per evaluation of the sums.
void FastEngine::bisect(const std::vector<PairInput>& pairs) {
  const FastRun& r = *run_;
  const int nb = static_cast<int>(pairs.size());
  tasks_.clear();
  for (int b = 0; b < nb; ++b)
    for (int j = 0; j + 1 < GRID_POINTS; ++j) {
      const double f1 = scans_[b].deriv[j], f2 = scans_[b].deriv[j + 1];
      if (!(f1 * f2 < 0.0 && f1 > 0.0 && f2 < 0.0)) continue;
      tasks_.emplace_back();
      Task& t = tasks_.back();
      t.b = b;
      t.j = j;
      t.x_r = r.log_delta[j + 1];
      t.d = r.log_delta[j] - r.log_delta[j + 1];
      t.series = series_for(j);
    }
  // The pairs' own expansions (series_for may move the SNP's: taken after all of them).
  for (Task& t : tasks_)
    if (t.series != nullptr) {
      t.series = series_for(t.j);
      series_coefficients(r.mr, r.layout.T + 1, pairs[t.b].F, *t.series, t.gene_coef);
    }
  std::vector<int> running;
  for (size_t k = 0; k < tasks_.size(); ++k) running.push_back(static_cast<int>(k));
  for (int round = 0; round < 100 && !running.empty(); ++round) {
    points_.clear();
    for (int k : running) {
      Task& t = tasks_[k];
      t.d *= 0.5;
      Evaluation q;
      q.in = &pairs[t.b];
      q.series = t.series;
      q.gene_coef = t.gene_coef.data();
      q.log_delta = t.x_r + t.d;
      q.full = &t.last;
      points_.push_back(q);
    }
    evaluate(points_);
    std::vector<int> still;
    for (size_t n = 0; n < running.size(); ++n) {
      Task& t = tasks_[running[n]];
      const Evaluation& q = points_[n];
      if (q.singular) {
        t.state = Task::singular;
        continue;
      }
      const double f = reml_derivative(r.m, q.A1, q.A2, q.C);
      if (f <= 0.0) {
        t.x_r = q.log_delta;
        std::swap(t.root, t.last);
        t.root_at_x_r = true;
      }
      if (std::fabs(t.d) < 1e-4 || f == 0.0)
        t.state = Task::settled;
      else
        still.push_back(running[n]);
    }
    running.swap(still);
  }
  for (int k : running) tasks_[k].state = Task::unsettled;
  // The settled roots, evaluated for their likelihoods and GLS where no round did (a root
  // at the interval's upper end).
  points_.clear();
  for (Task& t : tasks_) {
    if (t.state != Task::settled || t.root_at_x_r) continue;
    Evaluation q;
    q.in = &pairs[t.b];
    q.series = t.series;
    q.gene_coef = t.gene_coef.data();
    q.log_delta = t.x_r;
    q.full = &t.root;
    points_.push_back(q);
  }
  evaluate(points_);
  for (Task& t : tasks_)
    if (t.state == Task::settled && t.root.singular) t.state = Task::singular;
}

// Stage 3: the candidates as the literal search takes them (the ends, then the interior
// zeros from a rise to a fall in grid order), the one of the largest likelihood kept; then
// the GLS there. The bisections of pair b of the batch are those of tasks_[first..] with its b.
void FastEngine::best_point(const PairInput& in, int b, size_t first, PairResults& out) {
  const FastRun& r = *run_;
  const GridScan& scan = scans_[b];
  const int m = r.m;
  if (scan.singular) {
    literal_pair(in.g, in.i, out);
    return;
  }
  double best_ll = -LARGEST_DOUBLE;
  int best_end = -1;  // an end of the grid, or a root
  const Point* best_root = nullptr;
  for (int end = 0; end < 2; ++end) {
    const int j = end == 0 ? 0 : GRID_POINTS - 1;
    if (end == 0 ? !(scan.deriv[j] < 1e-10) : !(scan.deriv[j] > -1e-10)) continue;
    const double ll = reml_likelihood(m, scan.A1[end], r.sumlog[j] + logdetA_[j] - logdet0_);
    if (ll > best_ll) {
      best_ll = ll;
      best_end = end;
    }
  }
  for (size_t k = first; k < tasks_.size() && tasks_[k].b == b; ++k) {
    const Task& t = tasks_[k];
    switch (t.state) {
      case Task::singular: literal_pair(in.g, in.i, out); return;
      case Task::unsettled: engine_fatal("Too many bisections in rtbis\n"); return;
      default: break;
    }
    const double ll =
        reml_likelihood(m, t.root.A1, sumlog_at(t.root.log_delta) + t.root.logdetA - logdet0_);
    if (ll > best_ll) {
      best_ll = ll;
      best_root = &t.root;
      best_end = -1;
    }
  }
  if (best_end >= 0) {
    end_point(scan, best_end, best_);
    gls(best_, in.g, in.i, out);
  } else if (best_root != nullptr) {
    gls(*best_root, in.g, in.i, out);
  } else {
    // No candidate (the derivative is not-a-number everywhere): delta 1, as the literal
    // search leaves it.
    points_.assign(1, Evaluation{});
    points_[0].in = &in;
    points_[0].log_delta = 0.0;
    points_[0].full = &best_;
    evaluate(points_);
    if (best_.singular) {
      literal_pair(in.g, in.i, out);
      return;
    }
    gls(best_, in.g, in.i, out);
  }
}

void FastEngine::search_batch(const std::vector<PairInput>& pairs, const double* z0, int ldz,
                              PairResults& out) {
  grid_scan(pairs, z0, ldz);
  const int nb = static_cast<int>(pairs.size());
  bisect(pairs);
  size_t first = 0;
  for (int b = 0; b < nb && !engine_fatal_pending(); ++b) {
    best_point(pairs[b], b, first, out);
    while (first < tasks_.size() && tasks_[first].b == b) ++first;
  }
}

double FastEngine::sumlog_at(double log_delta) const {
  const FastRun& r = *run_;
  const double delta = std::exp(log_delta);
  double s = 0.0;
  for (int i = 0; i < r.mr; ++i) s += r.weight_r[i] * std::log(r.lambda_r[i] + delta);
  return s;
}

// GLS at the chosen variance ratio: effects A^-1 b, covariance sigma_g^2 A^-1, standard
// errors and correlations as the literal GLS forms them, then the z-equivalents.
void FastEngine::gls(const Point& p, int g, int i, PairResults& out) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N;
  const size_t at = static_cast<size_t>(i) * T;
  const double delta = std::exp(p.log_delta);
  const double sigma_g = p.A1 / r.m;
  const double sigma_e = sigma_g * delta;
  out.share[i] = sigma_g / (sigma_g + sigma_e);
  std::vector<double>& cov = work_;
  cov.assign(static_cast<size_t>(T) * T, 0.0);
  for (size_t a = 0; a < cov.size(); ++a) cov[a] = p.Ainv[a] * sigma_g;
  double* beta = &out.beta[at];
  std::copy_n(p.c.data(), T, beta);
  std::vector<double> se(T);
  if (r.new_random_effects) {
    double* R = &out.R[at * T];
    for (int a = 0; a < T; ++a) se[a] = std::sqrt(cov[a + static_cast<size_t>(a) * T]);
    for (int b = 0; b < T; ++b)
      for (int a = 0; a < T; ++a)
        R[a + static_cast<size_t>(b) * T] = (1.0 / se[a] * cov[a + static_cast<size_t>(b) * T]) * (1.0 / se[b]);
  } else {
    // The older model: standard errors from the row sums of the inverse SNP covariance,
    // which is A / sigma_g^2.
    for (int a = 0; a < T; ++a) {
      double row = 0.0;
      for (int b = 0; b < T; ++b) row += p.A[a + static_cast<size_t>(b) * T] / sigma_g;
      se[a] = std::sqrt(1.0 / row);
    }
  }
  if (r.heuristic) {
    // The ratio of the tissue's own least-squares standard error to the pooled one, both
    // on the standardised values.
    double pooled = 0.0;
    std::vector<double> rss_std(T);
    for (int k = 0; k < T; ++k) {
      const double sd = r.sd[static_cast<size_t>(g) * T + k];
      rss_std[k] = rss_[at + k] / (sd * sd);
      pooled += rss_std[k];
    }
    const double s2_pooled = pooled / static_cast<double>(N - r.S);
    for (int k = 0; k < T; ++k) {
      const double se_sep = std::sqrt(rss_std[k] / static_cast<double>(r.layout.n[k] - r.P) / rxx_[k]);
      const double se_comb = std::sqrt(s2_pooled / rxx_[k]);
      se[k] = (se[k] * se_sep) / se_comb;
    }
  }
  for (int k = 0; k < T; ++k)
    out.sigma[at + k] = z_equivalent_sigma(beta[k], se[k], r.tails[k]);
}

// The pair by the literal computation, on the gene's standardised values (its residuals
// divided by its standard deviations serve, as they differ by intercept and covariate terms).
void FastEngine::literal_pair(int g, int i, PairResults& out) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N;
  const size_t at = static_cast<size_t>(i) * T;
  ++out.literal_pairs;
  if (!prepare_literal()) {
    std::fill_n(&out.beta[at], T, NaN);
    std::fill_n(&out.sigma[at], T, NaN);
    std::fill_n(&out.R[at * T], static_cast<size_t>(T) * T, NaN);
    out.share[i] = NaN;
    return;
  }
  const LiteralRun& lit = *r.literal;
  ystd_.resize(N);
  for (int k = 0; k < T; ++k) {
    const double sd = r.sd[static_cast<size_t>(g) * T + k];
    const double* y = r.resid.data() + static_cast<size_t>(g) * N + r.offset[k];
    for (int s = 0; s < r.layout.n[k]; ++s) ystd_[r.offset[k] + s] = y[s] / sd;
  }
  mixedModelEffects(N, r.S, T, r.layout.n.data(), ystd_.data(), X_.data(), lit.xi.data(),
                    lit.K_vectors.data(), lambda_.data(), U_.data(), r.new_random_effects ? 1 : 0,
                    r.heuristic ? 1 : 0, REML_LOG_DELTA_LOWER, REML_LOG_DELTA_UPPER,
                    REML_GRID_INTERVALS, &out.beta[at], &out.sigma[at], &out.R[at * T],
                    &out.share[i], &separate_, r.heuristic ? &combined_ : nullptr);
}

void FastEngine::fit_pairs(const int* genes, int count, PairResults& out,
                           Diagnostics& diagnostics) {
  DiagnosticsScope in(diagnostics);
  const FastRun& r = *run_;
  const int T = r.layout.T;
  out.resize(T, count, r.mixed_model);
  tissue_by_tissue(genes, count, out);
  if (r.mixed_model) {
    // The literal engine's not-a-number of a gene constant in a tissue.
    const double minus_nan = -NaN;
    const bool whole_block = !snp_literal_ && block_products(genes, count);
    const int T1 = T + 1;
    std::vector<int> batch, positions;
    std::vector<PairInput> pairs;
    // The pairs left for the search, batch by batch.
    auto search = [&] {
      if (batch.empty()) return;
      const int nb = static_cast<int>(batch.size());
      pairs.assign(nb, PairInput{});
      const double* z0;
      int ldz;
      if (whole_block) {
        // The whole block's products: the slot's genes are consecutive rows there.
        ldz = r.block_size * T1 * r.G;
        z0 = ZB_.data() + (static_cast<size_t>(slot_) * r.G + batch[0]) * T1;
      } else {
        batch_products(batch.data(), nb);
        ldz = T1 * nb;
        z0 = Z_.data();
      }
      for (int b = 0; b < nb; ++b) {
        PairInput& in = pairs[b];
        in.g = batch[b];
        in.i = positions[b];
        in.e = r.E.data() + static_cast<size_t>(in.g) * r.nk;
        in.F = whole_block ? FB_.data() + (static_cast<size_t>(slot_) * r.G + in.g) * T1 * r.mr
                           : F_.data() + static_cast<size_t>(b) * T1 * r.mr;
        in.z = z0 + static_cast<size_t>(b) * T1;
        in.ldz = ldz;
      }
      search_batch(pairs, z0, ldz, out);
      batch.clear();
      positions.clear();
    };
    for (int i = 0; i < count && !engine_fatal_pending(); ++i) {
      const int g = genes[i];
      const size_t at = static_cast<size_t>(i) * T;
      const bool constant = r.any_constant[g] != 0;
      // In the whole block's products a batch is a run of consecutive genes.
      if (whole_block && (constant || (!batch.empty() && batch.back() + 1 != g))) search();
      if (constant) {
        std::fill_n(&out.beta[at], T, minus_nan);
        std::fill_n(&out.sigma[at], T, minus_nan);
        if (r.new_random_effects) std::fill_n(&out.R[at * T], static_cast<size_t>(T) * T, minus_nan);
        out.share[i] = minus_nan;
      } else if (snp_literal_) {
        literal_pair(g, i, out);
      } else {
        batch.push_back(g);
        positions.push_back(i);
        if (static_cast<int>(batch.size()) == GENE_BATCH) search();
      }
    }
    if (!engine_fatal_pending()) search();
  }
}

// The block's residualised SNP columns as prepare_block formed them.
bool FastEngine::residual_columns(ResidualColumns& columns) const {
  columns.residuals = RX_.data();
  columns.ld = run_->layout.N;
  columns.squared_norms = RXX_.data();
  columns.unidentified = UNID_.data();
  return true;
}

}  // namespace

bool FastRun::ensure_literal() const {
  std::call_once(literal_once, [this] {
    // An individual-sized run rebuilds K from its groups: the very matrix the loader made.
    if (literal->K.empty() && groups.r > 0)
      literal->K = expand_groups(groups, Kr, ridge, layout.N);
    // K decomposed once already succeeded as a projection: what this one says is not news.
    Diagnostics repeated;
    DiagnosticsScope quiet(repeated);
    literal_ok = decompose_sharing_matrix(*literal);
  });
  return literal_ok;
}

std::unique_ptr<Engine> fast_engine(std::shared_ptr<const FastRun> run) {
  return std::make_unique<FastEngine>(std::move(run));
}
