// The genes of a SNP's pairs: all of them, or those of its cis window.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "load.h"
#include "run_settings.h"

// Genes with a chromosome and a position, by chromosome and position, for the cis windows.
struct GeneIndex {
  std::unordered_map<int, std::vector<std::pair<int, int>>> by_chromosome;  // (position, gene)
  std::unordered_set<int> chromosomes;
};
GeneIndex index_genes(const LoadedRun& run);

// The genes of a SNP's pairs in file order: all G of them, or under --cisonly those on the
// SNP's chromosome whose position lies from pos - cis_region (at least 0) to
// pos + cis_region, both ends included.
void select_genes(const RunSettings& s, const GeneIndex& index, int G, int chr, int pos,
                  std::vector<int>& genes);
