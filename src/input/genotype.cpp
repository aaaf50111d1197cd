// One SNP line of the genotype file into the SNP columns of a design matrix.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chromosome.h"
#include "messages.h"
#include "readers.h"
#include "tokens.h"

int createX0(std::string& line, int N, int T, const int* n, int S, double* X, std::string& snp_id,
             const char* delimiters, int* chr, int* pos, int dosage,
             std::string* chromosome_field) {
  const DelimiterTable table = make_delimiter_table(delimiters);
  char* cursor = line.data();
  char* end = cursor + line.size();

  char* token = next_token(cursor, end, table);
  if (token == nullptr) plexa_error("line in genotype file is empty");
  snp_id.assign(token, std::min<size_t>(strlen(token), 99));

  token = next_token(cursor, end, table);
  if (token == nullptr) {
    plexa_error("Expect chromosome info in the genotype file, but encounter the end of line");
  }
  if (!read_chromosome(token, *chr)) {
    // Only the caller knows the file and the line to name.
    if (chromosome_field) chromosome_field->assign(token);
    return SNP_LINE_BAD_CHROMOSOME;
  }
  token = next_token(cursor, end, table);
  if (token == nullptr) {
    plexa_error("Expect position info in the genotype file, but encounter the end of line");
  }
  *pos = leading_int(token);

  // Values wait here until the line is known to have something to fill missing calls with.
  thread_local std::vector<double> values;
  const size_t n_samples = static_cast<size_t>(N > 0 ? N : 0);
  values.resize(n_samples);
  double sum = 0.0;
  long long observed = 0;
  bool has_missing = false;
  char* token_end = nullptr;
  char* parsed_end = nullptr;
  for (size_t s = 0; s < n_samples; ++s) {
    token = next_token(cursor, end, table, &token_end);
    if (token == nullptr) {
      plexa_error("Expect more genotype in the genotype file, but encounter the end of line");
    }
    if (dosage) {
      values[s] = parse_double(token, token_end, &parsed_end);
      continue;
    }
    const char c = token[0];
    if (token[1] != '\0' || (c != '0' && c != '1' && c != '2' && c != '9')) {
      plexa_error("Only 0,1,2,9 are expected for genotypes in non-dosage mode, but %s is observed",
                  token);
    }
    if (c == '9') {
      values[s] = MISSING_MARKER;
      has_missing = true;
    } else {
      values[s] = c - '0';
      sum += values[s];
      ++observed;
    }
  }

  if (has_missing) {
    if (observed == 0) return SNP_LINE_NO_CALLS;  // no call to average: the caller skips it
    const double mean = sum / static_cast<double>(observed);
    for (double& v : values) {
      if (v == MISSING_MARKER) v = mean;
    }
  }

  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    if (n[k] < 0 || offset + static_cast<size_t>(n[k]) > n_samples) {
      plexa_error("The tissue sample counts do not add up to %d samples", N);
    }
    double* column = X + static_cast<size_t>(S - T + k) * n_samples;
    for (int j = 0; j < n[k]; ++j) column[offset + j] = values[offset + j];
    offset += static_cast<size_t>(n[k]);
  }
  return SNP_LINE_OK;
}
