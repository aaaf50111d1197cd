/*
 * Groups the run's genes by chromosome, sorted by position, so that select_genes finds a SNP's cis
 * genes by binary search in an index that index_genes must have filled first.
 */
#include "cis_window.h"

#include <algorithm>
#include <climits>

GeneIndex index_genes(const LoadedRun& run) {
  GeneIndex index;
  for (int g = 0; g < run.inputs.n_genes; ++g) {
    // A gene without a position still counts here, though no window can hold it.
    if (run.gene_chr[g] >= 0) index.chromosomes.insert(run.gene_chr[g]);
    if (run.gene_chr[g] >= 0 && run.gene_pos[g] >= 0)
      index.by_chromosome[run.gene_chr[g]].push_back({run.gene_pos[g], g});
  }
  for (auto& [chr, genes] : index.by_chromosome) std::sort(genes.begin(), genes.end());
  return index;
}

void select_genes(const RunSettings& s, const GeneIndex& index, int G, int chr, int pos,
                  std::vector<int>& genes) {
  genes.clear();
  if (s.cisonly != 1) {
    for (int g = 0; g < G; ++g) genes.push_back(g);
    return;
  }
  auto found = index.by_chromosome.find(chr);
  if (found == index.by_chromosome.end()) return;
  long long lower = static_cast<long long>(pos) - s.cis_region;
  if (lower < 0) lower = 0;
  long long upper = static_cast<long long>(pos) + s.cis_region;
  const auto& list = found->second;
  // The -1 sorts before any gene number, so genes exactly at the lower bound are kept.
  auto from = std::lower_bound(list.begin(), list.end(), std::pair<int, int>{
      static_cast<int>(std::min<long long>(lower, INT_MAX)), -1});
  for (auto it = from; it != list.end() && it->first <= upper; ++it) genes.push_back(it->second);
  // The walk gave position order; sorting restores file order.
  std::sort(genes.begin(), genes.end());
}
