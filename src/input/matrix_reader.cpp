// Delimited matrix reader (sharing matrix, expression file) and the symmetry check.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <cstdarg>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helper_threads.h"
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

// One line parsed by any thread: its values into its row (at most `cols` of them; all of
// them into `grow` when given), its headers, and what the walk in file order then checks.
struct LineParse {
  long long n_tokens = 0;
  long long missing = 0;
  bool bad = false;          // a token that is neither a number nor a missing marker
  long long bad_column = 0;  // its place among the line's tokens, from 0
  std::string bad_token;
  std::vector<std::string> headers;
};

void parse_line(std::string& line, int n_header_cols, const DelimiterTable& delimiters,
                bool keep_headers, double* row, long long cols, std::vector<double>* grow,
                LineParse& p) {
  p.n_tokens = 0;
  p.missing = 0;
  p.bad = false;
  p.headers.clear();
  char* cursor = line.data();
  char* end = cursor + line.size();
  char* token_end = nullptr;
  while (char* token = next_token(cursor, end, delimiters, &token_end)) {
    if (p.n_tokens < n_header_cols) {
      if (keep_headers) p.headers.emplace_back(token);
    } else {
      char* parsed_end = token;
      double value = parse_double(token, token_end, &parsed_end);
      if (parsed_end == token) {
        if (!is_missing_token(token)) {
          p.bad = true;
          p.bad_column = p.n_tokens;
          p.bad_token = token;
          return;
        }
        value = MISSING_MARKER;
        ++p.missing;
      }
      const long long v = p.n_tokens - n_header_cols;
      if (grow)
        grow->push_back(value);
      else if (row && v < cols)
        row[v] = value;
    }
    ++p.n_tokens;
  }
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

// A square n x n array transposed in place, bands of tile rows on the threads (each band
// swaps its tiles left of the diagonal with those above it: no two bands touch one pair).
void transpose_square(double* a, size_t n, int threads) {
  constexpr size_t tile = 64;
  const size_t bands = (n + tile - 1) / tile;
  parallel_for(threads, bands, [&](size_t band) {
    const size_t r0 = band * tile, r1 = std::min(n, r0 + tile);
    for (size_t c0 = 0; c0 <= r0; c0 += tile) {
      const size_t c1 = std::min(n, c0 + tile);
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < std::min(c1, r); ++c) std::swap(a[r * n + c], a[c * n + r]);
    }
  });
}

