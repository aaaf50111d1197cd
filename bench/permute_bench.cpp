// Arrangements of the permutation products, timed with Google Benchmark on one thread:
//
//   build/bench/permute_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
//
// The sizes are those of chr22 of Debian's qtltools-example: a tissue of 358 samples, 53
// covariates (q = 54), 1,000 permutations, blocks of 128 SNPs with about 32 genes cis to
// each block. Per block:
//   gene side: per gene its permuted matrix (n x 1001, gathered from the permutations and
//     scaled), then one product with the block's cis SNPs (16 … 128 of them);
//   gene side, matrices kept: the same without the gathering (a gene's matrix kept from
//     one block to the next);
//   SNP side: the block's SNPs permuted (n x 128 per permutation, chunks of 16
//     permutations), one product with the genes' values for all genes, then per gene the
//     norms applied and the best taken.
// and per gene its norms (once per run), the run's permutations, a block's duplicates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "blas_lapack.h"
#include "permute/permute.h"

// Times rival ways to find, for each gene and permutation, the largest SNP statistic of one block,
// on random data of a fixed shape. Data is built once on first use and only read after that; units
// hands out its unit-length SNPs in float or double. The two gene-side benchmarks give
// permute_block_bests one permuted matrix per gene, while the SNP-side one permutes the SNP
// columns and makes one product for all genes at once. All three report through flops, so their
// rates compare on the same count of work. BLAS is held to one thread before the benchmarks run.
extern "C" void openblas_set_num_threads(int);
// As the program does: the pthread OpenBLAS's pool would only spin with one thread per call.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace {

// N leaves out the observed data: arrays over columns have N + 1 = 1001 entries, entry 0 for the
// unpermuted values and entry j for permutation j - 1.
constexpr int n = 358, q = 54, N = 1000, B = 128, GENES = 32;

// Gene g's values start at g * n, its inverse norms at g * (N + 1), permutation j at j * n. The
// constructor's order matters: permute_prepare_gene reads the basis and the permutations, and the
// SNPs are projected off the finished basis. The seed is fixed, so repeated runs time the same
// input.
struct Data {
  std::vector<double> basis, genes, centred, inv_norms;
  std::vector<std::int32_t> perms;
  std::vector<double> units_d;
  std::vector<float> units_f;
  Data() {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z;
    basis.resize(static_cast<size_t>(n) * q);
    for (auto& v : basis) v = z(rng);
    // The first column becomes the intercept before the orthonormalisation, so the later columns
    // end up with mean zero.
    for (int i = 0; i < n; ++i) basis[i] = 1.0;
    // Orthonormalise (Gram-Schmidt twice is plenty for a benchmark).
    for (int pass = 0; pass < 2; ++pass)
      for (int j = 0; j < q; ++j) {
        double* c = basis.data() + static_cast<size_t>(j) * n;
        // d is taken from c as already reduced by the columns before k, which loses less to
        // rounding than projecting the original column; the second pass removes what rounding
        // left.
        for (int k = 0; k < j; ++k) {
          const double* b = basis.data() + static_cast<size_t>(k) * n;
          double d = 0;
          for (int i = 0; i < n; ++i) d += b[i] * c[i];
          for (int i = 0; i < n; ++i) c[i] -= d * b[i];
        }
        double s = 0;
        for (int i = 0; i < n; ++i) s += c[i] * c[i];
        for (int i = 0; i < n; ++i) c[i] /= std::sqrt(s);
      }
    perms.resize(static_cast<size_t>(N) * n);
    tissue_permutations(1, 0, n, N, perms.data());
    genes.resize(static_cast<size_t>(GENES) * n);
    for (auto& v : genes) v = z(rng);
    centred.resize(genes.size());
    inv_norms.resize(static_cast<size_t>(GENES) * (N + 1));
    std::vector<double> scratch(permute_gene_scratch_size(n, q, N));
    for (int g = 0; g < GENES; ++g)
      permute_prepare_gene(n, q, basis.data(), genes.data() + static_cast<size_t>(g) * n, N,
                           perms.data(), centred.data() + static_cast<size_t>(g) * n,
                           inv_norms.data() + static_cast<size_t>(g) * (N + 1), scratch.data());
    // Residualised SNPs: random 0/1/2 columns made orthogonal to the basis.
    std::vector<double> snps(static_cast<size_t>(n) * B), rxx(B);
    std::vector<char> unidentified(B, 0);
    // One projection per basis vector is enough here because the basis is already orthonormal;
    // what remains has no intercept or covariate part.
    for (int b = 0; b < B; ++b) {
      double* c = snps.data() + static_cast<size_t>(b) * n;
      for (int i = 0; i < n; ++i) c[i] = static_cast<double>(rng() % 3);
      for (int j = 0; j < q; ++j) {
        const double* u = basis.data() + static_cast<size_t>(j) * n;
        double d = 0;
        for (int i = 0; i < n; ++i) d += u[i] * c[i];
        for (int i = 0; i < n; ++i) c[i] -= d * u[i];
      }
      // The squared length is taken after the projection, since it is what scales the residual
      // column to unit length.
      double s = 0;
      for (int i = 0; i < n; ++i) s += c[i] * c[i];
      rxx[b] = s;
    }
    units_d.resize(snps.size());
    units_f.resize(snps.size());
    // The same residuals are scaled twice, the type of the output array choosing the precision, so
    // float and double runs differ only in rounding.
    permute_unit_snps(n, B, snps.data(), n, rxx.data(), unidentified.data(), 1, units_d.data());
    permute_unit_snps(n, B, snps.data(), n, rxx.data(), unidentified.data(), 1, units_f.data());
  }
};

