// The fast engine per SNP and per pair: residualised least squares for the tissue-by-tissue
// p-values; the REML search and the GLS of the mixed model through the identities of
// fast_model.h, at the same grid points and bisection steps as the literal search.

#include <algorithm>
#include <cmath>
#include <limits>

#include "blas_lapack.h"
#include "fast_model.h"
#include "literal.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LARGEST_DOUBLE = 1.7976931348623157e308;
constexpr int DECOMPOSITION_FAILED = -100000;
// Genes whose grid products are formed in one matrix product.
constexpr int GENE_BATCH = 32;
// Rows of the gene products of a whole block, at most.
constexpr long long BLOCK_ROWS = 1024;
// Below this share of its leading term a REML sum is computed again from the residual,
// where the expanded form would have lost digits to cancellation.
constexpr double CANCELLATION = 1e-4;
// Squared pivot bound of a system taken as numerically singular (as for design matrices).
constexpr double SINGULAR_PIVOT = 1e-10;

// ---- small symmetric positive definite systems (T x T, column-major) ----

// Lower Cholesky factor of A into L; false when A is not numerically positive definite
// (a squared pivot below SINGULAR_PIVOT of its diagonal element).
bool cholesky(int n, const double* A, double* L) {
  for (int j = 0; j < n; ++j) {
    double d = A[j + j * n];
    for (int k = 0; k < j; ++k) d -= L[j + k * n] * L[j + k * n];
    if (!(d > SINGULAR_PIVOT * A[j + j * n]) || !std::isfinite(d)) return false;
    const double p = std::sqrt(d);
    L[j + j * n] = p;
    for (int i = j + 1; i < n; ++i) {
      double s = A[i + j * n];
      for (int k = 0; k < j; ++k) s -= L[i + k * n] * L[j + k * n];
      L[i + j * n] = s / p;
    }
    for (int i = 0; i < j; ++i) L[i + j * n] = 0.0;
  }
  return true;
}

double cholesky_log_det(int n, const double* L) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::log(L[i + i * n]);
  return 2.0 * s;
}

// Ainv = (L L')^-1, full symmetric; scratch holds n x n.
void cholesky_inverse(int n, const double* L, double* Ainv, double* scratch) {
  double* Li = scratch;  // L^-1, lower
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) Li[i + j * n] = 0.0;
    Li[j + j * n] = 1.0 / L[j + j * n];
    for (int i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (int k = j; k < i; ++k) s -= L[i + k * n] * Li[k + j * n];
      Li[i + j * n] = s / L[i + i * n];
    }
  }
  for (int b = 0; b < n; ++b)
    for (int a = 0; a <= b; ++a) {
      double s = 0.0;
      for (int k = b; k < n; ++k) s += Li[k + a * n] * Li[k + b * n];
      Ainv[a + b * n] = Ainv[b + a * n] = s;
    }
}

// y = M x, M n x n.
void multiply(int n, const double* M, const double* x, double* y) {
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) y[i] += M[i + j * n] * x[j];
}

// tr(Ainv M) for symmetric matrices.
double trace_of_product(int n, const double* Ainv, const double* M) {
  double s = 0.0;
  for (int i = 0; i < n * n; ++i) s += Ainv[i] * M[i];
  return s;
}

double dot(int n, const double* a, const double* b) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

double quadratic_form(int n, const double* M, const double* c) {
  double s = 0.0;
  for (int j = 0; j < n; ++j) {
    double col = 0.0;
    for (int i = 0; i < n; ++i) col += M[i + j * n] * c[i];
    s += col * c[j];
  }
  return s;
}

