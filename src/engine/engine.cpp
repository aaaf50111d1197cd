#include "engine.h"

#include "fast/fast_engine.h"
#include "literal/literal_engine.h"

void PairResults::resize(int tissues, int pairs, bool mixed_model) {
  T = tissues;
  count = pairs;
  literal_pairs = 0;
  const size_t n = static_cast<size_t>(tissues) * pairs;
  p_tbt.assign(n, 0.0);
  if (mixed_model) {
    beta.assign(n, 0.0);
    sigma.assign(n, 0.0);
    R.assign(n * tissues, 0.0);  // the older random-effects model leaves it unwritten
    share.assign(pairs, 0.0);
  }
}

int snp_block_size(int n_genes, bool cis_only, int N, int T) {
  // Up to 128 SNPs, so that the products with the run's N x N decomposition are large
  // enough to pay for their packing; within about 16 MB of the SNPs' columns in its
  // coordinates, and 65536 pairs per block when every gene is paired with every SNP.
  int b = 128;
  while (b > 1 && static_cast<long long>(b) * N * T * 8 > (16LL << 20)) b /= 2;
  while (!cis_only && b > 1 && static_cast<long long>(b) * n_genes > 65536) b /= 2;
  return b;
}

std::unique_ptr<Engine> prepare_run(EngineKind kind, RunInputs&& inputs, Diagnostics& diagnostics) {
  if (kind == EngineKind::literal) return prepare_literal_run(std::move(inputs), diagnostics);
  return prepare_fast_run(std::move(inputs), diagnostics);
}
