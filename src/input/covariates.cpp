// Covariate file and the design-matrix template of intercepts and covariates.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper_threads.h"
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

// What the parse of covariate line c found; the walk in file order turns the first fault
// into its message.
struct CovariateLine {
  enum Fault { none, too_few, not_finite, too_many } fault = none;
  long long values = 0;
  std::string value;  // the token that is not a finite number
};

// Covariate line c (from 1) into its block of the template.
void parse_covariate_line(std::string& line, const DelimiterTable& table, double* X, size_t rows,
                          int T, const int* n, int c, CovariateLine& out) {
  out = CovariateLine{};
  char* cursor = line.data();
  char* end = cursor + line.size();
  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    double* column = X + static_cast<size_t>(c * T + k) * rows + offset;
    for (int j = 0; j < n[k]; ++j) {
      char* token_end = nullptr;
      char* parsed_end = nullptr;
      char* token = next_token(cursor, end, table, &token_end);
      if (token == nullptr) {
        out.fault = CovariateLine::too_few;
        return;
      }
      ++out.values;
      column[j] = parse_double(token, token_end, &parsed_end);
      // A label, NA or text would read as 0 and shift nothing visibly: refused.
      if (parsed_end != token_end || !std::isfinite(column[j])) {
        out.fault = CovariateLine::not_finite;
        out.value = token;
        return;
      }
    }
    offset += static_cast<size_t>(n[k]);
  }
  if (next_token(cursor, end, table) != nullptr) {
    while (next_token(cursor, end, table) != nullptr) ++out.values;
    out.fault = CovariateLine::too_many;
  }
}

// Whether the first field of a line is not a finite number (see every_first_field_text).
bool first_field_text(std::string& line, const DelimiterTable& table) {
  char* cursor = line.data();
  char* token_end = nullptr;
  char* parsed_end = nullptr;
  char* token = next_token(cursor, line.data() + line.size(), table, &token_end);
  if (token == nullptr) return false;
  const double value = parse_double(token, token_end, &parsed_end);
  return !(parsed_end == token_end && std::isfinite(value));
}

// The covariate lines into the covariate blocks of the template: read first (no more than
// the template has room for, and one), parsed on the threads, then checked in file order.
Status read_covariates(FileHandle& handle, const DelimiterTable& table, double* X, int N, int S,
                       int T, const int* n, const char* path, int threads) {
  const size_t rows = static_cast<size_t>(N > 0 ? N : 0);
  std::string line;
  Status read;
  if (!read_line(handle, line, read)) return read.ok() ? error_status("covariate file is empty") : read;
  Status tissues = check_tissue_line(line, table, T, n, path);
  if (!tissues.ok()) return tissues;

  // The template was sized from the count taken earlier; more lines would write past it.
  const int room = T > 0 ? S / T - 2 : 0;
  std::vector<std::string> lines;
  bool read_all = false;
  while (static_cast<int>(lines.size()) <= room) {
    std::string& next = lines.emplace_back();
    if (!read_line(handle, next, read)) {
      lines.pop_back();
      read_all = true;
      break;
    }
  }
  const int parsed = std::min(static_cast<int>(lines.size()), room);
  std::vector<CovariateLine> found(parsed);
  parallel_for(threads, static_cast<size_t>(parsed), [&](size_t i) {
    parse_covariate_line(lines[i], table, X, rows, T, n, static_cast<int>(i) + 1, found[i]);
  });

  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const int c = i + 1, line_number = c + 1;
    if (c > room) {
      return error_status("covariate file %s has more covariate lines than the %d the design "
                          "matrix was made for",
                          path, room);
    }
    const CovariateLine& f = found[i];
    switch (f.fault) {
      case CovariateLine::none: break;
      case CovariateLine::too_few:
        return error_status("Expect more number in the covariate file, but encounter the end "
                            "of line: line %d of %s has %lld values, the tissue line gives %d "
                            "samples",
                            line_number, path, f.values, N);
      case CovariateLine::not_finite: {
        // A label column: the first field of every covariate line is text (the lines read,
        // then the rest of the file; a failed read is no label column).
        bool labelled = c == 1 && f.values == 1;
        for (size_t j = 1; labelled && j < lines.size(); ++j)
          labelled = first_field_text(lines[j], table);
        if (labelled) labelled = read_all ? read.ok() : every_first_field_text(handle, table);
        return error_status("The covariate file %s, line %d, column %lld: '%s' is not a "
                            "finite number%s",
                            path, line_number, f.values, f.value.c_str(),
                            labelled ? "; the first field of every covariate line is text, so "
                                       "the file seems to have a label column: corvane-prep "
                                       "--cov converts such tables"
                                     : "");
      }
      case CovariateLine::too_many:
        return error_status("Too many numbers in the covariate file: line %d of %s has %lld "
                            "values, the tissue line gives %d samples",
                            line_number, path, f.values + 1, N);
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
                                   const char* delimiters, const char* covariate_path,
                                   int threads) {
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
                                covariate_path, threads);
  close_file(handle);
  return read;
}

void copyDesignMatrix(double* destination, const double* source, int N, int S) {
  std::copy_n(source, static_cast<size_t>(N) * static_cast<size_t>(S), destination);
}