// The REML likelihood and its derivative as the literal search forms them from its sums.
double likelihood(int m, double A1, double B) {
  const double md = static_cast<double>(m);
  return 0.5 * (md * ((std::log(md / 6.283185307179586) - 1.0) - std::log(A1)) - B);
}
double derivative(int m, double A1, double A2, double C) {
  return 0.5 * (static_cast<double>(m) * A2 / A1 - C);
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

// How the bisection of one grid interval ended.
enum class Bisection { settled, singular, unsettled };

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
      deriv_.resize(GRID_POINTS);
    }
  }

  std::unique_ptr<Engine> worker() const override { return std::make_unique<FastEngine>(run_); }

  void prepare_block(const double* snp_columns, const char* present) override;
  SnpStatus prepare_snp(int slot, Diagnostics& diagnostics) override;
  void fit_pairs(const int* genes, int count, PairResults& out, Diagnostics& diagnostics) override;

 private:
  bool prepare_mixed_model();
  bool prepare_literal();
  void tissue_by_tissue(const int* genes, int count, PairResults& out);
  void mixed_model_batch(const int* genes, const int* positions, int count, PairResults& out);
  void fill_F(const double* ut, int g, const double* xy, double* F) const;
  bool block_products(const int* genes, int count);
  double sumlog_at(double log_delta) const;
  // The search of one pair in its stages: the grid scan, the bisection of each interval
  // where the derivative falls through zero, the best of the candidates; then the GLS there.
  void mixed_model_pair(const PairInput& in, PairResults& out);
  void grid_scan(const PairInput& in);
  Bisection bisect(const PairInput& in, int j);
  void evaluate(double log_delta, const PairInput& in, Point& p);
  void direct_sums(double log_delta, int g, const double* e, const double* c, double* A1,
                   double* A2);
  void gls(const Point& p, int g, int i, PairResults& out);
  void unpack_grid_A(int j, std::vector<double>& A) const;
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
  // with each gene's residualised inner products with the block's SNP columns (T x G x B).
  bool block_z_ = false;
  std::vector<double> FB_, ZB_, XYB_;
  std::vector<double> Ainvgrid_, M2grid_, logdetA_, trterm_;
  double logdet0_ = 0.0;
  bool snp_literal_ = false;  // the SNP's systems are singular: its mixed model is literal
  // The literal computation of the SNP, made on first need.
  bool literal_tried_ = false, literal_ready_ = false;
  std::vector<double> X_, lambda_, U_;
  SeparateOLSDesign separate_;
  CombinedOLSDesign combined_;
  // Scratch.
  std::vector<double> rss_;  // count x T, residual sums of squares of the scaled genes
  std::vector<double> xy_;   // count x T, residualised inner products of gene and SNP
  std::vector<double> dots_, F_, Z_, deriv_, dv_, dprod_, ystd_, work_, cvec_;
  Point ends_[2], root_, best_;
};

// ---- per SNP ----

// Residualises the block's SNP columns on their tissues' intercepts and covariates and
// takes them into the run's coordinates, each product over the whole block.
void FastEngine::prepare_block(const double* snp_columns, const char* /*present*/) {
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
          double kept = 0.0;
          for (int i = 0; i < nkept; ++i) {
            w[first + i] = ua[i] * ub[i];
            kept += w[first + i];
          }
          if (first) w[0] = a == b ? std::max(0.0, rxx[a] - kept) : -kept;
        }
    }
    const int rows = np_ * B, cols = 2 * GRID_POINTS;
    dgemm_("T", "N", &rows, &cols, &mr, &ONE, W2B_.data(), &mr, r.Dgrid.data(), &mr, &ZERO,
           TABB_.data(), &rows);
    block_z_ = false;
  }
}

