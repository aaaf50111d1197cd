// The permutation kernel: unit SNP columns per block and their duplicates, a gene's
// permuted matrix and its norms, and the running best |r| per permutation from one matrix
// product per gene and block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bests_product.h"
#include "blas_lapack.h"
#include "permute.h"
#include "stats.h"

namespace {

// Permutations per product when the gene's norms are formed.
constexpr int NORM_COLUMNS = 256;
// Those products get zero columns up to a multiple of this: a BLAS product forms its last
// columns by other kernels, so an identity permutation's norm could differ from column 0's
// in the last bit.
constexpr int NORM_COLUMN_MULTIPLE = 16;

int norm_width(int count) {
  const int w = std::min(count + 1, NORM_COLUMNS);
  return (w + NORM_COLUMN_MULTIPLE - 1) / NORM_COLUMN_MULTIPLE * NORM_COLUMN_MULTIPLE;
}

template <typename Real>
void unit_snps(int n, int count, const double* residuals, int ld, const double* squared_norms,
               const char* unidentified, int stride, Real* units) {
  for (int b = 0; b < count; ++b) {
    Real* u = units + static_cast<std::size_t>(b) * n;
    const double ss = squared_norms[static_cast<std::size_t>(b) * stride];
    if (unidentified[static_cast<std::size_t>(b) * stride] || !(ss > 0.0)) {
      std::fill_n(u, n, Real(0));
      continue;
    }
    const double* g = residuals + static_cast<std::size_t>(b) * ld;
    const double scale = 1.0 / std::sqrt(ss);
    for (int i = 0; i < n; ++i) u[i] = static_cast<Real>(g[i] * scale);
  }
}

// In the bests product's tiles of columns (bests_product.h), the last filled up with zeros.
template <typename Real>
void gene_matrix(int n, const double* centred, int count, const std::int32_t* perms,
                 const double* inv_norms, Real* matrix) {
  const int columns = count + 1;
  for (int i = 0; i < n; ++i)
    matrix[bests_matrix_index<Real>(n, i, 0)] = static_cast<Real>(centred[i] * inv_norms[0]);
  for (int j = 0; j < count; ++j) {
    const std::int32_t* p = perms + static_cast<std::size_t>(j) * n;
    Real* column = matrix + bests_matrix_index<Real>(n, 0, j + 1);
    const double s = inv_norms[j + 1];
    for (int i = 0; i < n; ++i) column[static_cast<std::size_t>(i) * BESTS_TILE_COLUMNS<Real>] = static_cast<Real>(centred[p[i]] * s);
  }
  for (int j = columns; j % BESTS_TILE_COLUMNS<Real> != 0; ++j) {
    Real* column = matrix + bests_matrix_index<Real>(n, 0, j);
    for (int i = 0; i < n; ++i) column[static_cast<std::size_t>(i) * BESTS_TILE_COLUMNS<Real>] = Real(0);
  }
}

}  // namespace

void permute_unit_snps(int n, int count, const double* residuals, int ld,
                       const double* squared_norms, const char* unidentified, int stride,
                       float* units) {
  unit_snps(n, count, residuals, ld, squared_norms, unidentified, stride, units);
}
void permute_unit_snps(int n, int count, const double* residuals, int ld,
                       const double* squared_norms, const char* unidentified, int stride,
                       double* units) {
  unit_snps(n, count, residuals, ld, squared_norms, unidentified, stride, units);
}

std::size_t permute_gene_scratch_size(int n, int q, int count) {
  return static_cast<std::size_t>(norm_width(count)) * static_cast<std::size_t>(n + q);
}