// The static local is built by the first caller and shared by later ones, so the costly setup
// happens once per process.
const Data& data() {
  static const Data d;
  return d;
}

// Only declared: a Real other than float or double compiles but has no definition to link to.
template <typename Real>
const std::vector<Real>& units();
template <>
const std::vector<float>& units<float>() {
  return data().units_f;
}
template <>
const std::vector<double>& units<double>() {
  return data().units_d;
}

// Counts a multiply and an add per sample, SNP, column and gene: 32 rows give 2 * 358 * 32 * 1001
// * 32, about 0.73 GFlop per iteration, and 32 * 32 = 1024 pairs. Norms and gathering are not
// counted, so their time lowers the rate.
void flops(benchmark::State& state, int rows) {
  const double per_block = 2.0 * n * rows * (N + 1.0) * GENES;
  state.counters["GFlops"] =
      benchmark::Counter(per_block * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(rows) * GENES * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Marks the SNPs that count as cis: first_rows(16) gives 16 ones, then 112 zeros. The block keeps
// its full width of B whatever the number in use.
std::vector<char> first_rows(int rows) {
  std::vector<char> use(B, 0);
  std::fill_n(use.begin(), rows, 1);
  return use;
}

// Times gathering and product together, one gene after another through a single matrix buffer, so
// memory stays at one gene's matrix. The argument is the number of cis SNPs.
template <typename Real>
void BM_GeneSide(benchmark::State& state) {
  const Data& d = data();
  const int rows = static_cast<int>(state.range(0));
  const int columns = N + 1;
  std::vector<Real> matrix(permute_gene_matrix_size<Real>(n, N)), best(columns);
  std::vector<Real> scratch(permute_block_scratch_size(n, B, columns));
  const std::vector<char> use = first_rows(rows);
  for (auto _ : state) {
    for (int g = 0; g < GENES; ++g) {
      permute_gene_matrix(n, d.centred.data() + static_cast<size_t>(g) * n, N, d.perms.data(),
                          d.inv_norms.data() + static_cast<size_t>(g) * columns, matrix.data());
      // Bests carry over from call to call, so each gene must start again from 0, the floor of an
      // absolute value.
      std::fill(best.begin(), best.end(), Real(0));
      permute_block_bests(n, B, units<Real>().data(), nullptr, use.data(), columns,
                          matrix.data(), best.data(), scratch.data());
      benchmark::DoNotOptimize(best.data());
    }
  }
  flops(state, rows);
}

// The matrices are gathered before the timed loop, so the gap to BM_GeneSide is the cost of
// gathering. The price is memory: 358 * 1001 * 32 values, about 46 MB in float.
template <typename Real>
void BM_GeneSideKept(benchmark::State& state) {
  const Data& d = data();
  const int rows = static_cast<int>(state.range(0));
  const int columns = N + 1;
  std::vector<Real> matrices(static_cast<size_t>(n) * columns * GENES), best(columns);
  for (int g = 0; g < GENES; ++g)
    permute_gene_matrix(n, d.centred.data() + static_cast<size_t>(g) * n, N, d.perms.data(),
                        d.inv_norms.data() + static_cast<size_t>(g) * columns,
                        matrices.data() + static_cast<size_t>(g) * n * columns);
  std::vector<Real> scratch(permute_block_scratch_size(n, B, columns));
  const std::vector<char> use = first_rows(rows);
  for (auto _ : state) {
    for (int g = 0; g < GENES; ++g) {
      std::fill(best.begin(), best.end(), Real(0));
      permute_block_bests(n, B, units<Real>().data(), nullptr, use.data(), columns,
                          matrices.data() + static_cast<size_t>(g) * n * columns, best.data(),
                          scratch.data());
      benchmark::DoNotOptimize(best.data());
    }
  }
  flops(state, rows);
}

// Computes c = aᵀb with c stored m x nn without padding. The zero beta means c is overwritten, so
// callers need not clear it between chunks.
void gemm_tn(int m, int nn, int k, const float* a, int lda, const float* b, int ldb, float* c) {
  cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, nn, k, 1.0f, a, lda, b, ldb, 0.0f, c, m);
}
void gemm_tn(int m, int nn, int k, const double* a, int lda, const double* b, int ldb, double* c) {
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, nn, k, 1.0, a, lda, b, ldb, 0.0, c, m);
}

