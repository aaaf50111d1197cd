// The bests product: best[j] = max(best[j], max over rows b of |u_bᵀ m_j|). Every element
// is one chain of fused multiply-adds over the samples in order, whatever the element's row
// or column, the number of rows and the tile that computes it: a SNP's numerators do not
// depend on the block's other SNPs, its place in the block, or the column of a permutation.
// (A BLAS product forms its edge rows and columns by other kernels, whose last bits differ.)
#include "bests_product.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The rows of a tile; the packed rows interleave them (see bests_pack_row).
constexpr int TILE_ROWS = 6;

// Portable path: the same chain per element through std::fma (in hardware where there is
// one, else exact in software), so its bits are those of the vector path.
template <typename Real>
void product_portable(int n, int rows, const Real* packed, int columns, const Real* matrix,
                      Real* best) {
  constexpr int W = BESTS_TILE_COLUMNS<Real>;
  for (int j = 0; j < columns; ++j) {
    const Real* m = matrix + static_cast<std::size_t>(j / W) * W * n + j % W;
    Real top = best[j];
    for (int b0 = 0; b0 < rows; b0 += TILE_ROWS) {
      const Real* u = packed + static_cast<std::size_t>(b0) * n;
      for (int r = 0; r < TILE_ROWS; ++r) {
        Real acc = 0;
        for (int i = 0; i < n; ++i)
          acc = std::fma(u[static_cast<std::size_t>(i) * TILE_ROWS + r], m[static_cast<std::size_t>(i) * W], acc);
        top = std::max(top, std::fabs(acc));
      }
    }
    best[j] = top;
  }
}

#if defined(__x86_64__)

// AVX2 with FMA: tiles of H rows by 16 floats or 8 doubles (two registers per row).
struct F32 {
  using Real = float;
  using V = __m256;
  static constexpr int LANES = 8;
  __attribute__((target("avx2,fma"))) static V zero() { return _mm256_setzero_ps(); }
  __attribute__((target("avx2,fma"))) static V load(const float* p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx2,fma"))) static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  __attribute__((target("avx2,fma"))) static V splat(const float* p) { return _mm256_broadcast_ss(p); }
  __attribute__((target("avx2,fma"))) static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // max(|a|, best): a NaN product keeps the best, as std::max(best, |a|) does.
  __attribute__((target("avx2,fma"))) static V max_abs(V a, V best) {
    return _mm256_max_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a), best);
  }
};
struct F64 {
  using Real = double;
  using V = __m256d;
  static constexpr int LANES = 4;
  __attribute__((target("avx2,fma"))) static V zero() { return _mm256_setzero_pd(); }
  __attribute__((target("avx2,fma"))) static V load(const double* p) { return _mm256_loadu_pd(p); }
  __attribute__((target("avx2,fma"))) static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  __attribute__((target("avx2,fma"))) static V splat(const double* p) { return _mm256_broadcast_sd(p); }
  __attribute__((target("avx2,fma"))) static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  __attribute__((target("avx2,fma"))) static V max_abs(V a, V best) {
    return _mm256_max_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), a), best);
  }
};

// One tile of columns (its n x 2 LANES values side by side) for the six rows of a group;
// the accumulators are named so that they stay in registers.
template <typename S>
__attribute__((target("avx2,fma"))) void tile(int n, const typename S::Real* u,
                                              const typename S::Real* slice,
                                              typename S::Real* best) {
  using V = typename S::V;
  V a0 = S::zero(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0, e0 = a0,
    e1 = a0, f0 = a0, f1 = a0;
  for (int i = 0; i < n; ++i) {
    const typename S::Real* row = slice + static_cast<std::size_t>(i) * 2 * S::LANES;
    const V m0 = S::load(row), m1 = S::load(row + S::LANES);
    const typename S::Real* x = u + static_cast<std::size_t>(i) * TILE_ROWS;
    V v = S::splat(x);
    a0 = S::fma(v, m0, a0), a1 = S::fma(v, m1, a1);
    v = S::splat(x + 1);
    b0 = S::fma(v, m0, b0), b1 = S::fma(v, m1, b1);
    v = S::splat(x + 2);
    c0 = S::fma(v, m0, c0), c1 = S::fma(v, m1, c1);
    v = S::splat(x + 3);
    d0 = S::fma(v, m0, d0), d1 = S::fma(v, m1, d1);
    v = S::splat(x + 4);
    e0 = S::fma(v, m0, e0), e1 = S::fma(v, m1, e1);
    v = S::splat(x + 5);
    f0 = S::fma(v, m0, f0), f1 = S::fma(v, m1, f1);
  }
  V t0 = S::load(best), t1 = S::load(best + S::LANES);
  for (V v : {a0, b0, c0, d0, e0, f0}) t0 = S::max_abs(v, t0);
  for (V v : {a1, b1, c1, d1, e1, f1}) t1 = S::max_abs(v, t1);
  S::store(best, t0);
  S::store(best + S::LANES, t1);
}

// Column tiles outside, row groups inside: a tile stays in the first-level cache while
// every group of rows passes over it. The last tile's zero columns are computed too (lane
// by lane the same chain) but not kept.
template <typename S>
void product_avx2(int n, int rows, const typename S::Real* packed, int columns,
                  const typename S::Real* matrix, typename S::Real* best) {
  using Real = typename S::Real;
  constexpr int W = 2 * S::LANES;
  static_assert(W == BESTS_TILE_COLUMNS<Real>);
  for (int j0 = 0; j0 < columns; j0 += W) {
    const Real* slice = matrix + static_cast<std::size_t>(j0) * n;
    Real edge[W];
    Real* bj = best + j0;
    const bool last = j0 + W > columns;
    if (last) {
      std::fill_n(edge, W, Real(0));
      std::copy(best + j0, best + columns, edge);
      bj = edge;
    }
    for (int b0 = 0; b0 < rows; b0 += TILE_ROWS)
      tile<S>(n, packed + static_cast<std::size_t>(b0) * n, slice, bj);
    if (last) std::copy_n(edge, columns - j0, best + j0);
  }
}

bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

#endif

}  // namespace

template <typename Real>
void bests_pack_row(int n, int rows, int k, const Real* column, Real* packed) {
  const int b0 = k / TILE_ROWS * TILE_ROWS, r = k - b0;
  Real* p = packed + static_cast<std::size_t>(b0) * n + r;
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i) * TILE_ROWS] = column[i];
  // The last group's missing rows are zero: |0| changes no best.
  if (k == rows - 1)
    for (int z = r + 1; z < TILE_ROWS; ++z)
      for (int i = 0; i < n; ++i) packed[static_cast<std::size_t>(b0) * n + z + static_cast<std::size_t>(i) * TILE_ROWS] = Real(0);
}
template void bests_pack_row<float>(int, int, int, const float*, float*);
template void bests_pack_row<double>(int, int, int, const double*, double*);

void bests_product(int n, int rows, const float* packed, int columns, const float* matrix,
                   float* best) {
#if defined(__x86_64__)
  if (has_avx2_fma()) return product_avx2<F32>(n, rows, packed, columns, matrix, best);
#endif
  product_portable(n, rows, packed, columns, matrix, best);
}
void bests_product(int n, int rows, const double* packed, int columns, const double* matrix,
                   double* best) {
#if defined(__x86_64__)
  if (has_avx2_fma()) return product_avx2<F64>(n, rows, packed, columns, matrix, best);
#endif
  product_portable(n, rows, packed, columns, matrix, best);
}