// An upper bound of the values a file can give: every value takes two bytes of text or
// more; a gzip file is taken to inflate at most 64 times. 0 for a stream.
size_t values_the_file_can_hold(const FileHandle& handle) {
  struct stat st {};
  if (handle.pipe || stat(handle.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const size_t bytes = static_cast<size_t>(st.st_size);
  return (handle.is_gz == 1 ? 64 * bytes : bytes) / 2;
}

// Lines read ahead of their parse: enough text that every thread has a share of it.
struct LineBatch {
  std::vector<std::string> lines;
  size_t n = 0;
  Status read;  // a failed read after the n lines
  bool at_end = false;
};

void read_batch(FileHandle& handle, LineBatch& batch, size_t max_lines, size_t max_bytes) {
  batch.n = 0;
  batch.read = Status{};
  batch.at_end = false;
  size_t bytes = 0;
  while (batch.n < max_lines && bytes < max_bytes) {
    if (batch.lines.size() == batch.n) batch.lines.emplace_back();
    std::string& line = batch.lines[batch.n];
    if (!read_line(handle, line, batch.read)) {
      batch.at_end = true;
      return;
    }
    bytes += line.size();
    ++batch.n;
  }
}

}  // namespace

Status read_matrix_with_col_headers(FileHandle& handle, int n_header_cols, const char* delimiters,
                                    long long* missing_count, std::vector<double>* values,
                                    std::vector<std::string>* headers, int transpose,
                                    int threads) {
  const DelimiterTable table = make_delimiter_table(delimiters);
  if (threads < 1) threads = 1;
  // The capacities are the bookkeeping behind the doubling messages; the arrays themselves
  // are sized as the lines come, so a line longer than the capacity still fits.
  long long value_capacity = 1000000;
  long long header_capacity = 100000;
  std::vector<double> read_values;
  std::vector<std::string> read_headers;
  const bool keep_values = values != nullptr;
  const bool keep_headers = headers != nullptr;
  if (keep_headers && n_header_cols > 0) read_headers.reserve(static_cast<size_t>(header_capacity));

  handle.n_header_cols = n_header_cols;
  long long missing = 0;

  // A parsed line in its turn, with the checks of one-line-at-a-time reading in their
  // order, so that the fault reported is the first of the file.
  auto walk = [&](LineParse& p, Status& status) -> bool {
    const int line_number = handle.n_rows;  // counted from 0
    if (handle.n_rows == INT_MAX)
      return fail(status, "File %s has more than %d lines, more than can be loaded",
                  handle.path.c_str(), INT_MAX);
    if (p.bad)
      return fail(status, "Numeric value is expected at line %d and column %lld, but observed %s",
                  line_number, p.bad_column, p.bad_token.c_str());
    if (p.n_tokens - n_header_cols > INT_MAX)
      return fail(status, "Line %d of file %s has more than %d values, more than can be loaded",
                  line_number + 1, handle.path.c_str(), INT_MAX);
    const long long n_values = p.n_tokens - n_header_cols;
    missing += p.missing;
    ++handle.n_rows;
    if (p.n_tokens < n_header_cols)
      return fail(status, "Number of header columns are %d, but only %lld columns were observed\n",
                  n_header_cols, p.n_tokens);
    const long long n_rows = handle.n_rows;
    if (n_rows == 1) {
      handle.n_value_cols = static_cast<int>(n_values);
    } else if (n_values != handle.n_value_cols) {
      status = error_status("The column size %lld do not match to %d at line %lld\n", n_values,
                            handle.n_value_cols, n_rows);
      return false;
    }
    if (keep_headers)
      for (std::string& h : p.headers) read_headers.push_back(std::move(h));
    if ((n_rows + 1) * n_header_cols > header_capacity) {
      header_capacity *= 2;
      fprintf(stderr, "Header size is doubled to %lld\n", header_capacity);
      if (keep_headers) read_headers.reserve(static_cast<size_t>(header_capacity));
    }
    if ((n_rows + 1) * handle.n_value_cols > value_capacity) {
      value_capacity *= 2;
      fprintf(stderr, "Matrix size is doubled to %lld\n", value_capacity);
    }
    return true;
  };

  // Batches of lines: while the threads parse one, another thread reads the next.
  const size_t max_lines = 256 * static_cast<size_t>(threads);
  const size_t max_bytes = (static_cast<size_t>(4) << 20) * static_cast<size_t>(threads);
  LineBatch batch, next;
  std::vector<LineParse> parses;
  Status status;
  size_t cols = 0;   // values of the first line
  size_t first = 0;  // lines of the batch already walked
  read_batch(handle, batch, max_lines, max_bytes);
  if (batch.n > 0) {
    // The first line alone: its values give the length of every row.
    std::vector<double> row;
    LineParse p;
    parse_line(batch.lines[0], n_header_cols, table, keep_headers, nullptr, 0,
               keep_values ? &row : nullptr, p);
    if (!walk(p, status)) return status;
    cols = static_cast<size_t>(handle.n_value_cols);
    if (keep_values) {
      // A square matrix (the sharing matrix) is held once, without growing, when the file
      // can hold that many values at all (a malformed first line reserves nothing).
      const bool square = transpose != 0 && cols * cols <= values_the_file_can_hold(handle);
      read_values.reserve(square ? cols * cols
                                 : std::max(cols, static_cast<size_t>(value_capacity)));
      read_values.assign(row.begin(), row.end());
    }
    first = 1;
  }
  for (;;) {
    const size_t n = batch.n - first;
    const size_t rows0 = handle.n_rows;
    if (keep_values && n > 0 && read_values.size() < (rows0 + n) * cols) {
      const size_t needed = (rows0 + n) * cols;
      if (needed > read_values.capacity())
        read_values.reserve(std::max(needed, 2 * read_values.capacity()));
      read_values.resize(needed);
    }
    if (parses.size() < n) parses.resize(n);
    double* base = keep_values ? read_values.data() + rows0 * cols : nullptr;
    auto parse = [&](size_t i) {
      parse_line(batch.lines[first + i], n_header_cols, table, keep_headers,
                 base ? base + i * cols : nullptr, static_cast<long long>(cols), nullptr,
                 parses[i]);
    };
    const bool more = !batch.at_end;
    HelperGroup reader;
    if (more && threads > 1) {
      try {
        // It also makes the next rows, when they fit (their pages are first touched
        // there, not on this thread); the rows parsed now stay where they are.
        reader.start(1, [&](int) {
          read_batch(handle, next, max_lines, max_bytes);
          const size_t wanted = (rows0 + n + next.n) * cols;
          if (keep_values && wanted <= read_values.capacity()) read_values.resize(wanted);
        });
      } catch (const std::system_error&) {
      }
    }
    parallel_for(threads, n, parse);
    if (reader.started() > 0)
      reader.wait();
    else if (more)
      read_batch(handle, next, max_lines, max_bytes);
    for (size_t i = 0; i < n; ++i)
      if (!walk(parses[i], status)) return status;
    if (!batch.read.ok()) return batch.read;
    if (!more) break;
    std::swap(batch, next);
    first = 0;
  }
  if (missing_count) *missing_count = missing;

  const size_t rows = static_cast<size_t>(handle.n_rows);
  if (values) {
    read_values.resize(rows * cols);
    if (transpose != 0 && rows == cols) {
      transpose_square(read_values.data(), rows, threads);
      *values = std::move(read_values);
    } else if (transpose != 0) {
      *values = transposed(read_values, rows, cols);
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
                                      double diagonal_addition, int threads) {
  const size_t n = static_cast<size_t>(N > 0 ? N : 0);
  // Bands of rows in tiles (the column side of a pair stays in cache); each band notes the
  // first pair it refuses in the order (i, then j < i), and the first over all is reported,
  // as a pass over the pairs in that order would.
  constexpr size_t tile = 64;
  const size_t bands = (n + tile - 1) / tile;
  std::vector<size_t> refused(bands, SIZE_MAX);
  parallel_for(threads, bands, [&](size_t band) {
    const size_t r0 = band * tile, r1 = std::min(n, r0 + tile);
    for (size_t c0 = 0; c0 <= r0; c0 += tile) {
      const size_t c1 = std::min(n, c0 + tile);
      for (size_t i = r0; i < r1; ++i)
        for (size_t j = c0; j < std::min(c1, i); ++j) {
          double& a = K[i * n + j];
          double& b = K[j * n + i];
          // Written so that a NaN difference does not count as exceeding the tolerance.
          if (std::fabs(a - b) > tolerance) {
            refused[band] = std::min(refused[band], i * n + j);
            continue;
          }
          a = b = (a + b) * 0.5;
        }
    }
  });
  for (size_t band = 0; band < bands; ++band) {
    if (refused[band] == SIZE_MAX) continue;
    const size_t i = refused[band] / n, j = refused[band] % n;
    return stderr_status(
        1,
        "FATAL ERROR : Kinship matrix (%d,%d) and (%d,%d) must be the same, but actually "
        "different as %lf and %lf\n",
        static_cast<int>(i), static_cast<int>(j), static_cast<int>(j), static_cast<int>(i),
        K[i * n + j], K[j * n + i]);
  }
  for (size_t i = 0; i < n; ++i) K[i * n + i] += diagonal_addition;
  return Status{};
}

size_t first_non_finite(const double* values, size_t size, int threads) {
  constexpr size_t chunk = size_t{1} << 20;
  const size_t chunks = (size + chunk - 1) / chunk;
  std::vector<size_t> first(chunks, size);
  parallel_for(threads, chunks, [&](size_t c) {
    for (size_t at = c * chunk, end = std::min(size, at + chunk); at < end; ++at)
      if (!std::isfinite(values[at])) {
        first[c] = at;
        return;
      }
  });
  for (size_t at : first)
    if (at < size) return at;
  return size;
}

void split_tokens(std::string& line, const char* delimiters, std::vector<char*>& tokens) {
  const DelimiterTable table = make_delimiter_table(delimiters);
  tokens.clear();
  char* cursor = line.data();
  char* end = cursor + line.size();
  while (char* token = next_token(cursor, end, table)) tokens.push_back(token);
}
