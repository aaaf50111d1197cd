// The gene-level pass of a run: permutations and bases per tissue, genes prepared on first
// use, and per block one product per gene and tissue (permute.h).
#include "permute_pass.h"

#include <algorithm>

#include "blas_lapack.h"
#include "permute.h"
#include "stats.h"

namespace {

// As the fast engine decides that a SNP's effect is not estimable (its squared pivot bound).
constexpr double SINGULAR_PIVOT = 1e-10;

double dot(int n, const double* a, const double* b) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

std::shared_ptr<const PermutationRun> permute_prepare_run(const RunInputs& in, int count,
                                                          std::uint64_t seed) {
  auto run = std::make_shared<PermutationRun>();
  PermutationRun& r = *run;
  r.layout = *in.layout;
  // q counts the intercept along with the covariates, so two covariates give q = 3.
  const int T = r.layout.T, N = r.layout.N, q = in.n_covariates + 1;
  r.offset.resize(T);
  // Tissues lie one after another in the sample order: n = 3, 2, 4 gives offsets 0, 3, 5.
  for (int k = 0, o = 0; k < T; o += r.layout.n[k], ++k) r.offset[k] = o;
  r.C = in.n_covariates;
  r.count = count;
  r.G = in.n_genes;
  r.block_size = in.block_size;
  r.basis.resize(T);
  r.perms.resize(T);
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k];
    std::vector<double>& Q = r.basis[k];
    Q.resize(static_cast<std::size_t>(nk) * q);
    // Column j * T + k of the design holds term j for tissue k, term 0 being the intercept: with T
    // = 2, the first covariate of tissue 0 is column 2. Only the tissue's own rows are copied, so
    // Q is packed as nk x q.
    for (int j = 0; j < q; ++j)
      std::copy_n(in.design.data() + static_cast<std::size_t>(j * T + k) * N + r.offset[k], nk,
                  Q.data() + static_cast<std::size_t>(j) * nk);
    orthonormal_basis(nk, q, Q);
    r.perms[k].resize(static_cast<std::size_t>(count) * nk);
    tissue_permutations(seed, k, nk, count, r.perms[k].data());
  }
  r.expression = in.expression;
  r.genes.resize(r.G);
  // A std::once_flag can be neither copied nor moved, so a vector of them could not be resized;
  // the array is allocated at its final length.
  r.once = std::make_unique<std::once_flag[]>(static_cast<std::size_t>(r.G));
  return run;
}

const PermutationRun::Gene& permute_gene(const PermutationRun& r, int g) {
  // Callers of the same gene wait here until it is complete, while different genes are prepared in
  // parallel. All tissues are made in one go, whichever tissue the caller needs.
  std::call_once(r.once[g], [&r, g] {
    const int T = r.layout.T, N = r.layout.N, q = r.C + 1, J = r.columns();
    PermutationRun::Gene& gene = r.genes[g];
    gene.centred.assign(N, 0.0);
    gene.inv_norms.assign(static_cast<std::size_t>(T) * J, 0.0);
    gene.usable.assign(T, 0);
    std::vector<double> scratch;
    for (int k = 0; k < T; ++k) {
      const int nk = r.layout.n[k], o = r.offset[k];
      scratch.resize(permute_gene_scratch_size(nk, q, r.count));
      gene.usable[k] = permute_prepare_gene(
          nk, q, r.basis[k].data(), r.expression.data() + static_cast<std::size_t>(g) * N + o,
          r.count, r.perms[k].data(), gene.centred.data() + o,
          gene.inv_norms.data() + static_cast<std::size_t>(k) * J, scratch.data());
    }
  });
  // The reference stays valid as long as the run, because genes is sized once in
  // permute_prepare_run and must not be resized afterwards.
  return r.genes[g];
}

