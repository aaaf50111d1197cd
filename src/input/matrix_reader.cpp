// Delimited matrix reader (sharing matrix, expression file) and the symmetry check.
#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "readers.h"
#include "tokens.h"

namespace {

// Sets the failure and stops the line: false, as at the end of the file.
bool fail(Status& status, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(Status& status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  status = Status{1, Channel::error, vformat(format, args)};
  va_end(args);
  return false;
}

bool is_missing_token(const char* token) {
  return strcmp(token, "NA") == 0 || strcmp(token, "N") == 0 || strcmp(token, "?") == 0;
}

// Reads and splits one line, appending its values and header copies (when the
// destinations are given). Returns false at the end of the file, changing nothing, and on a
// failure, which is then in status.
bool tokenize_line_with_col_headers(FileHandle& handle, int n_header_cols,
                                    const DelimiterTable& delimiters, std::string& line,
                                    std::vector<double>* value_dest,
                                    std::vector<std::string>* header_dest, long long& n_values,
                                    long long& missing_count, Status& status) {
  if (!read_line(handle, line, status)) return false;
  const int line_number = handle.n_rows;  // counted from 0
  if (handle.n_header_cols != n_header_cols) {
    return fail(status, "# of header columns mismatch (%d vs %d) at line %d", handle.n_header_cols,
                n_header_cols, line_number);
  }
  if (handle.n_rows == INT_MAX) {
    return fail(status, "File %s has more than %d lines, more than can be loaded", handle.path.c_str(),
                INT_MAX);
  }

  long long n_tokens = 0;
  long long line_missing = 0;
  char* cursor = line.data();
  char* end = cursor + line.size();
  char* token_end = nullptr;
  while (char* token = next_token(cursor, end, delimiters, &token_end)) {
    if (n_tokens < n_header_cols) {
      if (header_dest) header_dest->emplace_back(token);
    } else {
      char* parsed_end = token;
      double value = parse_double(token, token_end, &parsed_end);
      if (parsed_end == token) {
        if (!is_missing_token(token)) {
          return fail(status, "Numeric value is expected at line %d and column %lld, but observed %s",
                      line_number, n_tokens, token);
        }
        value = MISSING_MARKER;
        ++line_missing;
      }
      if (value_dest) value_dest->push_back(value);
    }
    ++n_tokens;
  }
  if (n_tokens - n_header_cols > INT_MAX) {
    return fail(status, "Line %d of file %s has more than %d values, more than can be loaded",
                line_number + 1, handle.path.c_str(), INT_MAX);
  }

  n_values = n_tokens - n_header_cols;
  missing_count += line_missing;
  ++handle.n_rows;
  if (n_tokens < n_header_cols) {
    return fail(status, "Number of header columns are %d, but only %lld columns were observed\n",
                n_header_cols, n_tokens);
  }
  return true;
}

// Column-major copy of a rows x cols line-major array, in tiles to stay in cache.
template <typename T>
std::vector<T> transposed(std::vector<T>& source, size_t rows, size_t cols) {
  std::vector<T> out(rows * cols);
  constexpr size_t tile = 64;
  for (size_t r0 = 0; r0 < rows; r0 += tile) {
    size_t r1 = std::min(rows, r0 + tile);
    for (size_t c0 = 0; c0 < cols; c0 += tile) {
      size_t c1 = std::min(cols, c0 + tile);
      for (size_t r = r0; r < r1; ++r) {
        for (size_t c = c0; c < c1; ++c) out[c * rows + r] = std::move(source[r * cols + c]);
      }
    }
  }
  return out;
}

}  // namespace

Status read_matrix_with_col_headers(FileHandle& handle, int n_header_cols, const char* delimiters,
                                    long long* missing_count, std::vector<double>* values,
                                    std::vector<std::string>* headers, int transpose) {
  const DelimiterTable table = make_delimiter_table(delimiters);
  // The capacities are the bookkeeping behind the doubling messages; the vectors
  // themselves grow on demand, so a line longer than the capacity still fits.
  long long value_capacity = 1000000;
  long long header_capacity = 100000;
  std::vector<double> read_values;
  std::vector<std::string> read_headers;
  std::vector<double>* value_dest = values ? &read_values : nullptr;
  std::vector<std::string>* header_dest = headers ? &read_headers : nullptr;
  if (value_dest) value_dest->reserve(static_cast<size_t>(value_capacity));
  if (header_dest && n_header_cols > 0) header_dest->reserve(static_cast<size_t>(header_capacity));

  handle.n_header_cols = n_header_cols;
  long long missing = 0;
  std::string line;
  long long n_values = 0;
  Status status;
  while (tokenize_line_with_col_headers(handle, n_header_cols, table, line, value_dest,
                                        header_dest, n_values, missing, status)) {
    const long long n_rows = handle.n_rows;
    if (n_rows == 1) {
      handle.n_value_cols = static_cast<int>(n_values);
    } else if (n_values != handle.n_value_cols) {
      return error_status("The column size %lld do not match to %d at line %lld\n", n_values,
                          handle.n_value_cols, n_rows);
    }
    if ((n_rows + 1) * n_header_cols > header_capacity) {
      header_capacity *= 2;
      fprintf(stderr, "Header size is doubled to %lld\n", header_capacity);
      if (header_dest) header_dest->reserve(static_cast<size_t>(header_capacity));
    }
    if ((n_rows + 1) * handle.n_value_cols > value_capacity) {
      value_capacity *= 2;
      fprintf(stderr, "Matrix size is doubled to %lld\n", value_capacity);
      if (value_dest) value_dest->reserve(static_cast<size_t>(value_capacity));
    }
  }
  if (!status.ok()) return status;
  if (missing_count) *missing_count = missing;

  const size_t rows = static_cast<size_t>(handle.n_rows);
  if (values) {
    if (transpose != 0) {
      *values = transposed(read_values, rows, static_cast<size_t>(handle.n_value_cols));
    } else {
      // The doubled capacity can be nearly twice the data; the matrix lives for the run.
      if (read_values.capacity() > read_values.size() + read_values.size() / 8) {
        read_values.shrink_to_fit();
      }
      *values = std::move(read_values);
    }
  }
  if (headers) {
    if (transpose != 0) {
      *headers = transposed(read_headers, rows, static_cast<size_t>(n_header_cols));
    } else {
      *headers = std::move(read_headers);
    }
  }
  return Status{};
}

Status ensure_symmetry_and_relax_diag(double* K, int N, double tolerance,
                                      double diagonal_addition) {
  const size_t n = static_cast<size_t>(N > 0 ? N : 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < i; ++j) {
      double& a = K[i * n + j];
      double& b = K[j * n + i];
      // Written so that a NaN difference does not count as exceeding the tolerance.
      if (std::fabs(a - b) > tolerance) {
        return stderr_status(
            1,
            "FATAL ERROR : Kinship matrix (%d,%d) and (%d,%d) must be the same, but actually "
            "different as %lf and %lf\n",
            static_cast<int>(i), static_cast<int>(j), static_cast<int>(j), static_cast<int>(i), a,
            b);
      }
      a = b = (a + b) * 0.5;
    }
    K[i * n + i] += diagonal_addition;
  }
  return Status{};
}

void split_tokens(std::string& line, const char* delimiters, std::vector<char*>& tokens) {
  const DelimiterTable table = make_delimiter_table(delimiters);
  tokens.clear();
  char* cursor = line.data();
  char* end = cursor + line.size();
  while (char* token = next_token(cursor, end, table)) tokens.push_back(token);
}
