/*
 * Tallies each analysed SNP's pairs and, from the final counts, builds a one-line warning when no
 * pair was tested. The causes are independent checks joined by "; ", so several can appear
 * together. An empty string means there is nothing to print.
 */
#include "empty_run.h"

#include <cstdio>

void tally_snp_pairs(RunTally& tally, bool gene_on_chromosome, size_t n_pairs) {
  tally.pairs_tested += static_cast<long long>(n_pairs);
  // Goes up by at most one per call: a SNP with 5 pairs adds 5 above but 1 here.
  if (n_pairs > 0 || gene_on_chromosome) ++tally.snps_with_gene_on_chromosome;
}

std::string empty_run_warning(const RunSettings& s, const RunTally& t) {
  if (t.pairs_tested > 0) return "";
  std::string causes;
  auto add = [&causes](const std::string& cause) {
    if (!causes.empty()) causes += "; ";
    causes += cause;
  };
  const std::string start = std::to_string(s.start_snp_index);
  if (s.start_snp_index >= s.end_snp_index) {
    add("the start index " + start + " is at or past the end index " +
        std::to_string(s.end_snp_index));
  } else if (t.snps_read == 0) {
    add("the genotype file has no SNP line at the start index " + start + " or after it");
  }
  // With 10 read and 3 skipped, 7 remain, so the skips and the cis checks can both add a cause;
  // with none read, neither does.
  const long long analysed = t.snps_read - t.snps_skipped;
  const std::string read = std::to_string(t.snps_read) + (t.snps_read == 1 ? " SNP" : " SNPs");
  if (analysed == 0 && t.snps_read > 0)
    add(t.snps_read == 1 ? "the one SNP read was skipped (see the log)"
                         : "all " + read + " read were skipped (see the log)");
  else if (t.snps_skipped > 0)
    add(std::to_string(t.snps_skipped) + " of the " + read + " read were skipped (see the log)");
  if (analysed > 0 && s.cisonly == 1) {
    if (t.snps_with_gene_on_chromosome == 0)
      add("no gene is on the chromosome of any SNP analysed (do the genotype and expression "
          "files name chromosomes alike?)");
    else
      add("no gene lies within " + std::to_string(s.cis_region) +
          " bp (--cisonly) of any SNP analysed on its chromosome");
  }
  // Reached, for example, when SNPs were analysed, none skipped, and cisonly is not 1.
  if (causes.empty()) causes = "no cause could be found";
  return "WARNING: no SNP-gene pair was tested: " + causes;
}

void warn_if_no_pair_tested(const RunSettings& s, const RunTally& t) {
  const std::string warning = empty_run_warning(s, t);
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
}
