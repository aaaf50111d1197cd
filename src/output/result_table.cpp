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
// --meta and --tbtonly are refused together; a --tbtonly run has no effects to combine.
bool meta_table(const RunSettings& s) { return s.meta == 1 && mixed_model(s); }
bool never(const RunSettings&) { return false; }

long long label_and_p(const RunSettings&, long long T) { return 1 + T; }
long long label_and_effects(const RunSettings&, long long T) { return 1 + 2 * T; }
long long matrix(const RunSettings&, long long T) { return T * T; }
long long one_field(const RunSettings&, long long) { return 1; }
long long one(long long) { return 1; }
long long per_tissue(long long T) { return T; }
long long stats_fields(const RunSettings&, long long) { return 9; }
long long gene_fields(const RunSettings&, long long) { return 15; }
// snp, gene, n_tissues, 14 statistics, sigmag with the variance shares, an m-value a tissue.
long long meta_fields(const RunSettings& s, long long T) {
  return 17 + (sigmag_lines(s) ? 1 : 0) + T;
}

std::string no_header(const RunSettings&, long long) { return std::string(); }
std::string tbt_stats_header(const RunSettings&, long long) {
  return "snp\tgene\ttissue\tdistance\tmaf\tbeta\tse\tt\tp";
}
std::string gene_table_header(const RunSettings&, long long) { return GENE_TABLE_HEADER; }
// The run's table has corvane-meta's default columns: m-values, named by tissue number.
std::string meta_header(const RunSettings& s, long long T) {
  return meta_table_header(T, sigmag_lines(s), true, {});
}

// "snp:gene p_1 ... p_T"; "snp:gene beta_1 sigma_1 ..."; T x T row by row; the share;
// a line per pair and tissue; the meta-analysis, a line per pair; a line per gene and
// tissue; the permutation bests.
constexpr ResultFileInfo TABLE[RESULT_FILE_COUNT] = {
    {"tbt.ps.txt.gz", ResultKind::pair_lines, always, always, label_and_p, one, no_header},
    {"mm.beta.std.txt.gz", ResultKind::pair_lines, mixed_model, mixed_model, label_and_effects,
     one, no_header},
    {"mm.corr.txt.gz", ResultKind::pair_lines, corr_written, corr_lines, matrix, one, no_header},
    {"mm.sigmag.txt.gz", ResultKind::pair_lines, sigmag_written, sigmag_lines, one_field, one,
     no_header},
    {"tbt.stats.txt.gz", ResultKind::pair_table, tbt_stats, tbt_stats, stats_fields, per_tissue,
     tbt_stats_header},
    {"meta.txt.gz", ResultKind::pair_table, meta_table, meta_table, meta_fields, one, meta_header},
    {"tbt.genes.txt.gz", ResultKind::gene_table, permuted, never, gene_fields, one,
     gene_table_header},
    {"tbt.permutations", ResultKind::permutation_bests, permuted, never, one_field, one, no_header},
};

}  // namespace

const ResultFileInfo& result_file_info(int id) { return TABLE[id]; }

std::string meta_table_header(long long T, bool sigmag, bool mvalues,
                              const std::vector<std::string>& names) {
  std::string out =
      "snp\tgene\tn_tissues\tbeta_fe\tse_fe\tp_fe\tcochran_q\tp_q\ti2\ttau2_dl\tbeta_re\tse_re"
      "\tp_re\tstat_lrt\ttau2_ml\tp_lrt_asymptotic\tp_lrt";
  if (sigmag) out += "\tsigmag";
  if (mvalues)
    for (long long t = 0; t < T; ++t) {
      out += "\tm_";
      out += names.empty() ? std::to_string(t + 1) : names[static_cast<size_t>(t)];
    }
  return out;
}

std::string run_prefix(const char* output, int start_snp_index) {
  return std::string(output) + ".SNP." + std::to_string(start_snp_index);
}

std::string run_file(const std::string& prefix, const char* suffix) {
  return prefix + "." + suffix;
}

std::string run_file(const std::string& prefix, int result_file_id) {
  return run_file(prefix, TABLE[result_file_id].suffix);
}
