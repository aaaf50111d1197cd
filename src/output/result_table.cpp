#include "result_table.h"

namespace {

bool always(const RunSettings&) { return true; }
bool mixed_model(const RunSettings& s) { return s.tbtonly == 0; }
// A --tbtonly run opens the correlation and variance-share files but writes no lines there.
bool corr_written(const RunSettings& s) { return s.new_random_effects == 1; }
bool corr_lines(const RunSettings& s) { return corr_written(s) && mixed_model(s); }
bool sigmag_written(const RunSettings& s) { return corr_written(s) && s.heuristic == 1; }
bool sigmag_lines(const RunSettings& s) { return sigmag_written(s) && mixed_model(s); }

long long label_and_p(long long T) { return 1 + T; }
long long label_and_effects(long long T) { return 1 + 2 * T; }
long long matrix(long long T) { return T * T; }
long long one(long long) { return 1; }

// "snp:gene p_1 ... p_T"; "snp:gene beta_1 sigma_1 ..."; T x T row by row; the share.
constexpr ResultFileSpec TABLE[RESULT_FILE_COUNT] = {
    {"tbt.ps.txt.gz", always, always, label_and_p},
    {"mm.beta.std.txt.gz", mixed_model, mixed_model, label_and_effects},
    {"mm.corr.txt.gz", corr_written, corr_lines, matrix},
    {"mm.sigmag.txt.gz", sigmag_written, sigmag_lines, one},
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
