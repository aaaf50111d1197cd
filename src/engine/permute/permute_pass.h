// The gene-level pass of a run, on the kernel of permute.h: the run's fixed permutations of
// each tissue's samples, its genes prepared for permuting, and per block of SNPs the bests
// of every gene with a cis SNP in the block.
//
// The run's part is made once before the SNP loop and shared read-only by the workers, but
// for a gene's centred values and norms: the first worker that meets the gene makes them
// (once), so a chunk of a split run pays only for the genes its SNPs are cis to. Every value
// depends only on the gene, the tissue and the permutations, never on which worker made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine.h"

struct PermutationRun {
  TissueLayout layout;
  std::vector<int> offset;  // first sample of each tissue
  int C = 0;                // covariates
  int count = 0;            // permutations
  int G = 0;
  int block_size = 1;
  // Per tissue: an orthonormal basis of its intercept and covariates (n_k x (C + 1)), formed
  // as the fast engine forms its own, and its permutations (count x n_k, permute.h).
  std::vector<std::vector<double>> basis;
  std::vector<std::vector<std::int32_t>> perms;
  std::vector<double> expression;  // G x N, the values as read

  // A gene prepared for permuting, made on first use: per tissue k its centred values
  // (from offset[k] in centred), its count + 1 inverse norms (from k * (count + 1)) and
  // whether it has a statistic (not constant in the tissue).
  struct Gene {
    std::vector<double> centred, inv_norms;
    std::vector<char> usable;
  };
  mutable std::vector<Gene> genes;
  std::unique_ptr<std::once_flag[]> once;

  int columns() const { return count + 1; }
};

// The run's part of the pass, from the engine's inputs before they are handed to the
// engine: count permutations per tissue under seed (permute.h).
std::shared_ptr<const PermutationRun> permute_prepare_run(const RunInputs& inputs, int count,
                                                          std::uint64_t seed);

// Gene g prepared (made by the first caller, in any thread).
const PermutationRun::Gene& permute_gene(const PermutationRun& run, int g);

// What a worker keeps from block to block.
struct PermutationScratch {
  std::vector<float> units, matrix, product;
  std::vector<int> representative;
  // The block's residualised columns when the engine has none to give.
  std::vector<double> residuals, squared_norms, coef;
  std::vector<char> unidentified;
};

// The block's SNP columns (as Engine::prepare_block takes them) residualised on each
// tissue's intercept and covariates, the same way and in the same arithmetic as the fast
// engine does it, into scratch; for engines that do not expose their own.
ResidualColumns permute_residualise_block(const PermutationRun& run, const double* snp_columns,
                                          PermutationScratch& scratch);

// The bests of a block: for gene genes[i] (i < n_genes) over the slots b with
// use[i * block_size + b] set (its cis SNPs of the block that were analysed), per tissue k
// the count + 1 best |r| at bests[(i * T + k) * (count + 1)] (column 0 unpermuted). Every
// value is set: 0 where the gene has no statistic in the tissue or no used slot has one.
void permute_block_pass(const PermutationRun& run, const ResidualColumns& columns, int n_genes,
                        const int* genes, const char* use, float* bests,
                        PermutationScratch& scratch);
