// The delimited matrix reader on plain and gzip files: the sharing matrix (no header
// columns, transposed, then symmetrised) and the expression file (three header columns).
// Input: byte 0 chooses the mode (bits 0-1: 0, 3, 1 or 2 header columns; bit 2: transposed;
// bit 3: gzip; bit 4: the gzip stream cut at byte 1 / 256 of its length; bit 5: symmetrise
// a square matrix; bit 6: a first line longer than the reader's chunk), byte 1 the cut
// point, the rest is the file's text.
// Whatever the reader returns is checked against a plain strtod reading of the same text.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_status.h"
#include "fuzz_support.h"
#include "readers.h"

namespace {

constexpr const char* kDelimiters = " \t\r\n";

std::string gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using fuzz::is_delimiter;

bool is_missing(const std::string& t) { return t == "NA" || t == "N" || t == "?"; }

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The reading the reader must agree with; valid is false when the text must be refused.
struct Reference {
  bool valid = true;
  int rows = 0, cols = 0;
  long long missing = 0;
  std::vector<double> values;  // line-major
  std::vector<std::string> headers;
};

Reference reference_read(const std::string& text, int hc) {
  Reference ref;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    std::vector<std::string> tokens;
    size_t i = start;
    while (i < stop) {
      while (i < stop && is_delimiter(text[i])) ++i;
      size_t j = i;
      while (j < stop && !is_delimiter(text[j])) ++j;
      if (j > i) tokens.push_back(text.substr(i, j - i));
      i = j;
    }
    if (static_cast<int>(tokens.size()) < hc) {
      ref.valid = false;
      return ref;
    }
    int n_values = static_cast<int>(tokens.size()) - hc;
    for (int t = 0; t < static_cast<int>(tokens.size()); ++t) {
      if (t < hc) {
        ref.headers.push_back(tokens[t]);
        continue;
      }
      char* end = nullptr;
      double v = std::strtod(tokens[t].c_str(), &end);
      if (end == tokens[t].c_str()) {
        if (!is_missing(tokens[t])) {
          ref.valid = false;
          return ref;
        }
        v = MISSING_MARKER;
        ++ref.missing;
      }
      ref.values.push_back(v);
    }
    if (ref.rows == 0) {
      ref.cols = n_values;
    } else if (n_values != ref.cols) {
      ref.valid = false;
      return ref;
    }
    ++ref.rows;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return ref;
}

struct Run {
  fuzz::MemFile* file = nullptr;
  int hc = 0, transpose = 0, symmetrise = 0;
  bool loaded = false;
  FileHandle handle;
  long long missing = -1;
  std::vector<double> values;
  std::vector<std::string> headers;
  std::vector<double> before_symmetry;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file = fuzz::make_mem_file("matrix");
  fuzz::quiet_stdout();
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const int header_counts[4] = {0, 3, 1, 2};
  Run run;
  run.file = &file;
  run.hc = header_counts[mode & 3];
  run.transpose = (mode >> 2) & 1;
  run.symmetrise = (mode >> 5) & 1;
  const bool compress = (mode >> 3) & 1;
  const bool truncate = compress && ((mode >> 4) & 1);
  // Bit 6: a first line longer than the line reader's chunk, so that lines are read in
  // pieces (the leading delimiters do not change what the line holds).
  std::string long_text;
  if ((mode >> 6) & 1) {
    long_text.assign(70000, ' ');
    long_text.append(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  const uint8_t* text = long_text.empty() ? data + 2 : reinterpret_cast<const uint8_t*>(long_text.data());
  const size_t text_size = long_text.empty() ? size - 2 : long_text.size();

  std::string content;
  if (compress) {
    content = gzip(text, text_size);
    if (truncate) content.resize(content.size() * data[1] / 256);
  } else {
    content.assign(reinterpret_cast<const char*>(text), text_size);
  }
  fuzz::fill_mem_file(file, content.data(), content.size());

  const int status = fuzz::run_guarded([&run] {
    fuzz::or_end(open_input_file(run.file->path.c_str(), run.handle));
    fuzz::or_end(read_matrix_with_col_headers(run.handle, run.hc, kDelimiters, &run.missing,
                                              &run.values, &run.headers, run.transpose));
    close_file(run.handle);
    run.loaded = true;
    const int N = run.handle.n_rows;
    if (run.symmetrise && run.hc == 0 && N > 0 && run.handle.n_value_cols == N) {
      run.before_symmetry = run.values;
      fuzz::or_end(ensure_symmetry_and_relax_diag(run.values.data(), N, 1e-6, 1e-10));
    }
  });

  // A gzip file cut short must never load as if it were whole.
  if (truncate && content.size() >= 2) {
    if (status == -1) fuzz::wrong("a truncated gzip file was read without an error");
    return 0;
  }
  // Text that holds a NUL byte, or plain text that starts like gzip, has no plain reading.
  const std::string plain(reinterpret_cast<const char*>(text), text_size);
  if (plain.find('\0') != std::string::npos) return 0;
  if (!compress && text_size >= 2 && text[0] == 0x1f && text[1] == 0x8b) return 0;
  if (truncate) return 0;

  const Reference ref = reference_read(plain, run.hc);
  if (!ref.valid) {
    if (run.loaded) fuzz::wrong("the reader accepted a malformed file");
    if (status != 1) fuzz::wrong("a malformed file did not end with status 1");
    return 0;
  }
  if (!run.loaded) fuzz::wrong("the reader refused a well-formed file");
  if (!run.before_symmetry.empty()) {
    // The symmetry check may refuse the matrix; when it accepts, both halves are the mean.
    const int N = ref.rows;
    bool asymmetric = false;
    const std::vector<double>& K0 = run.before_symmetry;
    for (int i = 0; i < N && !asymmetric; ++i)
      for (int j = 0; j < i; ++j)
        if (std::fabs(K0[i * N + j] - K0[j * N + i]) > 1e-6) {
          asymmetric = true;
          break;
        }
    if (asymmetric != (status == 1)) fuzz::wrong("symmetry check disagrees");
    if (asymmetric) return 0;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j) {
        double expect = j < i ? (K0[i * N + j] + K0[j * N + i]) * 0.5 : K0[i * N + i] + 1e-10;
        if (!same_double(run.values[i * N + j], expect) ||
            !same_double(run.values[j * N + i], expect))
          fuzz::wrong("symmetrised matrix");
      }
    return 0;
  }
  if (run.handle.n_rows != ref.rows || run.handle.n_value_cols != ref.cols ||
      run.handle.n_header_cols != run.hc)
    fuzz::wrong("shape");
  if (run.missing != ref.missing) fuzz::wrong("missing count");
  if (run.values.size() != ref.values.size() || run.headers.size() != ref.headers.size())
    fuzz::wrong("array sizes");
  const size_t rows = static_cast<size_t>(ref.rows);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < static_cast<size_t>(ref.cols); ++c) {
      size_t at = run.transpose ? c * rows + r : r * ref.cols + c;
      if (!same_double(run.values[at], ref.values[r * ref.cols + c])) fuzz::wrong("value");
    }
    for (size_t h = 0; h < static_cast<size_t>(run.hc); ++h) {
      size_t at = run.transpose ? h * rows + r : r * run.hc + h;
      if (run.headers[at] != ref.headers[r * run.hc + h]) fuzz::wrong("header");
    }
  }
  return 0;
}
