// Per-tissue allele frequency filter and the genetic relationship matrix.
#include <algorithm>
#include <cmath>

#include <cblas.h>

#include "prep.h"

namespace prep {

bool passes_maf(const std::vector<double>& alt_sum, const std::vector<double>& allele_total, double min_maf) {
  for (size_t k = 0; k < alt_sum.size(); ++k) {
    const double total = allele_total[k];
    // A tissue without any observed call has no frequency; it counts as 0.
    const double maf = total > 0 ? std::min(alt_sum[k], total - alt_sum[k]) / total : 0.0;
    // Tolerance so that e.g. 1 of 20 alleles passes 0.05 despite rounding.
    if (maf < min_maf - 1e-12) return false;
  }
  return true;
}

void grm_init(GrmAccumulator& g, int M, int block) {
  g.M = M;
  g.block = block;
  g.filled = 0;
  g.snps = 0;
  g.z.assign(static_cast<size_t>(M) * block, 0.0);
  g.sum.assign(static_cast<size_t>(M) * M, 0.0);
}

static void grm_flush(GrmAccumulator& g) {
  if (g.filled == 0) return;
  cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, g.M, g.filled, 1.0, g.z.data(), g.M, 1.0, g.sum.data(), g.M);
  g.filled = 0;
}

void grm_add_snp(GrmAccumulator& g, const double* x, const unsigned char* observed) {
  double s = 0;
  int n = 0;
  for (int i = 0; i < g.M; ++i)
    if (observed[i]) {
      s += x[i];
      ++n;
    }
  if (n == 0) return;
  const double p = s / (2.0 * n);
  const double var = 2.0 * p * (1.0 - p);
  // Monomorphic among the individuals: no information on relatedness.
  if (!(var > 1e-12)) return;
  const double sd = std::sqrt(var);
  double* col = g.z.data() + static_cast<size_t>(g.filled) * g.M;
  // A missing call takes the mean, which standardises to 0.
  for (int i = 0; i < g.M; ++i) col[i] = observed[i] ? (x[i] - 2.0 * p) / sd : 0.0;
  ++g.snps;
  if (++g.filled == g.block) grm_flush(g);
}

std::vector<double> grm_finish(GrmAccumulator& g) {
  grm_flush(g);
  const int M = g.M;
  std::vector<double> out(static_cast<size_t>(M) * M, 0.0);
  if (g.snps == 0) return out;
  const double inv = 1.0 / static_cast<double>(g.snps);
  for (int j = 0; j < M; ++j)
    for (int i = j; i < M; ++i) {
      const double v = g.sum[i + static_cast<size_t>(j) * M] * inv;
      out[i + static_cast<size_t>(j) * M] = v;
      out[j + static_cast<size_t>(i) * M] = v;
    }
  return out;
}

}  // namespace prep