// The argument is the number of permutations per product: a larger chunk means fewer, wider
// products but a larger PU and C.
template <typename Real>
void BM_SnpSide(benchmark::State& state) {
  const Data& d = data();
  const int chunk = static_cast<int>(state.range(0));
  const int columns = N + 1;
  const std::vector<Real>& U = units<Real>();
  std::vector<Real> Y(static_cast<size_t>(n) * GENES);
  for (size_t i = 0; i < Y.size(); ++i) Y[i] = static_cast<Real>(d.centred[i]);
  std::vector<Real> PU(static_cast<size_t>(n) * B * chunk), C(static_cast<size_t>(GENES) * B * chunk);
  std::vector<Real> best(static_cast<size_t>(GENES) * columns);
  for (auto _ : state) {
    std::fill(best.begin(), best.end(), Real(0));
    for (int j0 = 0; j0 < columns; j0 += chunk) {
      // The last chunk may be short: 1001 columns in chunks of 8 leave one column for the last.
      const int w = std::min(chunk, columns - j0);
      // Π_jᵀ u: (Π_jᵀ u)[perm_j[i]] = u[i], so that (Π_jᵀ u)ᵀ y = uᵀ Π_j y.
      for (int c = 0; c < w; ++c) {
        const int j = j0 + c;
        for (int b = 0; b < B; ++b) {
          const Real* u = U.data() + static_cast<size_t>(b) * n;
          Real* out = PU.data() + (static_cast<size_t>(c) * B + b) * n;
          if (j == 0) {
            std::copy_n(u, n, out);
          } else {
            const std::int32_t* p = d.perms.data() + static_cast<size_t>(j - 1) * n;
            // With p = {2, 0, 1}, out becomes {u1, u2, u0}, and its product with y is u0*y2 +
            // u1*y0 + u2*y1, as if y had been permuted. Each p holds every index once, so no entry
            // of an earlier chunk survives.
            for (int i = 0; i < n; ++i) out[p[i]] = u[i];
          }
        }
      }
      // C has one row per gene and one column per SNP and permutation, so gene g, SNP b, chunk
      // column c sits at g + (c * B + b) * GENES.
      gemm_tn(GENES, B * w, n, Y.data(), n, PU.data(), n, C.data());
      for (int c = 0; c < w; ++c)
        for (int g = 0; g < GENES; ++g) {
          Real m = 0;
          for (int b = 0; b < B; ++b)
            m = std::max(m, std::fabs(C[g + (static_cast<size_t>(c) * B + b) * GENES]));
          Real& bg = best[static_cast<size_t>(g) * columns + j0 + c];
          // The norm depends on gene and permutation but not on the SNP, so it is applied once to
          // the maximum instead of to all B products.
          bg = std::max(bg, static_cast<Real>(m * d.inv_norms[static_cast<size_t>(g) * columns + j0 + c]));
        }
    }
    benchmark::DoNotOptimize(best.data());
  }
  flops(state, B);
}

// Prepares the first gene over and over, writing to local arrays so that the shared Data stays
// untouched.
void BM_GeneNorms(benchmark::State& state) {
  const Data& d = data();
  std::vector<double> scratch(permute_gene_scratch_size(n, q, N)), centred(n), inv(N + 1);
  for (auto _ : state) {
    permute_prepare_gene(n, q, d.basis.data(), d.genes.data(), N, d.perms.data(), centred.data(),
                         inv.data(), scratch.data());
    benchmark::DoNotOptimize(inv.data());
  }
  state.counters["genes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Permutations(benchmark::State& state) {
  std::vector<std::int32_t> perms(static_cast<size_t>(N) * n);
  for (auto _ : state) {
    tissue_permutations(1, 0, n, N, perms.data());
    benchmark::DoNotOptimize(perms.data());
  }
}

// The columns are random, so equal ones practically never occur and this times the search that
// finds no duplicates.
void BM_Duplicates(benchmark::State& state) {
  std::vector<int> rep(B);
  for (auto _ : state) {
    permute_block_duplicates(n, B, units<float>().data(), rep.data());
    benchmark::DoNotOptimize(rep.data());
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_GeneSide, float)->Arg(16)->Arg(32)->Arg(64)->Arg(96)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GeneSide, double)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GeneSideKept, float)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GeneSideKept, double)->Arg(128)->Unit(benchmark::kMillisecond);
// Here the argument is the chunk of permutations, not the number of cis SNPs as in the gene-side
// lines.
BENCHMARK_TEMPLATE(BM_SnpSide, float)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SnpSide, double)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneNorms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Permutations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Duplicates)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  // The symbol is weak, so its address is null when the linked BLAS does not define it, and the
  // call must be skipped.
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
