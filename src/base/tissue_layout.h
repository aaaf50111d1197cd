// Samples are ordered tissue by tissue everywhere: expression values, genotype values,
// rows of the sharing matrix and rows of the design matrix.
#pragma once

#include <vector>

struct TissueLayout {
  int T = 0;             // number of tissues
  std::vector<int> n;    // samples per tissue, n[0] ... n[T-1]
  int N = 0;             // n[0] + ... + n[T-1]
};

// Design matrix: N x S, column-major, S = (C + 2) * T. Columns form C + 2 blocks of T:
// block 0 intercepts, blocks 1..C covariates, block C+1 the SNP. Tissues counted from 0.
inline int design_col(int block, int tissue, int T) { return block * T + tissue; }
inline int snp_col(int S, int T, int tissue) { return S - T + tissue; }
