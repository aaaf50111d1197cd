// The warning at the end of a run that tested no SNP-gene pair. Such a run is legitimate
// (an empty chunk of a split run) but most often a mistake, so it says what it can see.
#pragma once

#include <string>
#include <vector>

#include "run_settings.h"

struct RunTally {
  long long snps_read = 0;     // SNP lines read from the start index on, below the end index
  long long snps_skipped = 0;  // no observed call, or the mixed model could not use the SNP
  long long snps_with_gene_on_chromosome = 0;  // of those analysed
  long long pairs_tested = 0;
};

// Counts an analysed SNP with n_pairs pairs; gene_on_chromosome: some gene has the SNP's
// chromosome.
void tally_snp_pairs(RunTally& tally, bool gene_on_chromosome, size_t n_pairs);
// "WARNING: no SNP-gene pair was tested: " and the causes the tally shows; empty when a
// pair was tested.
std::string empty_run_warning(const RunSettings& settings, const RunTally& tally);
// Writes that warning, when there is one, to stderr (the log stays as it was).
void warn_if_no_pair_tested(const RunSettings& settings, const RunTally& tally);
