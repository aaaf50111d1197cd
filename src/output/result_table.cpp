#include "result_table.h"

#include "gene_table.h"

namespace {

bool always(const RunSettings&) { return true; }
bool mixed_model(const RunSettings& s) { return s.tbtonly == 0; }
// A --tbtonly run opens the correlation and variance-share files but writes no lines there.
bool corr_written(const RunSettings& s) { return s.new_random_effects == 1; }
bool corr_lines(const RunSettings& s) { return corr_written(s) && mixed_model(s); }
bool sigmag_written(const RunSettings& s) { return corr_written(s) && s.heuristic == 1; }
bool sigmag_lines(const RunSettings& s) { return sigmag_written(s) && mixed_model(s); }
bool tbt_stats(const RunSettings& s) { return s.tbt_stats == 1; }
bool permuted(const RunSettings& s) { return s.permute > 0; }
bool never(const RunSettings&) { return false; }

long long label_and_p(long long T) { return 1 + T; }
long long label_and_effects(long long T) { return 1 + 2 * T; }
long long matrix(long long T) { return T * T; }
long long one(long long) { return 1; }
long long per_tissue(long long T) { return T; }
long long stats_fields(long long) { return 9; }
long long gene_fields(long long) { return 15; }

constexpr const char* TBT_STATS_HEADER = "snp\tgene\ttissue\tdistance\tmaf\tbeta\tse\tt\tp";

// "snp:gene p_1 ... p_T"; "snp:gene beta_1 sigma_1 ..."; T x T row by row; the share;
// a line per pair and tissue; a line per gene and tissue; the permutation bests.
constexpr ResultFileSpec TABLE[RESULT_FILE_COUNT] = {
    {"tbt.ps.txt.gz", ResultKind::pair_lines, always, always, label_and_p, one, nullptr},
    {"mm.beta.std.txt.gz", ResultKind::pair_lines, mixed_model, mixed_model, label_and_effects,
     one, nullptr},
    {"mm.corr.txt.gz", ResultKind::pair_lines, corr_written, corr_lines, matrix, one, nullptr},
    {"mm.sigmag.txt.gz", ResultKind::pair_lines, sigmag_written, sigmag_lines, one, one, nullptr},
    {"tbt.stats.txt.gz", ResultKind::pair_table, tbt_stats, tbt_stats, stats_fields, per_tissue,
     TBT_STATS_HEADER},
    {"tbt.genes.txt.gz", ResultKind::gene_table, permuted, never, gene_fields, one,
     GENE_TABLE_HEADER},
    {"tbt.permutations", ResultKind::permutation_bests, permuted, never, one, one, nullptr},
};

}  // namespace

const ResultFileSpec& result_file_spec(int id) { return TABLE[id]; }

std::string run_prefix(const char* output, int start_snp_index) {
  return std::string(output) + ".SNP." + std::to_string(start_snp_index);
}

std::string run_file(const std::string& prefix, const char* suffix) {
  return prefix + "." + suffix;
}

std::string run_file(const std::string& prefix, int result_file_id) {
  return run_file(prefix, TABLE[result_file_id].suffix);
}
