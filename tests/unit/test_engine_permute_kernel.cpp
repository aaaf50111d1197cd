// The gene-level pass's permutations and its bests kernel, against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "blas_lapack.h"
#include "permute/bests_product.h"
#include "permute/permute.h"

namespace {

using Perms = std::vector<std::int32_t>;

Perms permutations(std::uint64_t seed, int tissue, int n, int count) {
  Perms p(static_cast<size_t>(n) * count);
  tissue_permutations(seed, tissue, n, count, p.data());
  return p;
}

TEST(PermuteGenerator, PermutationsAreFixedByTheDocumentedGenerator) {
  // The first permutation of 10 samples under seed 1 for tissues 0 and 3, as the
  // reference's independent implementation of the generator in permute.h gives them
  // (tests/permute/reference.py); a change of the generator changes every run's results.
  const Perms a = permutations(1, 0, 10, 1), b = permutations(1, 3, 10, 1);
  EXPECT_EQ(a, (Perms{7, 8, 1, 0, 4, 2, 9, 6, 5, 3}));
  EXPECT_EQ(b, (Perms{8, 1, 7, 9, 0, 3, 5, 4, 6, 2}));
  // The first c of count permutations do not depend on count; other seeds and tissues differ.
  const Perms many = permutations(99, 2, 37, 50), few = permutations(99, 2, 37, 20);
  EXPECT_TRUE(std::equal(few.begin(), few.end(), many.begin()));
  EXPECT_NE(permutations(99, 2, 37, 1), permutations(98, 2, 37, 1));
  EXPECT_NE(permutations(99, 2, 37, 1), permutations(99, 1, 37, 1));
  EXPECT_EQ(permutations(5, 0, 1, 3), (Perms{0, 0, 0}));
}

TEST(PermuteGenerator, ShufflesAreUniform) {
  // Every sample lands on every position with probability 1/n: a shuffle that never leaves
  // a sample in place (Sattolo's) or draws from a range one short is far off.
  const int n = 7, count = 70000;
  const Perms p = permutations(3, 1, n, count);
  std::vector<int> hits(n * n, 0);
  for (int j = 0; j < count; ++j) {
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
      const int v = p[static_cast<size_t>(j) * n + i];
      ASSERT_TRUE(v >= 0 && v < n);
      ++seen[v];
      ++hits[i * n + v];
    }
    ASSERT_EQ(*std::min_element(seen.begin(), seen.end()), 1) << "permutation " << j;
  }
  double chi2 = 0;
  const double expected = static_cast<double>(count) / n;
  for (int h : hits) chi2 += (h - expected) * (h - expected) / expected;
  // 36 degrees of freedom: the 99.99% point is about 75.
  EXPECT_LT(chi2, 75.0);
}

// A tissue: basis of the intercept and covariates, residualised SNP columns.
struct Tissue {
  int n, q, S;
  std::vector<double> basis, snps, resid, rxx;
  std::vector<char> unidentified;
};

Tissue make_tissue(int n, int C, int S, std::mt19937_64& rng) {
  Tissue t{n, C + 1, S, {}, {}, {}, {}, {}};
  std::normal_distribution<double> z;
  t.basis.assign(static_cast<size_t>(n) * t.q, 1.0);
  for (size_t i = n; i < t.basis.size(); ++i) t.basis[i] = z(rng);
  std::vector<double> tau(t.q), work(64 * t.q);
  int lwork = static_cast<int>(work.size()), info = 0, q = t.q;
  dgeqrf_(&n, &q, t.basis.data(), &n, tau.data(), work.data(), &lwork, &info);
  dorgqr_(&n, &q, &q, t.basis.data(), &n, tau.data(), work.data(), &lwork, &info);
  t.snps.resize(static_cast<size_t>(n) * S);
  for (auto& v : t.snps) v = static_cast<double>(rng() % 3);
  t.resid = t.snps;
  t.rxx.resize(S);
  t.unidentified.assign(S, 0);
  for (int s = 0; s < S; ++s) {
    double* r = t.resid.data() + static_cast<size_t>(s) * n;
    for (int j = 0; j < t.q; ++j) {
      const double* b = t.basis.data() + static_cast<size_t>(j) * n;
      double d = 0;
      for (int i = 0; i < n; ++i) d += b[i] * r[i];
      for (int i = 0; i < n; ++i) r[i] -= d * b[i];
    }
    double ss = 0;
    for (int i = 0; i < n; ++i) ss += r[i] * r[i];
    t.rxx[s] = ss;
  }
  return t;
}

