// One SNP-gene pair: the tissue-by-tissue fit and, unless tissue-by-tissue only, the
// mixed-model effects, written to the result files.
#pragma once

#include "results.h"
#include "stats.h"
#include "run_settings.h"
#include "tissue_layout.h"

// Everything a pair reads; owned by the driver, unchanged by the pair analysis.
struct PairInputs {
  const TissueLayout* layout = nullptr;
  const RunSettings* settings = nullptr;
  int S = 0;
  const double* X = nullptr;       // N x S design matrix of the SNP
  const double* xi = nullptr;      // eigenvalues of K (N), run-wide
  const double* W = nullptr;       // eigenvectors of K (N x N), run-wide
  const double* lambda = nullptr;  // projected decomposition of the SNP (N - S)
  const double* U = nullptr;       // N x (N - S)
  const SeparateOLSDesign* separate = nullptr;  // per-tissue fits of the SNP's design
  const CombinedOLSDesign* combined = nullptr;  // all-sample fit (heuristic runs only)
};

// Per-pair working arrays, reused from pair to pair so the gene loop does not allocate.
struct PairScratch {
  std::vector<double> beta, se, p, sigma, R;
  std::string line;
};

void runPairAnalysis(const PairInputs& in, ResultFiles& files, PairScratch& scratch,
                     const char* snp_id, const char* gene_id, const double* y);
