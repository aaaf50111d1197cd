// Covariate file and the design-matrix template of intercepts and covariates.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "readers.h"
#include "tokens.h"

namespace {

// A covariate file that cannot be opened is an input error for the log, unlike the
// handles of open_file.
Status open_covariate_file(const char* path, FileHandle& handle) {
  return open_input_file(path, handle, OpenFailure::input_error);
}

// Whether the first field of every remaining line of the covariate file is not a number
// (read after a first line whose first field is not one): a table with row labels.
bool every_first_field_text(FileHandle& handle, const DelimiterTable& table) {
  std::string line;
  Status read;
  while (read_line(handle, line, read)) {
    char* cursor = line.data();
    char* token_end = nullptr;
    char* parsed_end = nullptr;
    char* token = next_token(cursor, line.data() + line.size(), table, &token_end);
    if (token == nullptr) return false;
    const double value = parse_double(token, token_end, &parsed_end);
    if (parsed_end == token_end && std::isfinite(value)) return false;
  }
  return read.ok();
}

Status count_lines(const char* path, FileHandle& handle, int& count) {
  std::string line;
  Status read;
  if (!read_line(handle, line, read)) return read.ok() ? error_status("covariate file is empty") : read;
  long long lines = 0;
  while (read_line(handle, line, read)) ++lines;
  if (!read.ok()) return read;
  if (lines > INT_MAX)
    return error_status("covariate file %s has more than %d covariate lines", path, INT_MAX);
  count = static_cast<int>(lines);
  return Status{};
}

// The tissue line of the covariate file must be the genotype file's.
Status check_tissue_line(std::string& line, const DelimiterTable& table, int T, const int* n,
                         const char* path) {
  char* cursor = line.data();
  char* end = cursor + line.size();
  char* token = next_token(cursor, end, table);
  if (token == nullptr) {
    return error_status("The first line of covariate file %s is blank, but it must hold the "
                        "number of tissues and the sample count of each tissue",
                        path);
  }
  const int file_T = leading_int(token);
  if (file_T != T) {
    return error_status("The number of tissues in covariate file (%d) is not same as that in "
                        "tissue information file (%d)",
                        file_T, T);
  }
  int counts_read = 0;
  while ((token = next_token(cursor, end, table)) != nullptr) {
    if (counts_read == T)
      return error_status("The number of tissues in covariate file is greater than %d", T);
    const int file_n = leading_int(token);
    if (file_n != n[counts_read]) {
      return error_status("The number of samples in covariate file (%d) is not same as that in "
                          "tissue information file (%d)",
                          file_n, n[counts_read]);
    }
    ++counts_read;
  }
  if (counts_read != T) return error_status("The number of tissues in covariate file is not %d", T);
  return Status{};
}

// The covariate lines into the covariate blocks of the template.
Status read_covariates(FileHandle& handle, const DelimiterTable& table, double* X, int N, int S,
                       int T, const int* n, const char* path) {
  const size_t rows = static_cast<size_t>(N > 0 ? N : 0);
  std::string line;
  Status read;
  if (!read_line(handle, line, read)) return read.ok() ? error_status("covariate file is empty") : read;
  Status tissues = check_tissue_line(line, table, T, n, path);
  if (!tissues.ok()) return tissues;

  // The template was sized from the count taken earlier; more lines would write past it.
  const int room = T > 0 ? S / T - 2 : 0;
  int c = 0;
  while (read_line(handle, line, read)) {
    ++c;
    if (c > room) {
      return error_status("covariate file %s has more covariate lines than the %d the design "
                          "matrix was made for",
                          path, room);
    }
    const int line_number = c + 1;
    char* cursor = line.data();
    char* end = cursor + line.size();
    size_t offset = 0;
    long long values = 0;
    for (int k = 0; k < T; ++k) {
      double* column = X + static_cast<size_t>(c * T + k) * rows + offset;
      for (int j = 0; j < n[k]; ++j) {
        char* token_end = nullptr;
        char* parsed_end = nullptr;
        char* token = next_token(cursor, end, table, &token_end);
        if (token == nullptr) {
          return error_status("Expect more number in the covariate file, but encounter the end "
                              "of line: line %d of %s has %lld values, the tissue line gives %d "
                              "samples",
                              line_number, path, values, N);
        }
        ++values;
        column[j] = parse_double(token, token_end, &parsed_end);
        // A label, NA or text would read as 0 and shift nothing visibly: refused.
        if (parsed_end != token_end || !std::isfinite(column[j])) {
          const std::string value = token;
          const bool labelled = c == 1 && values == 1 && every_first_field_text(handle, table);
          return error_status("The covariate file %s, line %d, column %lld: '%s' is not a "
                              "finite number%s",
                              path, line_number, values, value.c_str(),
                              labelled ? "; the first field of every covariate line is text, so "
                                         "the file seems to have a label column: corvane-prep "
                                         "--cov converts such tables"
                                       : "");
        }
      }
      offset += static_cast<size_t>(n[k]);
    }
    if (next_token(cursor, end, table) != nullptr) {
      while (next_token(cursor, end, table) != nullptr) ++values;
      return error_status("Too many numbers in the covariate file: line %d of %s has %lld "
                          "values, the tissue line gives %d samples",
                          line_number, path, values + 1, N);
    }
  }
  return read;
}

}  // namespace

Status countCovariates(const char* path, int& count) {
  FileHandle handle;
  Status opened = open_covariate_file(path, handle);
  if (!opened.ok()) return opened;
  Status counted = count_lines(path, handle, count);
  close_file(handle);
  return counted;
}

Status readNumCov(const char* path, int& count) {
  Status counted = countCovariates(path, count);
  if (counted.ok()) printf("# of covariates = %d\n", count);
  return counted;
}

Status createDesignMatrixExceptSNP(double* X, int N, int S, int T, const int* n,
                                   const char* delimiters, const char* covariate_path) {
  const size_t rows = static_cast<size_t>(N > 0 ? N : 0);
  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    if (n[k] < 0 || offset + static_cast<size_t>(n[k]) > rows)
      return error_status("The tissue sample counts do not add up to %d samples", N);
    std::fill_n(X + static_cast<size_t>(k) * rows + offset, n[k], 1.0);
    offset += static_cast<size_t>(n[k]);
  }
  if (covariate_path == nullptr) return Status{};

  FileHandle handle;
  Status opened = open_covariate_file(covariate_path, handle);
  if (!opened.ok()) return opened;
  Status read = read_covariates(handle, make_delimiter_table(delimiters), X, N, S, T, n,
                                covariate_path);
  close_file(handle);
  return read;
}

void copyDesignMatrix(double* destination, const double* source, int N, int S) {
  std::copy_n(source, static_cast<size_t>(N) * static_cast<size_t>(S), destination);
}