// |r| of SNP s against y permuted by perm (null: the identity), straight from the formula.
double brute_r(const Tissue& t, int s, const std::vector<double>& y, const std::int32_t* perm) {
  const int n = t.n;
  std::vector<double> py(n);
  for (int i = 0; i < n; ++i) py[i] = perm ? y[perm[i]] : y[i];
  std::vector<double> my = py;
  for (int j = 0; j < t.q; ++j) {
    const double* b = t.basis.data() + static_cast<size_t>(j) * n;
    double d = 0;
    for (int i = 0; i < n; ++i) d += b[i] * my[i];
    for (int i = 0; i < n; ++i) my[i] -= d * b[i];
  }
  const double* g = t.resid.data() + static_cast<size_t>(s) * n;
  double num = 0, mm = 0;
  for (int i = 0; i < n; ++i) num += g[i] * py[i], mm += my[i] * my[i];
  return std::fabs(num) / std::sqrt(t.rxx[s] * mm);
}

// The bests of one gene over all of the tissue's SNPs with the given use flags, the SNPs
// in blocks of `block` slots; `present` marks the slots a chunk holds.
template <typename Real>
std::vector<Real> kernel_bests(const Tissue& t, const std::vector<double>& y, const Perms& perms,
                               int N, int block, const std::vector<char>& use_all,
                               bool duplicates = true, const std::vector<char>* present = nullptr) {
  const int n = t.n, columns = N + 1;
  std::vector<double> centred(n), inv(columns), scratch(permute_gene_scratch_size(n, t.q, N));
  std::vector<Real> best(columns, Real(0));
  if (!permute_prepare_gene(n, t.q, t.basis.data(), y.data(), N, perms.data(), centred.data(),
                            inv.data(), scratch.data()))
    return best;
  std::vector<Real> matrix(permute_gene_matrix_size<Real>(n, N)), units(static_cast<size_t>(n) * block),
      bscratch(permute_block_scratch_size(n, block, columns));
  permute_gene_matrix(n, centred.data(), N, perms.data(), inv.data(), matrix.data());
  std::vector<int> rep(block);
  std::vector<char> use(block), unid(block);
  std::vector<double> rxx(block);
  for (int s0 = 0; s0 < t.S; s0 += block) {
    const int b = std::min(block, t.S - s0);
    std::fill(units.begin(), units.end(), Real(0));
    for (int i = 0; i < b; ++i) {
      const bool here = !present || (*present)[s0 + i];
      unid[i] = t.unidentified[s0 + i] || !here;
      rxx[i] = t.rxx[s0 + i];
      use[i] = use_all[s0 + i] && here;
    }
    std::fill(use.begin() + b, use.end(), 0);
    permute_unit_snps(n, b, t.resid.data() + static_cast<size_t>(s0) * n, n, rxx.data(),
                      unid.data(), 1, units.data());
    permute_block_duplicates(n, block, units.data(), rep.data());
    permute_block_bests(n, block, units.data(), duplicates ? rep.data() : nullptr, use.data(),
                        columns, matrix.data(), best.data(), bscratch.data());
  }
  return best;
}

std::vector<double> brute_bests(const Tissue& t, const std::vector<double>& y, const Perms& perms,
                                int N, const std::vector<char>& use) {
  std::vector<double> best(N + 1, 0.0);
  for (int s = 0; s < t.S; ++s) {
    if (!use[s] || t.unidentified[s]) continue;
    for (int j = 0; j <= N; ++j)
      best[j] = std::max(best[j],
                         brute_r(t, s, y, j == 0 ? nullptr : perms.data() + static_cast<size_t>(j - 1) * t.n));
  }
  return best;
}

