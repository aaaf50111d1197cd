// The product behind a block's bests (see bests_product.cpp).
#pragma once

#include <cstddef>

// Puts row k of a product of `rows` rows (a SNP's column of n values) where the product
// reads it: in groups of six rows interleaved sample by sample, the last group filled up
// with zero rows when its last row is put. packed holds bests_packed_size(n, rows) values.
inline std::size_t bests_packed_size(int n, int rows) {
  return static_cast<std::size_t>((rows + 5) / 6 * 6) * n;
}
template <typename Real>
void bests_pack_row(int n, int rows, int k, const Real* column, Real* packed);

// The matrix of a product is in tiles of this many columns, each tile n x that many values
// with a sample's values side by side; the last tile is filled up with zero columns.
template <typename Real>
inline constexpr int BESTS_TILE_COLUMNS = 64 / static_cast<int>(sizeof(Real));

// Where matrix element (i, j) of n rows lies.
template <typename Real>
inline std::size_t bests_matrix_index(int n, int i, int j) {
  constexpr int W = BESTS_TILE_COLUMNS<Real>;
  return (static_cast<std::size_t>(j / W) * n + i) * W + j % W;
}

// Values of a matrix of n rows and `columns` columns, its last tile filled up.
template <typename Real>
inline std::size_t bests_matrix_size(int n, int columns) {
  constexpr int W = BESTS_TILE_COLUMNS<Real>;
  return static_cast<std::size_t>((columns + W - 1) / W) * W * n;
}

// best[j] = max(best[j], max over b < rows of |Σ_i u_b[i] matrix[i, j]|), j < columns.
void bests_product(int n, int rows, const float* packed, int columns, const float* matrix,
                   float* best);
void bests_product(int n, int rows, const double* packed, int columns, const double* matrix,
                   double* best);
