// The gene-level pass's totals over the SNPs of a run (or the chunks of a split run), the
// file that keeps them losslessly (<prefix>.tbt.permutations) and the gene table made from
// them (<prefix>.tbt.genes.txt.gz).
//
// Totals combine in any order to the same values: the counts add, the bests take the larger
// value of each permutation, and the lead is the SNP of the smallest p, ties to the smaller
// SNP index (the first in the genotype file). So a run folds its blocks and corvane-merge its
// chunks into the same totals, and the same gene table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

// The nominal lead SNP of a gene in a tissue.
struct GeneLead {
  long long snp_index = -1;  // its SNP index (line of the genotype file after the tissue line)
  std::string snp;
  long long distance = 0;  // SNP position − gene position
  double beta = 0.0, se = 0.0, p = 0.0;
  double abs_r = 0.0;  // |r| of the nominal test
};

// True when a is the better lead: the smaller p, ties to the smaller SNP index.
inline bool better_lead(const GeneLead& a, const GeneLead& b) {
  return a.p < b.p || (a.p == b.p && a.snp_index < b.snp_index);
}

struct GeneTissueTotals {
  long long n_snps = 0;    // the gene's cis SNPs analysed
  bool has_lead = false;   // some SNP has a finite p in the tissue
  GeneLead lead;
  std::vector<float> bests;  // count + 1 once n_snps > 0: column 0 unpermuted, then Π_1 …
};

struct PermutationTotals {
  int T = 0, C = 0, count = 0;
  std::uint64_t seed = 0;
  std::vector<int> n;              // samples per tissue
  std::vector<std::string> genes;  // gene ids, in expression-file order
  std::vector<GeneTissueTotals> of;  // gene g, tissue k at g * T + k
};

// A block's (or any stretch of SNPs') part, for the genes with a cis SNP there.
struct BlockPermutation {
  std::vector<int> genes;
  std::vector<long long> n_snps;  // per gene
  std::vector<char> has_lead;     // genes x T
  std::vector<GeneLead> leads;    // genes x T
  std::vector<float> bests;       // genes x T x (count + 1)
  void clear();
};

void start_totals(PermutationTotals& totals, int T, int C, int count, std::uint64_t seed,
                  const std::vector<int>& n, const std::vector<std::string>& genes);
void fold_block(PermutationTotals& totals, const BlockPermutation& block);
// A chunk's totals of another run than these (other tissues, samples, covariates,
// permutations, seed or genes) is the failure, naming `what` (the chunk's file); of run
// only the header (all but `of`) is read.
Status check_same_run(const PermutationTotals& run, const PermutationTotals& chunk,
                      const char* what);
// Folds a chunk's totals into the run's, after check_same_run.
Status fold_chunk(PermutationTotals& totals, const PermutationTotals& chunk, const char* what);

// The permutation file, little-endian binary: the magic "CVMMPRM1", then u32 T, C, count;
// u64 seed; u32 n_1 … n_T; u32 G and per gene u32 length and its id; then per gene and
// tissue (g * T + k) i64 n_snps and, when n_snps > 0, u8 has_lead, the lead when there is one
// (i64 SNP index, u32 length and the SNP id, i64 distance, f64 beta, se, p, |r|) and
// count + 1 f32 bests; last the u32 CRC-32 of every byte before it. Written under `path`.
Status write_permutation_file(const std::string& path, const PermutationTotals& totals);
Status read_permutation_file(const std::string& path, PermutationTotals& totals);

// The header of the gene table (without its line break).
inline constexpr const char* GENE_TABLE_HEADER =
    "gene\ttissue\tn_snps\tlead_snp\tlead_distance\tlead_beta\tlead_se\tlead_p\tdf\t"
    "effective_df\tbeta_shape1\tbeta_shape2\tp_empirical\tp_beta\tq";
// The gene table's text: the header, then a line per gene and tissue in expression-file
// order, tissues 1 … T. pi0: NaN estimates π₀ per tissue, else it is fixed (1: Benjamini–
// Hochberg). The statistics of the genes are computed on `threads` threads (the text does
// not depend on it).
std::string gene_table_text(const PermutationTotals& totals, double pi0, int n_digits, int threads);
// Writes it to <prefix>.<suffix>, compressed as the result files are.
Status write_gene_table(const char* prefix, const char* suffix, const PermutationTotals& totals,
                        double pi0, int n_digits, int threads);