bool FastEngine::prepare_mixed_model() {
  const FastRun& r = *run_;
  const int T = r.layout.T;
  // Ut'Ut is the residualised Gram matrix of the SNP columns: diagonal, as no two tissues
  // share a sample.
  logdet0_ = 0.0;
  for (int a = 0; a < T; ++a) {
    if (!(rxx_[a] > 0.0)) return false;
    logdet0_ += std::log(rxx_[a]);
  }

  const size_t ld = static_cast<size_t>(np_) * r.block_size;
  const double* tab = TABB_.data() + static_cast<size_t>(slot_) * np_;
  int p = 0;
  std::vector<double> A(static_cast<size_t>(T) * T), L(A.size()), scratch(A.size());
  for (int j = 0; j < GRID_POINTS; ++j) {
    double* M2 = M2grid_.data() + static_cast<size_t>(j) * T * T;
    double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * T * T;
    p = 0;
    for (int b = 0; b < T; ++b)
      for (int a = 0; a <= b; ++a, ++p) {
        A[a + b * T] = A[b + a * T] = tab[p + static_cast<size_t>(j) * ld];
        M2[a + b * T] = M2[b + a * T] = tab[p + static_cast<size_t>(GRID_POINTS + j) * ld];
      }
    if (!cholesky(T, A.data(), L.data())) return false;
    logdetA_[j] = cholesky_log_det(T, L.data());
    cholesky_inverse(T, L.data(), Ainv, scratch.data());
    trterm_[j] = trace_of_product(T, Ainv, M2);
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
  diagnostics.append(take_engine_diagnostics());
  return status;
}

// ---- per pair ----

void FastEngine::tissue_by_tissue(const int* genes, int count, PairResults& out) {
  const FastRun& r = *run_;
  const int T = r.layout.T, N = r.layout.N;
  rss_.assign(static_cast<size_t>(count) * T, NaN);
  xy_.resize(static_cast<size_t>(count) * T);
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
      xy_[static_cast<size_t>(i) * T + k] = dots_[i];
      double& p = out.p_tbt[static_cast<size_t>(i) * T + k];
      if (unidentified_[k] || r.constant[gk]) {
        p = NaN;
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

// The likelihood's sums at a variance ratio off the grid.
void FastEngine::evaluate(double log_delta, const PairInput& in, Point& p) {
  const FastRun& r = *run_;
  const int T = r.layout.T, mr = r.mr, T1 = T + 1, two = 2;
  const double delta = std::exp(log_delta);
  dv_.resize(static_cast<size_t>(mr) * 2);
  double trD = 0.0;
  for (int i = 0; i < mr; ++i) {
    const double d = 1.0 / (r.lambda_r[i] + delta);
    dv_[i] = d;
    dv_[mr + i] = d * d;
    trD += r.weight_r[i] * d;
  }
  // A and Ut' D^2 Ut (packed), then b, e'De and b2, e'D^2 e.
  dprod_.resize(static_cast<size_t>(np_ + T1) * 2);
  double* AM = dprod_.data();
  double* bs = dprod_.data() + 2 * np_;
  dgemm_("T", "N", &np_, &two, &mr, &ONE, W2_, &mr, dv_.data(), &mr, &ZERO, AM, &np_);
  dgemm_("T", "N", &T1, &two, &mr, &ONE, in.F, &mr, dv_.data(), &mr, &ZERO, bs, &T1);
  std::vector<double>& A = p.A;
  A.resize(static_cast<size_t>(T) * T);
  work_.resize(static_cast<size_t>(3) * T * T);
  double* M2 = work_.data();
  double* L = M2 + static_cast<size_t>(T) * T;
  double* scratch = L + static_cast<size_t>(T) * T;
  int q = 0;
  for (int b = 0; b < T; ++b)
    for (int a = 0; a <= b; ++a, ++q) {
      A[a + b * T] = A[b + a * T] = AM[q];
      M2[a + b * T] = M2[b + a * T] = AM[np_ + q];
    }
  p.log_delta = log_delta;
  p.singular = !cholesky(T, A.data(), L);
  if (p.singular) return;
  p.logdetA = cholesky_log_det(T, L);
  p.Ainv.resize(static_cast<size_t>(T) * T);
  cholesky_inverse(T, L, p.Ainv.data(), scratch);
  p.c.resize(T);
  const double* b = bs;
  const double* b2 = bs + T1;
  const double s1 = bs[T], s2 = bs[T1 + T];
  multiply(T, p.Ainv.data(), b, p.c.data());
  p.A1 = s1 - dot(T, b, p.c.data());
  p.A2 = s2 - 2.0 * dot(T, p.c.data(), b2) + quadratic_form(T, M2, p.c.data());
  if (!(p.A1 >= CANCELLATION * s1) || !(p.A2 >= CANCELLATION * s2))
    direct_sums(log_delta, in.g, in.e, p.c.data(), &p.A1, &p.A2);
  p.C = trD - trace_of_product(T, p.Ainv.data(), M2);
}

// F = [diag(e) Ut | e.e] of a gene on the reduced rows (mr x (T + 1)); on the cluster's row
// the residualised inner products (xy over the tissue's standard deviation, and the gene's
// squared norm) less the kept directions' share.
void FastEngine::fill_F(const double* ut, int g, const double* xy, double* F) const {
  const FastRun& r = *run_;
  const int T = r.layout.T, nk = r.nk, mr = r.mr;
  const int first = r.mz > 0 ? 1 : 0;
  const double* e = r.E.data() + static_cast<size_t>(g) * nk;
  for (int t = 0; t < T; ++t) {
    const double* u = ut + static_cast<size_t>(t) * nk;
    double* f = F + static_cast<size_t>(t) * mr;
    double kept = 0.0;
    for (int i = 0; i < nk; ++i) {
      f[first + i] = e[i] * u[i];
      kept += f[first + i];
    }
    if (first) f[0] = xy[t] / r.sd[static_cast<size_t>(g) * T + t] - kept;
  }
  double* f = F + static_cast<size_t>(T) * mr;
  if (first) f[0] = r.E0[g];
  for (int i = 0; i < nk; ++i) f[first + i] = e[i] * e[i];
}

void FastEngine::mixed_model_batch(const int* genes, const int* positions, int count,
                                   PairResults& out) {
  const FastRun& r = *run_;
  const int T = r.layout.T, mr = r.mr, T1 = T + 1;
  const int nb = count;
  F_.resize(static_cast<size_t>(mr) * T1 * nb);
  for (int b = 0; b < nb; ++b)
    fill_F(Ut_, genes[b], xy_.data() + static_cast<size_t>(positions[b]) * T,
           F_.data() + static_cast<size_t>(b) * T1 * mr);
  // b, e'De, then b2 = Ut' D^2 e, e'D^2 e of every gene at every grid point.
  const int rows = T1 * nb, cols = 2 * GRID_POINTS;
  Z_.resize(static_cast<size_t>(rows) * cols);
  dgemm_("T", "N", &rows, &cols, &mr, &ONE, F_.data(), &mr, r.Dgrid.data(), &mr, &ZERO, Z_.data(),
         &rows);
  for (int b = 0; b < nb; ++b) {
    PairInput in;
    in.g = genes[b];
    in.i = positions[b];
    in.e = r.E.data() + static_cast<size_t>(in.g) * r.nk;
    in.F = F_.data() + static_cast<size_t>(b) * T1 * mr;
    in.z = Z_.data() + static_cast<size_t>(b) * T1;
    in.ldz = rows;
    mixed_model_pair(in, out);
  }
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
  // The genes' residualised inner products with every SNP column of the block.
  XYB_.resize(static_cast<size_t>(T) * G * B);
  std::vector<double> xy(static_cast<size_t>(G) * B);
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    dgemm_("T", "N", &G, &B, &nk, &ONE, r.resid.data() + o, &N, RX_.data() + o, &N, &ZERO,
           xy.data(), &G);
    for (int s = 0; s < B; ++s)
      for (int g = 0; g < G; ++g)
        XYB_[(static_cast<size_t>(s) * G + g) * T + k] = xy[static_cast<size_t>(s) * G + g];
  }
  const int rows = B * T1 * G, cols = 2 * GRID_POINTS;
  FB_.resize(static_cast<size_t>(mr) * rows);
  for (int s = 0; s < B; ++s)
    for (int g = 0; g < G; ++g)
      fill_F(UTB_.data() + static_cast<size_t>(s) * T * r.nk, g, XYB_.data() + (static_cast<size_t>(s) * G + g) * T,
             FB_.data() + (static_cast<size_t>(s) * G + g) * T1 * mr);
  ZB_.resize(static_cast<size_t>(rows) * cols);
  dgemm_("T", "N", &rows, &cols, &mr, &ONE, FB_.data(), &mr, r.Dgrid.data(), &mr, &ZERO,
         ZB_.data(), &rows);
  block_z_ = true;
  return true;
}

// Stage 1: the derivative at every grid point from the grid tables, and the end points'
// sums for their likelihoods.
void FastEngine::grid_scan(const PairInput& in) {
  const FastRun& r = *run_;
  const int T = r.layout.T, m = r.m;
  cvec_.resize(T);
  double* c = cvec_.data();
  for (int j = 0; j < GRID_POINTS; ++j) {
    const double* col = in.z + static_cast<size_t>(j) * in.ldz;
    const double* col2 = in.z + static_cast<size_t>(GRID_POINTS + j) * in.ldz;
    const double* Ainv = Ainvgrid_.data() + static_cast<size_t>(j) * T * T;
    const double* M2 = M2grid_.data() + static_cast<size_t>(j) * T * T;
    multiply(T, Ainv, col, c);
    const double s1 = col[T], s2 = col2[T];
    double A1 = s1 - dot(T, col, c);
    double A2 = s2 - 2.0 * dot(T, c, col2) + quadratic_form(T, M2, c);
    if (!(A1 >= CANCELLATION * s1) || !(A2 >= CANCELLATION * s2))
      direct_sums(r.log_delta[j], in.g, in.e, c, &A1, &A2);
    const double C = r.trD[j] - trterm_[j];
    deriv_[j] = derivative(m, A1, A2, C);
    if (j == 0 || j == GRID_POINTS - 1) {
      Point& p = ends_[j == 0 ? 0 : 1];
      p.log_delta = r.log_delta[j];
      p.A1 = A1;
      p.A2 = A2;
      p.C = C;
      p.singular = false;
      p.logdetA = logdetA_[j];
      p.Ainv.assign(Ainv, Ainv + static_cast<size_t>(T) * T);
      p.c.assign(c, c + T);
      unpack_grid_A(j, p.A);
    }
  }
}

// Stage 2: bis_root_REML_wo_Z from (grid j, grid j + 1), tolerance 1e-4; the derivative
// rises there (f1 > 0), so the search starts at the upper end. Leaves root_ evaluated at the
// root it settles on.
Bisection FastEngine::bisect(const PairInput& in, int j) {
  const FastRun& r = *run_;
  double x_r = r.log_delta[j + 1];
  double d = r.log_delta[j] - r.log_delta[j + 1];
  bool settled = false;
  for (int round = 0; round < 100; ++round) {
    d *= 0.5;
    const double x = x_r + d;
    evaluate(x, in, root_);
    if (root_.singular) return Bisection::singular;
    const double f = derivative(r.m, root_.A1, root_.A2, root_.C);
    if (f <= 0.0) x_r = x;
    if (std::fabs(d) < 1e-4 || f == 0.0) {
      settled = true;
      break;
    }
  }
  if (!settled) return Bisection::unsettled;
  evaluate(x_r, in, root_);
  return root_.singular ? Bisection::singular : Bisection::settled;
}

// The whole search as the literal one makes it: ends, then the interior zeros from a rise
// to a fall, by bisection; stage 3 keeps the candidate of the largest likelihood.
void FastEngine::mixed_model_pair(const PairInput& in, PairResults& out) {
  const FastRun& r = *run_;
  const int m = r.m;
  grid_scan(in);
  double best_ll = -LARGEST_DOUBLE;
  const Point* best = nullptr;
  auto consider = [&](const Point& p, double sumlog) {
    const double ll = likelihood(m, p.A1, sumlog + p.logdetA - logdet0_);
    if (ll > best_ll) {
      best_ll = ll;
      best = &p;
    }
  };
  if (deriv_[0] < 1e-10) consider(ends_[0], r.sumlog[0]);
  if (deriv_[GRID_POINTS - 1] > -1e-10) consider(ends_[1], r.sumlog[GRID_POINTS - 1]);
  for (int j = 0; j + 1 < GRID_POINTS; ++j) {
    const double f1 = deriv_[j], f2 = deriv_[j + 1];
    if (!(f1 * f2 < 0.0 && f1 > 0.0 && f2 < 0.0)) continue;
    switch (bisect(in, j)) {
      case Bisection::singular: literal_pair(in.g, in.i, out); return;
      case Bisection::unsettled: engine_fatal("Too many bisections in rtbis\n"); return;
      case Bisection::settled: break;
    }
    const double ll = likelihood(m, root_.A1, sumlog_at(root_.log_delta) + root_.logdetA - logdet0_);
    if (ll > best_ll) {
      best_ll = ll;
      best_ = root_;
      best = &best_;
    }
  }
  if (best == nullptr) {
    // No candidate (the derivative is not-a-number everywhere): delta 1, as the literal
    // search leaves it.
    evaluate(0.0, in, best_);
    if (best_.singular) {
      literal_pair(in.g, in.i, out);
      return;
    }
    best = &best_;
  }
  gls(*best, in.g, in.i, out);
}

void FastEngine::unpack_grid_A(int j, std::vector<double>& A) const {
  const int T = run_->layout.T;
  A.resize(static_cast<size_t>(T) * T);
  int p = 0;
  for (int b = 0; b < T; ++b)
    for (int a = 0; a <= b; ++a, ++p)
      A[a + b * T] = A[b + a * T] =
          TABB_[static_cast<size_t>(slot_) * np_ + p + static_cast<size_t>(j) * np_ * run_->block_size];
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
                    lit.W.data(), lambda_.data(), U_.data(), r.new_random_effects ? 1 : 0,
                    r.heuristic ? 1 : 0, REML_LOG_DELTA_LOWER, REML_LOG_DELTA_UPPER,
                    REML_GRID_INTERVALS, &out.beta[at], &out.sigma[at], &out.R[at * T],
                    &out.share[i], &separate_, r.heuristic ? &combined_ : nullptr);
}

void FastEngine::fit_pairs(const int* genes, int count, PairResults& out,
                           Diagnostics& diagnostics) {
  const FastRun& r = *run_;
  const int T = r.layout.T;
  out.resize(T, count, r.mixed_model);
  tissue_by_tissue(genes, count, out);
  if (r.mixed_model) {
    // The literal engine's not-a-number of a gene constant in a tissue.
    const double minus_nan = -NaN;
    const bool whole_block = !snp_literal_ && block_products(genes, count);
    const int T1 = T + 1, rows = r.block_size * T1 * r.G;
    std::vector<int> batch, positions;
    for (int i = 0; i < count && !engine_fatal_pending(); ++i) {
      const int g = genes[i];
      const size_t at = static_cast<size_t>(i) * T;
      if (r.any_constant[g]) {
        std::fill_n(&out.beta[at], T, minus_nan);
        std::fill_n(&out.sigma[at], T, minus_nan);
        if (r.new_random_effects) std::fill_n(&out.R[at * T], static_cast<size_t>(T) * T, minus_nan);
        out.share[i] = minus_nan;
      } else if (snp_literal_) {
        literal_pair(g, i, out);
      } else if (whole_block) {
        const size_t row = (static_cast<size_t>(slot_) * r.G + g) * T1;
        PairInput in;
        in.g = g;
        in.i = i;
        in.e = r.E.data() + static_cast<size_t>(g) * r.nk;
        in.F = FB_.data() + row * r.mr;
        in.z = ZB_.data() + row;
        in.ldz = rows;
        mixed_model_pair(in, out);
      } else {
        batch.push_back(g);
        positions.push_back(i);
      }
      if (static_cast<int>(batch.size()) == GENE_BATCH || (i == count - 1 && !batch.empty())) {
        mixed_model_batch(batch.data(), positions.data(), static_cast<int>(batch.size()), out);
        batch.clear();
        positions.clear();
      }
    }
  }
  diagnostics.append(take_engine_diagnostics());
}

}  // namespace

bool FastRun::ensure_literal() const {
  std::call_once(literal_once, [this] {
    // An individual-sized run rebuilds K from its groups: the very matrix the loader made.
    if (literal->K.empty() && groups.r > 0)
      literal->K = expand_groups(groups, Kr, ridge, layout.N);
    literal_ok = decompose_sharing_matrix(*literal);
    take_engine_diagnostics();  // K decomposed once already succeeded as a projection
  });
  return literal_ok;
}

std::unique_ptr<Engine> fast_engine(std::shared_ptr<const FastRun> run) {
  return std::make_unique<FastEngine>(std::move(run));
}