class PermuteKernel : public ::testing::Test {
 protected:
  std::mt19937_64 rng{11};
  std::normal_distribution<double> z;
  std::vector<double> gene(int n, int signal_snp, const Tissue& t, double effect) {
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i)
      y[i] = z(rng) + (signal_snp >= 0 ? effect * t.snps[static_cast<size_t>(signal_snp) * n + i] : 0.0);
    return y;
  }
};

TEST_F(PermuteKernel, BestsEqualBruteForceInBothPrecisions) {
  // Blocks of 48 slots over 130 SNPs (the last block partly empty), a cis window cutting
  // into the first and last blocks, SNP 5 constant, SNPs 60-62 one haplotype, a gene
  // with an eQTL and one without.
  const int n = 60, N = 200;
  Tissue t = make_tissue(n, 3, 130, rng);
  std::fill_n(t.resid.begin() + 5 * n, n, 0.0);
  t.unidentified[5] = 1;
  for (int s : {61, 62}) {
    std::copy_n(t.resid.begin() + 60 * n, n, t.resid.begin() + static_cast<size_t>(s) * n);
    std::copy_n(t.snps.begin() + 60 * n, n, t.snps.begin() + static_cast<size_t>(s) * n);
    t.rxx[s] = t.rxx[60];
  }
  std::vector<char> use(t.S, 0);
  std::fill(use.begin() + 3, use.begin() + 121, 1);
  const Perms perms = permutations(8, 0, n, N);
  for (int signal : {-1, 61}) {
    const std::vector<double> y = gene(n, signal, t, 0.7);
    const std::vector<double> want = brute_bests(t, y, perms, N, use);
    const std::vector<double> d = kernel_bests<double>(t, y, perms, N, 48, use);
    const std::vector<float> f = kernel_bests<float>(t, y, perms, N, 48, use);
    for (int j = 0; j <= N; ++j) {
      ASSERT_NEAR(d[j], want[j], 1e-13) << "signal " << signal << " column " << j;
      ASSERT_NEAR(f[j], want[j], 2e-6) << "signal " << signal << " column " << j;
    }
    if (signal >= 0) {
      EXPECT_GT(want[0], 0.5);  // the eQTL is found unpermuted
    }
  }
}

TEST_F(PermuteKernel, EdgeCasesOfGenes) {
  const int n = 40, N = 30;
  Tissue t = make_tissue(n, 2, 20, rng);
  const Perms perms = permutations(2, 1, n, N);
  std::vector<char> all(t.S, 1), one(t.S, 0);
  one[13] = 1;
  // A constant gene has no statistic: prepare says so and its bests stay 0.
  std::vector<double> centred(n), inv(N + 1), scratch(permute_gene_scratch_size(n, t.q, N));
  const std::vector<double> constant(n, 3.5);
  EXPECT_FALSE(permute_prepare_gene(n, t.q, t.basis.data(), constant.data(), N, perms.data(),
                                    centred.data(), inv.data(), scratch.data()));
  for (double b : kernel_bests<double>(t, constant, perms, N, 16, all)) EXPECT_EQ(b, 0.0);
  // One cis SNP: the bests are that SNP's |r|.
  const std::vector<double> y = gene(n, -1, t, 0.0);
  const std::vector<double> single = kernel_bests<double>(t, y, perms, N, 16, one);
  for (int j = 0; j <= N; ++j)
    EXPECT_NEAR(single[j], brute_r(t, 13, y, j ? perms.data() + static_cast<size_t>(j - 1) * n : nullptr),
                1e-13);
  // One permutation.
  const Perms first = permutations(2, 1, n, 1);
  const std::vector<double> b1 = kernel_bests<double>(t, y, first, 1, 16, all);
  const std::vector<double> w1 = brute_bests(t, y, first, 1, all);
  EXPECT_NEAR(b1[0], w1[0], 1e-13);
  EXPECT_NEAR(b1[1], w1[1], 1e-13);
  // Scale and location: a power of two leaves every bit; huge and tiny values are scaled
  // before their squares are formed; a large mean is removed before anything else.
  std::vector<double> big(y), tiny(y), shifted(y);
  for (int i = 0; i < n; ++i) {
    big[i] = std::ldexp(y[i], 700);
    tiny[i] = std::ldexp(y[i], -900);
    shifted[i] = 1e6 + y[i];
  }
  const std::vector<double> base = kernel_bests<double>(t, y, perms, N, 16, all);
  EXPECT_EQ(kernel_bests<double>(t, big, perms, N, 16, all), base);
  EXPECT_EQ(kernel_bests<double>(t, tiny, perms, N, 16, all), base);
  const std::vector<double> s = kernel_bests<double>(t, shifted, perms, N, 16, all);
  for (int j = 0; j <= N; ++j) EXPECT_NEAR(s[j], base[j], 1e-9);
}

