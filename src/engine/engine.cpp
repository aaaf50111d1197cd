#include "engine.h"


int snp_block_size(int n_genes, bool cis_only, int N, int T, bool mixed_model, bool permute) {
  // Up to 128 SNPs, so that the products with the run's N x N decomposition are large
  // enough to pay for their packing; within about 16 MB of the SNPs' columns in its
  // coordinates, and 65536 pairs per block when every gene is paired with every SNP. The
  // gene-level pass keeps 128: it builds each gene's permuted values once per block.
  int b = mixed_model && !permute ? MIXED_MODEL_SNP_BLOCK : MAX_SNP_BLOCK;
  while (b > 1 && static_cast<long long>(b) * N * T * 8 > (16LL << 20)) b /= 2;
  while (!cis_only && b > 1 && static_cast<long long>(b) * n_genes > 65536) b /= 2;
  return b;
}

