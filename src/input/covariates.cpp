// Covariate file and the design-matrix template of intercepts and covariates.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "readers.h"
#include "tokens.h"

namespace {

// A covariate file that cannot be opened is an input error for the log, unlike the
// handles of open_file, so it is probed before open_input_file would exit on it.
FileHandle open_covariate_file(const char* path) {
  FILE* probe = fopen(path, "r");
  if (probe == nullptr) plexa_error("Cannot open file %s for %s", path, "reading");
  fclose(probe);
  return open_input_file(path);
}

// Whether the first field of every remaining line of the covariate file is not a number
// (read after a first line whose first field is not one): a table with row labels.
bool every_first_field_text(FileHandle& handle, const DelimiterTable& table) {
  std::string line;
  while (read_line(handle, line)) {
    char* cursor = line.data();
    char* token_end = nullptr;
    char* parsed_end = nullptr;
    char* token = next_token(cursor, line.data() + line.size(), table, &token_end);
    if (token == nullptr) return false;
    const double value = parse_double(token, token_end, &parsed_end);
    if (parsed_end == token_end && std::isfinite(value)) return false;
  }
  return true;
}

}  // namespace

int countCovariates(const char* path) {
  FileHandle handle = open_covariate_file(path);
  std::string line;
  if (!read_line(handle, line)) plexa_error("covariate file is empty");
  long long count = 0;
  while (read_line(handle, line)) ++count;
  close_file(handle);
  if (count > INT_MAX) plexa_error("covariate file %s has more than %d covariate lines", path, INT_MAX);
  return static_cast<int>(count);
}

int readNumCov(const char* path) {
  int count = countCovariates(path);
  printf("# of covariates = %d\n", count);
  return count;
}

void createDesignMatrixExceptSNP(double* X, int N, int S, int T, const int* n,
                                 const char* delimiters, const char* covariate_path) {
  const size_t rows = static_cast<size_t>(N > 0 ? N : 0);
  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    if (n[k] < 0 || offset + static_cast<size_t>(n[k]) > rows) {
      plexa_error("The tissue sample counts do not add up to %d samples", N);
    }
    std::fill_n(X + static_cast<size_t>(k) * rows + offset, n[k], 1.0);
    offset += static_cast<size_t>(n[k]);
  }
  if (covariate_path == nullptr) return;

  FileHandle handle = open_covariate_file(covariate_path);
  const DelimiterTable table = make_delimiter_table(delimiters);
  std::string line;
  if (!read_line(handle, line)) plexa_error("covariate file is empty");

  char* cursor = line.data();
  char* end = cursor + line.size();
  char* token = next_token(cursor, end, table);
  if (token == nullptr) {
    plexa_error("The first line of covariate file %s is blank, but it must hold the number of "
                "tissues and the sample count of each tissue",
                covariate_path);
  }
  const int file_T = leading_int(token);
  if (file_T != T) {
    plexa_error("The number of tissues in covariate file (%d) is not same as that in tissue "
                "information file (%d)",
                file_T, T);
  }
  int counts_read = 0;
  while ((token = next_token(cursor, end, table)) != nullptr) {
    if (counts_read == T) plexa_error("The number of tissues in covariate file is greater than %d", T);
    const int file_n = leading_int(token);
    if (file_n != n[counts_read]) {
      plexa_error("The number of samples in covariate file (%d) is not same as that in tissue "
                  "information file (%d)",
                  file_n, n[counts_read]);
    }
    ++counts_read;
  }
  if (counts_read != T) plexa_error("The number of tissues in covariate file is not %d", T);

  // The template was sized from the count taken earlier; more lines would write past it.
  const int room = T > 0 ? S / T - 2 : 0;
  int c = 0;
  while (read_line(handle, line)) {
    ++c;
    if (c > room) {
      plexa_error("covariate file %s has more covariate lines than the %d the design matrix "
                  "was made for",
                  covariate_path, room);
    }
    const int line_number = c + 1;
    cursor = line.data();
    end = cursor + line.size();
    offset = 0;
    long long values = 0;
    for (int k = 0; k < T; ++k) {
      double* column = X + static_cast<size_t>(c * T + k) * rows + offset;
      for (int j = 0; j < n[k]; ++j) {
        char* token_end = nullptr;
        char* parsed_end = nullptr;
        token = next_token(cursor, end, table, &token_end);
        if (token == nullptr) {
          plexa_error("Expect more number in the covariate file, but encounter the end of "
                      "line: line %d of %s has %lld values, the tissue line gives %d samples",
                      line_number, covariate_path, values, N);
        }
        ++values;
        column[j] = parse_double(token, token_end, &parsed_end);
        // A label, NA or text would read as 0 and shift nothing visibly: refused.
        if (parsed_end != token_end || !std::isfinite(column[j])) {
          const std::string value = token;
          const bool labelled = c == 1 && values == 1 && every_first_field_text(handle, table);
          plexa_error("The covariate file %s, line %d, column %lld: '%s' is not a finite "
                      "number%s",
                      covariate_path, line_number, values, value.c_str(),
                      labelled ? "; the first field of every covariate line is text, so the "
                                 "file seems to have a label column: corvane-prep --cov "
                                 "converts such tables"
                               : "");
        }
      }
      offset += static_cast<size_t>(n[k]);
    }
    if (next_token(cursor, end, table) != nullptr) {
      while (next_token(cursor, end, table) != nullptr) ++values;
      plexa_error("Too many numbers in the covariate file: line %d of %s has %lld values, the "
                  "tissue line gives %d samples",
                  line_number, covariate_path, values + 1, N);
    }
  }
  close_file(handle);
}

void copyDesignMatrix(double* destination, const double* source, int N, int S) {
  std::copy_n(source, static_cast<size_t>(N) * static_cast<size_t>(S), destination);
}
