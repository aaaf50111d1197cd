// One SNP line of the genotype file into the SNP columns of a design matrix.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chromosome.h"
#include "readers.h"
#include "tokens.h"

namespace {

// The line's format error, with its message for the caller.
int refuse(SnpLineIssue* issue, const std::string& message) {
  // Returns the code so that a caller can record the message and leave in one statement; issue
  // must not be null.
  issue->message = message;
  return SNP_LINE_ERROR;
}

}  // namespace

int createX0(std::string& line, int N, int T, const int* n, int S, double* X, std::string& snp_id,
             const char* delimiters, int* chr, int* pos, int dosage,
             SnpLineIssue* issue) {
  return createX0(line.data(), line.size(), N, T, n, S, X, snp_id, delimiters, chr, pos, dosage,
                  issue);
}

// X is written only once the whole line has been read, so a bad field or a wrong number of values
// leaves it untouched, though snp_id, chr and pos may be set by then.
int createX0(char* line, size_t length, int N, int T, const int* n, int S, double* X,
             std::string& snp_id, const char* delimiters, int* chr, int* pos, int dosage,
             SnpLineIssue* issue) {
  SnpLineIssue unused;
  if (issue == nullptr) issue = &unused;
  const DelimiterTable table = make_delimiter_table(delimiters);
  char* cursor = line;
  char* end = cursor + length;

  char* token = next_token(cursor, end, table);
  if (token == nullptr) return refuse(issue, "line in genotype file is empty");
  // Ids are cut to 99 characters, so two that differ only after that become equal.
  snp_id.assign(token, std::min<size_t>(strlen(token), 99));

  token = next_token(cursor, end, table);
  if (token == nullptr)
    return refuse(issue, "Expect chromosome info in the genotype file, but encounter the end of line");
  if (!read_chromosome(token, *chr)) {
    // Only the caller knows the file and the line to name.
    issue->field.assign(token);
    return SNP_LINE_BAD_CHROMOSOME;
  }
  token = next_token(cursor, end, table);
  if (token == nullptr)
    return refuse(issue, "Expect position info in the genotype file, but encounter the end of line");
  if (!leading_int_in_range(token, *pos)) {
    issue->field.assign(token);
    return SNP_LINE_BAD_POSITION;
  }

  // Values wait here until the line is known to have something to fill missing calls with.
  thread_local std::vector<double> values;
  const size_t n_samples = static_cast<size_t>(N > 0 ? N : 0);
  // The buffer is kept per thread between lines and may hold old values; the loop sets each entry
  // before it is read.
  values.resize(n_samples);
  double sum = 0.0;
  long long observed = 0;
  bool has_missing = false;
  char* token_end = nullptr;
  char* parsed_end = nullptr;
  for (size_t s = 0; s < n_samples; ++s) {
    token = next_token(cursor, end, table, &token_end);
    if (token == nullptr) {
      // The index equals the number of values found: a line that ends after 3 of 5 values stops at
      // s = 3.
      issue->values = static_cast<long long>(s);
      return SNP_LINE_WRONG_COUNT;
    }
    if (dosage) {
      values[s] = parse_double(token, token_end, &parsed_end);
      // NA, a label or 0.5x would read as a number and shift nothing visibly: refused.
      if (parsed_end != token_end || !std::isfinite(values[s])) {
        issue->field.assign(token);
        issue->values = static_cast<long long>(s) + 1;
        return SNP_LINE_BAD_DOSAGE;
      }
      // Dosages leave has_missing false, so the filling step below applies to genotype calls only.
      continue;
    }
    const char c = token[0];
    // The second character must be the terminator, which refuses tokens such as 10 or 1.0.
    if (token[1] != '\0' || (c != '0' && c != '1' && c != '2' && c != '9'))
      return refuse(issue, std::string("Only 0,1,2,9 are expected for genotypes in non-dosage "
                                       "mode, but ") + token + " is observed");
    if (c == '9') {
      values[s] = MISSING_MARKER;
      has_missing = true;
    } else {
      values[s] = c - '0';
      sum += values[s];
      ++observed;
    }
  }

  if (next_token(cursor, end, table) != nullptr) {
    // Starts at 1 for the token the test has already taken: with N = 5 and 7 values, extra ends at
    // 2 and 7 is reported.
    long long extra = 1;
    while (next_token(cursor, end, table) != nullptr) ++extra;
    issue->values = static_cast<long long>(n_samples) + extra;
    return SNP_LINE_WRONG_COUNT;
  }

  if (has_missing) {
    if (observed == 0) return SNP_LINE_NO_CALLS;  // no call to average: the caller skips it
    // The mean runs over the calls of all tissues together: 0, 2, 9, 1 gives 3 / 3 = 1 for the
    // missing one.
    const double mean = sum / static_cast<double>(observed);
    for (double& v : values) {
      if (v == MISSING_MARKER) v = mean;
    }
  }

  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    // Checked before each copy, so that no tissue reads or writes past the N samples.
    if (n[k] < 0 || offset + static_cast<size_t>(n[k]) > n_samples) {
      return refuse(issue, "The tissue sample counts do not add up to " + std::to_string(N) +
                               " samples");
    }
    // The SNP's columns are the last T of S: with S = 6 and T = 2, tissue 0 fills column 4 and
    // tissue 1 column 5. Rows of other tissues are not written, so they keep what the caller put
    // there.
    double* column = X + static_cast<size_t>(S - T + k) * n_samples;
    for (int j = 0; j < n[k]; ++j) column[offset + j] = values[offset + j];
    offset += static_cast<size_t>(n[k]);
  }
  return SNP_LINE_OK;
}