ResidualColumns permute_residualise_block(const PermutationRun& r, const double* snp_columns,
                                          PermutationScratch& s) {
  // Each SNP takes T columns of N rows, so the same tissue's column of the next SNP lies N * T
  // values further on.
  const int T = r.layout.T, N = r.layout.N, q = r.C + 1, B = r.block_size, ld = N * T;
  s.residuals.assign(static_cast<std::size_t>(N) * B, 0.0);
  s.squared_norms.assign(static_cast<std::size_t>(T) * B, 0.0);
  s.unidentified.assign(static_cast<std::size_t>(T) * B, 0);
  s.coef.resize(static_cast<std::size_t>(q) * B);
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    const double* X = snp_columns + static_cast<std::size_t>(k) * N + o;  // nk x B, ld N T
    double* R = s.residuals.data() + o;                                     // nk x B, ld N
    for (int b = 0; b < B; ++b)
      std::copy_n(X + static_cast<std::size_t>(b) * ld, nk, R + static_cast<std::size_t>(b) * N);
    const double* Q = r.basis[k].data();
    // The two products form R = X - Q(Q'X), which is the residual only because Q's columns are
    // orthonormal. R must already hold the copy of X, since the second product adds to it.
    dgemm_("T", "N", &q, &B, &nk, &ONE, Q, &nk, X, &ld, &ZERO, s.coef.data(), &q);
    dgemm_("N", "N", &nk, &B, &q, &MINUS_ONE, Q, &nk, s.coef.data(), &q, &ONE, R, &N);
    for (int b = 0; b < B; ++b) {
      const double* x = X + static_cast<std::size_t>(b) * ld;
      const double* rx = R + static_cast<std::size_t>(b) * N;
      const double xx = dot(nk, x, x);
      const double rxx = dot(nk, rx, rx);
      const std::size_t at = static_cast<std::size_t>(b) * T + k;
      s.squared_norms[at] = rxx;
      // The comparisons are negated so that a NaN also marks the SNP as unidentified. With xx = 50
      // the bound is 5e-9, so a residual norm of 1e-9 is rounding left over from a column the
      // covariates explain.
      s.unidentified[at] = values_constant(x, nk) || !(xx > 0.0) || !(rxx >= SINGULAR_PIVOT * xx);
    }
  }
  // The result points into the scratch, so it holds only until the next call with the same
  // scratch.
  return ResidualColumns{s.residuals.data(), N, s.squared_norms.data(), s.unidentified.data()};
}

void permute_block_pass(const PermutationRun& r, const ResidualColumns& columns, int n_genes,
                        const int* genes, const char* use, float* bests, PermutationScratch& s) {
  const int T = r.layout.T, B = r.block_size, J = r.columns();
  // The zeros are the answer for each gene and tissue that the loop below skips.
  std::fill_n(bests, static_cast<std::size_t>(n_genes) * T * J, 0.0f);
  // Tissues form the outer loop so that the unit SNPs and their duplicates are worked out once per
  // tissue and shared by all genes.
  for (int k = 0; k < T; ++k) {
    const int nk = r.layout.n[k], o = r.offset[k];
    s.units.resize(static_cast<std::size_t>(nk) * B);
    s.representative.resize(B);
    permute_unit_snps(nk, B, columns.residuals + o, columns.ld, columns.squared_norms + k,
                      columns.unidentified + k, T, s.units.data());
    permute_block_duplicates(nk, B, s.units.data(), s.representative.data());
    s.matrix.resize(permute_gene_matrix_size<float>(nk, r.count));
    s.product.resize(permute_block_scratch_size(nk, B, J));
    for (int i = 0; i < n_genes; ++i) {
      const char* u = use + static_cast<std::size_t>(i) * B;
      bool any = false;
      for (int b = 0; b < B && !any; ++b) any = u[b] && s.representative[b] >= 0;
      if (!any) continue;  // no used SNP has a statistic in this tissue
      // Asked for only after the test above, so a gene without a used SNP that has a statistic is
      // never prepared here.
      const PermutationRun::Gene& gene = permute_gene(r, genes[i]);
      if (!gene.usable[k]) continue;
      permute_gene_matrix(nk, gene.centred.data() + o, r.count, r.perms[k].data(),
                          gene.inv_norms.data() + static_cast<std::size_t>(k) * J, s.matrix.data());
      permute_block_bests(nk, B, s.units.data(), s.representative.data(), u, J, s.matrix.data(),
                          bests + (static_cast<std::size_t>(i) * T + k) * J, s.product.data());
    }
  }
}