TEST_F(PermuteKernel, DuplicatesChunksAndProductSizesLeaveEveryBit) {
  // Leaving duplicate columns out, splitting the SNPs into chunks (a block half in each)
  // and the size of a product or a SNP's row in it change no bit of the bests: a split run
  // merges to exactly the whole run's bests.
  const int n = 50, N = 300, B = 32;
  Tissue t = make_tissue(n, 2, 96, rng);
  for (int s = 40; s < 50; ++s) {
    std::copy_n(t.resid.begin() + 30 * n, n, t.resid.begin() + static_cast<size_t>(s) * n);
    t.rxx[s] = t.rxx[30];
  }
  const Perms perms = permutations(4, 0, n, N);
  const std::vector<double> y = gene(n, 45, t, 0.5);
  std::vector<char> all(t.S, 1), first(t.S, 0), second(t.S, 0);
  for (int s = 0; s < t.S; ++s) (s < 45 ? first : second)[s] = 1;
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "float" : "double");
    auto run = [&](bool dup, const std::vector<char>* present) {
      if (single) {
        const std::vector<float> b = kernel_bests<float>(t, y, perms, N, B, all, dup, present);
        return std::vector<double>(b.begin(), b.end());
      }
      return kernel_bests<double>(t, y, perms, N, B, all, dup, present);
    };
    const std::vector<double> whole = run(true, nullptr);
    EXPECT_EQ(run(false, nullptr), whole);
    std::vector<double> merged = run(true, &first);
    const std::vector<double> rest = run(true, &second);
    for (int j = 0; j <= N; ++j) merged[j] = std::max(merged[j], rest[j]);
    EXPECT_EQ(merged, whole);
  }
  // One SNP in every row of products of 64, 1, 2, 3, 7 and 8 rows: every row of every
  // product gives the same bits.
  const int columns = N + 1;
  std::vector<double> centred(n), inv(columns), scratch(permute_gene_scratch_size(n, t.q, N));
  ASSERT_TRUE(permute_prepare_gene(n, t.q, t.basis.data(), y.data(), N, perms.data(),
                                   centred.data(), inv.data(), scratch.data()));
  std::vector<float> matrix(permute_gene_matrix_size<float>(n, N)), one(n);
  permute_gene_matrix(n, centred.data(), N, perms.data(), inv.data(), matrix.data());
  permute_unit_snps(n, 1, t.resid.data() + 20 * n, n, t.rxx.data() + 20, t.unidentified.data() + 20, 1,
                    one.data());
  std::vector<float> reference, bscratch(permute_block_scratch_size(n, 64, columns));
  for (int rows : {64, 1, 2, 3, 7, 8}) {
    std::vector<float> u;
    for (int r = 0; r < rows; ++r) u.insert(u.end(), one.begin(), one.end());
    for (int row = 0; row < rows; ++row) {
      std::vector<char> use(rows, 0);
      use[row] = 1;
      std::vector<float> alone(columns, 0.0f);
      permute_block_bests(n, rows, u.data(), nullptr, use.data(), columns, matrix.data(),
                          alone.data(), bscratch.data());
      if (reference.empty()) reference = alone;
      ASSERT_EQ(alone, reference) << "row " << row << " of " << rows;
    }
    const std::vector<char> every(rows, 1);
    std::vector<float> all_rows(columns, 0.0f);
    permute_block_bests(n, rows, u.data(), nullptr, every.data(), columns, matrix.data(),
                        all_rows.data(), bscratch.data());
    EXPECT_EQ(all_rows, reference) << rows << " rows";
  }
}