bool permute_prepare_gene(int n, int q, const double* basis, const double* y, int count,
                          const std::int32_t* perms, double* centred, double* inv_norms,
                          double* scratch) {
  if (values_constant(y, n)) {
    std::fill_n(centred, n, 0.0);
    std::fill_n(inv_norms, count + 1, 0.0);
    return false;
  }
  // As the nominal fits do: values far from 1 are brought near it by a power of two.
  const int e = scale_exponent(y, n);
  double mean = 0.0;
  for (int i = 0; i < n; ++i) {
    centred[i] = std::ldexp(y[i], -e);
    mean += centred[i];
  }
  mean /= n;
  for (int i = 0; i < n; ++i) centred[i] -= mean;
  // ‖M Π y‖ from the residual of each permuted column itself (no cancellation between
  // ‖y‖² and its covariate part): NORM_COLUMNS columns per pair of products.
  const int width = std::min(count + 1, NORM_COLUMNS);
  double* Y = scratch;
  double* coef = scratch + static_cast<std::size_t>(norm_width(count)) * n;
  for (int j0 = 0; j0 <= count; j0 += width) {
    const int w = std::min(width, count + 1 - j0);
    const int wp = (w + NORM_COLUMN_MULTIPLE - 1) / NORM_COLUMN_MULTIPLE * NORM_COLUMN_MULTIPLE;
    std::fill(Y + static_cast<std::size_t>(w) * n, Y + static_cast<std::size_t>(wp) * n, 0.0);
    for (int c = 0; c < w; ++c) {
      const int j = j0 + c;  // 0: the identity
      double* column = Y + static_cast<std::size_t>(c) * n;
      if (j == 0) {
        std::copy_n(centred, n, column);
      } else {
        const std::int32_t* p = perms + static_cast<std::size_t>(j - 1) * n;
        for (int i = 0; i < n; ++i) column[i] = centred[p[i]];
      }
    }
    dgemm_("T", "N", &q, &wp, &n, &ONE, basis, &n, Y, &n, &ZERO, coef, &q);
    dgemm_("N", "N", &n, &wp, &q, &MINUS_ONE, basis, &n, coef, &q, &ONE, Y, &n);
    for (int c = 0; c < w; ++c) {
      const double* column = Y + static_cast<std::size_t>(c) * n;
      double ss = 0.0;
      for (int i = 0; i < n; ++i) ss += column[i] * column[i];
      inv_norms[j0 + c] = ss > 0.0 ? 1.0 / std::sqrt(ss) : 0.0;
    }
  }
  return true;
}

template <>
std::size_t permute_gene_matrix_size<float>(int n, int count) {
  return bests_matrix_size<float>(n, count + 1);
}
template <>
std::size_t permute_gene_matrix_size<double>(int n, int count) {
  return bests_matrix_size<double>(n, count + 1);
}

void permute_gene_matrix(int n, const double* centred, int count, const std::int32_t* perms,
                         const double* inv_norms, float* matrix) {
  gene_matrix(n, centred, count, perms, inv_norms, matrix);
}
void permute_gene_matrix(int n, const double* centred, int count, const std::int32_t* perms,
                         const double* inv_norms, double* matrix) {
  gene_matrix(n, centred, count, perms, inv_norms, matrix);
}

namespace {

template <typename Real>
void block_duplicates(int n, int block, const Real* units, int* representative) {
  for (int b = 0; b < block; ++b) {
    const Real* u = units + static_cast<std::size_t>(b) * n;
    if (std::all_of(u, u + n, [](Real x) { return x == Real(0); })) {
      representative[b] = -1;
      continue;
    }
    representative[b] = b;
    for (int c = 0; c < b; ++c) {
      const Real* v = units + static_cast<std::size_t>(c) * n;
      // Most columns differ in their first values already.
      if (representative[c] == c && u[0] == v[0] && u[n - 1] == v[n - 1] &&
          std::memcmp(u, v, sizeof(Real) * n) == 0) {
        representative[b] = c;
        break;
      }
    }
  }
}

template <typename Real>
void block_bests(int n, int block, const Real* units, const int* representative, const char* use,
                 int columns, const Real* matrix, Real* best, Real* scratch) {
  // The rows of the product: the used slots with a statistic whose column is not already
  // in the product as an earlier used slot's.
  auto row = [&](int b) {
    const int r = representative ? representative[b] : b;
    return use[b] && r >= 0 && (r == b || !use[r]);
  };
  int rows = 0;
  for (int b = 0; b < block; ++b) rows += row(b);
  if (rows == 0) return;
  for (int b = 0, k = 0; b < block; ++b)
    if (row(b)) bests_pack_row(n, rows, k++, units + static_cast<std::size_t>(b) * n, scratch);
  bests_product(n, rows, scratch, columns, matrix, best);
}

}  // namespace

void permute_block_duplicates(int n, int block, const float* units, int* representative) {
  block_duplicates(n, block, units, representative);
}
void permute_block_duplicates(int n, int block, const double* units, int* representative) {
  block_duplicates(n, block, units, representative);
}

std::size_t permute_block_scratch_size(int n, int block, int) {
  return bests_packed_size(n, block);
}

void permute_block_bests(int n, int block, const float* units, const int* representative,
                         const char* use, int columns, const float* matrix, float* best,
                         float* scratch) {
  block_bests(n, block, units, representative, use, columns, matrix, best, scratch);
}
void permute_block_bests(int n, int block, const double* units, const int* representative,
                         const char* use, int columns, const double* matrix, double* best,
                         double* scratch) {
  block_bests(n, block, units, representative, use, columns, matrix, best, scratch);
}
