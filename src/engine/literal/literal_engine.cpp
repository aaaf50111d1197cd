// The literal engine: per SNP the decomposition of its projected sharing matrix and the
// least-squares designs; per pair the tissue-by-tissue fits, the REML search and the GLS
// whitened by the decomposition of K.
#include "literal_engine.h"

#include <algorithm>

#include "blas_lapack.h"
#include "literal.h"
#include "constants.h"

namespace {

// Fits gene-SNP pairs from one immutable run shared by its workers, with scratch buffers owned by
// each engine. prepare_block sets the genotype columns, prepare_snp builds the design and
// decomposition of one slot, and fit_pairs then reuses them for a list of genes, so the calls must
// come in that order. After a skipped SNP the least-squares designs still belong to an earlier
// one, so fit_pairs must not follow. The functions below the class build the run and decompose K
// once before an engine is made.
class LiteralEngine final : public Engine {
 public:
  explicit LiteralEngine(std::shared_ptr<const LiteralRun> run) : run_(std::move(run)) {
    const int N = run_->layout.N, S = run_->S;
    X_.resize(static_cast<size_t>(N) * S);
    if (run_->mixed_model) {
      lambda_.resize(N - S);
      U_.resize(static_cast<size_t>(N) * (N - S));
    }
  }

  std::unique_ptr<Engine> worker() const override {
    return std::make_unique<LiteralEngine>(run_);
  }

  // Keeps the pointer without copying, so the columns must stay valid until the last prepare_snp
  // of the block.
  void prepare_block(const double* snp_columns) override { block_ = snp_columns; }

  SnpStatus prepare_snp(int slot, Diagnostics& diagnostics) override {
    DiagnosticsScope in(diagnostics);
    const LiteralRun& r = *run_;
    const int N = r.layout.N, T = r.layout.T, S = r.S;
    const double* snp_columns = block_ + static_cast<size_t>(slot) * N * T;
    std::copy(r.design.begin(), r.design.end(), X_.begin());
    // The SNP block fills the last T columns of the template: with S = 10 and T = 2 these are
    // columns 8 and 9. Each slot holds N x T values.
    std::copy_n(snp_columns, static_cast<size_t>(N) * T, X_.begin() + static_cast<size_t>(S - T) * N);
    SnpStatus status = SnpStatus::analyse;
    if (r.mixed_model &&
        eigen_R_wo_Z(N, S, r.K.data(), X_.data(), lambda_.data(), U_.data()) ==
            DECOMPOSITION_FAILED)
      status = SnpStatus::skip;
    if (status == SnpStatus::analyse) {
      prepareSeparateOLS(N, S, T, r.layout.n.data(), X_.data(), separate_);
      // combined_ is filled for the heuristic alone; fit_pairs passes it regardless, and
      // mixedModelEffects reads it under the same flag.
      if (r.mixed_model && r.heuristic) prepareCombinedOLS(N, S, T, X_.data(), combined_);
    }
    return status;
  }

  void fit_pairs(const int* genes, int count, PairResults& out, Diagnostics& diagnostics) override {
    DiagnosticsScope in(diagnostics);
    const LiteralRun& r = *run_;
    const int N = r.layout.N, T = r.layout.T, S = r.S;
    out.resize(T, count, r.mixed_model);
    // A pending fatal error ends the loop early, and the remaining pairs stay unfitted.
    for (int i = 0; i < count && !engine_fatal_pending(); ++i) {
      const double* y = r.expression.data() + static_cast<size_t>(genes[i]) * N;
      const size_t at = static_cast<size_t>(i) * T;
      // The tissue-by-tissue fit takes y as stored, while the mixed model below standardises it
      // first.
      fitSeparateOLS(separate_, y, &out.tbt_beta[at], &out.tbt_se[at], &out.p_tbt[at]);
      if (!r.mixed_model) continue;
      standardizeMixedModelEffects(
          N, S, T, r.layout.n.data(), y, X_.data(), r.xi.data(), r.K_vectors.data(), lambda_.data(),
          U_.data(), r.new_random_effects, r.heuristic, REML_LOG_DELTA_LOWER,
          REML_LOG_DELTA_UPPER, REML_GRID_INTERVALS, &out.beta[static_cast<size_t>(i) * T],
          &out.sigma[static_cast<size_t>(i) * T], &out.R[static_cast<size_t>(i) * T * T],
          &out.share[i], &separate_, &combined_);
    }
  }

 private:
  std::shared_ptr<const LiteralRun> run_;
  const double* block_ = nullptr;
  std::vector<double> X_, lambda_, U_;
  SeparateOLSDesign separate_;
  CombinedOLSDesign combined_;
};

}  // namespace

bool decompose_sharing_matrix(LiteralRun& run) {
  const int N = run.layout.N;
  run.xi.resize(N);
  run.K_vectors.resize(static_cast<size_t>(N) * N);
  int code = eigen_L_wo_Z(N, run.K.data(), run.xi.data(), run.K_vectors.data());
  if (code != 0) {
    engine_fail(error_status("Eigen decomposition of the kinship matrix failed (code %d)", code));
    return false;
  }
  return true;
}

// With a smallest eigenvalue of -0.02, a delta of 0.01 makes xi + delta equal -0.01, whose square
// root in runREMLGLS is undefined. This is a warning and the run goes on, since larger ratios
// still work.
void warn_if_not_positive_semidefinite(double smallest_eigenvalue) {
  // K + delta I must be positive for every variance ratio the search may pick.
  if (smallest_eigenvalue < -SEMIDEFINITE_BOUND)
    engine_say(Channel::err,
               "WARNING : the kinship matrix is not positive semi-definite (smallest "
               "eigenvalue %g); pairs whose variance ratio falls below %g get not-a-number "
               "effects\n",
               smallest_eigenvalue, -smallest_eigenvalue);
}

// Moves the matrices out of the inputs and copies the layout. xi and K_vectors stay empty until
// decompose_sharing_matrix fills them, which a mixed-model run needs before its engine is used.
std::shared_ptr<LiteralRun> make_literal_run(RunInputs&& in) {
  auto run = std::make_shared<LiteralRun>();
  run->layout = *in.layout;
  run->C = in.n_covariates;
  // One column per tissue for the intercept, for each covariate and for the SNP: 3 covariates and
  // 4 tissues give S = 20.
  run->S = (in.n_covariates + 2) * in.layout->T;
  run->G = in.n_genes;
  run->mixed_model = in.mixed_model;
  run->new_random_effects = in.new_random_effects ? 1 : 0;
  run->heuristic = in.heuristic ? 1 : 0;
  run->design = std::move(in.design);
  run->K = std::move(in.K);
  run->expression = std::move(in.expression);
  return run;
}

std::unique_ptr<Engine> literal_engine(std::shared_ptr<const LiteralRun> run) {
  return std::make_unique<LiteralEngine>(std::move(run));
}

std::unique_ptr<Engine> prepare_literal_run(RunInputs&& in, Diagnostics& diagnostics) {
  DiagnosticsScope in_scope(diagnostics);
  std::shared_ptr<LiteralRun> run = make_literal_run(std::move(in));
  bool ok = true;
  if (run->mixed_model) {
    ok = decompose_sharing_matrix(*run);
    // Taking xi[0] as the smallest relies on the eigenvalues being in ascending order.
    if (ok) warn_if_not_positive_semidefinite(run->xi[0]);
  }
  if (!ok) return nullptr;
  return literal_engine(std::move(run));
}