TEST(PermuteKernelParts, UnitColumns) {
  // Three SNPs of 2 samples in rows 2-3 of a 4-row array; norms and flags per SNP and
  // tissue as the fast engine keeps them (tissue 1 of 2: stride 2, offset 1).
  const std::vector<double> resid = {9, 9, 3, 4, 9, 9, 1, 0, 9, 9, 5, 5};
  const std::vector<double> norms = {0, 25, 0, 1, 0, 50};
  const std::vector<char> unidentified = {1, 0, 1, 0, 0, 1};
  std::vector<float> units(6, -1.0f);
  permute_unit_snps(2, 3, resid.data() + 2, 4, norms.data() + 1, unidentified.data() + 1, 2,
                    units.data());
  EXPECT_EQ(units, (std::vector<float>{0.6f, 0.8f, 1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(PermuteKernelParts, DuplicatesAndZeroColumns) {
  const int n = 4;
  const std::vector<double> units = {1, 2, 3, 4, 0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 5, 0, 0, 0, 0, 1, 2, 3, 5};
  std::vector<int> rep(6);
  permute_block_duplicates(n, 6, units.data(), rep.data());
  EXPECT_EQ(rep, (std::vector<int>{0, -1, 0, 3, -1, 3}));
  // Slot 2 duplicates slot 0: it is left out where slot 0 is used too, and not otherwise.
  std::vector<double> matrix(bests_matrix_size<double>(n, 2), 0.0);  // two columns: e1, e4
  matrix[bests_matrix_index<double>(n, 0, 0)] = matrix[bests_matrix_index<double>(n, 3, 1)] = 1;
  std::vector<double> best(2, 0.0), scratch(permute_block_scratch_size(n, 6, 2));
  const std::vector<char> only_dup = {0, 0, 1, 0, 0, 0};
  permute_block_bests(n, 6, units.data(), rep.data(), only_dup.data(), 2, matrix.data(),
                      best.data(), scratch.data());
  EXPECT_EQ(best, (std::vector<double>{1, 4}));
  const std::vector<char> last = {0, 0, 0, 0, 1, 1};
  permute_block_bests(n, 6, units.data(), rep.data(), last.data(), 2, matrix.data(), best.data(),
                      scratch.data());
  EXPECT_EQ(best, (std::vector<double>{1, 5}));
}

template <typename Real>
void expect_fma_chains(int n, int rows, int columns, std::mt19937_64& g) {
  // Every element of the bests product is one fused multiply-add chain over the samples in
  // order, whatever its row, column and the product's shape (edges of the tiles included):
  // the same bits as the plain loop here, for a SNP's row alone or among others.
  std::normal_distribution<double> d;
  std::vector<Real> u(static_cast<size_t>(n) * rows), m(static_cast<size_t>(n) * columns);
  for (Real& x : u) x = static_cast<Real>(d(g));
  for (Real& x : m) x = static_cast<Real>(d(g));
  std::vector<Real> tiled(bests_matrix_size<Real>(n, columns), Real(0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < columns; ++j) tiled[bests_matrix_index<Real>(n, i, j)] = m[static_cast<size_t>(i) * columns + j];
  std::vector<Real> want(columns, Real(0));
  for (int j = 0; j < columns; ++j)
    for (int b = 0; b < rows; ++b) {
      Real acc = 0;
      for (int i = 0; i < n; ++i) acc = std::fma(u[static_cast<size_t>(b) * n + i], m[static_cast<size_t>(i) * columns + j], acc);
      want[j] = std::max(want[j], std::fabs(acc));
    }
  std::vector<Real> packed(bests_packed_size(n, rows)), got(columns, Real(0));
  for (int b = 0; b < rows; ++b) bests_pack_row(n, rows, b, u.data() + static_cast<size_t>(b) * n, packed.data());
  bests_product(n, rows, packed.data(), columns, tiled.data(), got.data());
  EXPECT_EQ(got, want) << rows << " rows, " << columns << " columns";
}

TEST(PermuteBestsProduct, IsAFusedChainPerElementForEveryShape) {
  std::mt19937_64 g(17);
  for (int rows : {1, 2, 5, 6, 7, 13, 128})
    for (int columns : {1, 15, 16, 17, 33, 301}) {
      expect_fma_chains<float>(37, rows, columns, g);
      expect_fma_chains<double>(37, rows, columns, g);
    }
}

}  // namespace
