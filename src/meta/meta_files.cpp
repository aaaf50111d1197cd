#include "meta_files.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "messages.h"
#include "tokens.h"

namespace meta {

namespace {

const DelimiterTable kDelimiters = make_delimiter_table(FIELD_DELIMITERS);

std::string at_line(const std::string& path, long long line, const std::string& what) {
  return path + ": line " + std::to_string(line) + ": " + what;
}

// read_line's message names the file itself ("Cannot read file X: why"); keep the why.
std::string read_reason(const std::string& path, const std::string& message) {
  const std::string head = "Cannot read file " + path + ": ";
  std::string why = message.compare(0, head.size(), head) == 0 ? message.substr(head.size()) : message;
  // zlib names a stream it reads through a descriptor "<fd:N>".
  if (why.compare(0, 4, "<fd:") == 0 && why.find(">: ") != std::string::npos) why = why.substr(why.find(">: ") + 3);
  return "cannot be read: " + why;
}

// 1: the file exists (and is a regular file or a stream); 0: it does not; -1: unusable.
int probe(const std::string& path, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    error = path + ": " + std::strerror(errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a directory";
    return -1;
  }
  if (access(path.c_str(), R_OK) != 0) {
    error = path + ": " + std::strerror(errno);
    return -1;
  }
  return 1;
}

// zlib's file reader refills 8 KB at a time by default; the result files are read whole.
void open_for_reading(const std::string& path, FileHandle& handle) {
  if (Status opened = open_input_file(path.c_str(), handle); !opened.ok()) end_with(opened);
  if (handle.gzfp != nullptr) gzbuffer(handle.gzfp, 1 << 17);
}

// One line; a failed read leaves its message in why (empty otherwise).
bool read_line(FileHandle& handle, std::string& line, std::string* why) {
  Status read;
  const bool got = read_line(handle, line, read);
  *why = read.ok() ? std::string() : read.text;
  return got;
}

// Opens an optional file and reads its first line: used when it has one.
bool open_optional(const std::string& path, FileHandle& handle, bool& used, std::string& first,
                   std::string& error) {
  used = false;
  const int exists = probe(path, error);
  if (exists < 0) return false;
  if (exists == 0) return true;
  open_for_reading(path, handle);
  std::string why;
  if (read_line(handle, first, &why)) {
    used = true;
    return true;
  }
  close_file(handle);
  if (!why.empty()) {
    error = at_line(path, 1, read_reason(path, why));
    return false;
  }
  return true;
}

// One line of an optional file in step with the effect file.
int read_companion(FileHandle& handle, const std::string& path, const std::string& first,
                   long long lines, bool got_beta, const std::string& beta_path,
                   const char* what, std::string& line, std::string& error) {
  bool got = false;
  if (lines == 0) {
    line = first;
    got = true;
  } else {
    std::string why;
    got = read_line(handle, line, &why);
    if (!why.empty()) {
      error = at_line(path, lines + 1, read_reason(path, why));
      return -1;
    }
  }
  if (got_beta && !got) {
    error = path + ": " + std::to_string(lines) + " lines, but the effect file " + beta_path +
            " has more; the " + what + " file does not belong to it";
    return -1;
  }
  if (!got_beta && got) {
    error = path + ": more lines than the " + std::to_string(lines) + " of the effect file " +
            beta_path + "; the " + what + " file does not belong to it";
    return -1;
  }
  return 1;
}

constexpr double kExact10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kIntPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The run of decimal digits at p appended to mantissa (mantissa 10^n + digits, wrapping
// past 19 digits), 8 bytes at a time while 8 bytes remain before end; returns the end of
// the run. Bytes are digits when (b ^ '0') < 10: with x = b ^ 0x30, the high bit of
// ((x & 0x7f) + 0x76) | x is set exactly for the others, byte by byte without carries.
inline const char* digit_run(const char* p, const char* end, std::uint64_t& mantissa) {
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const std::uint64_t x = v ^ 0x3030303030303030ull;
    const std::uint64_t other = (((x & 0x7f7f7f7f7f7f7f7full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    const int n = other == 0 ? 8 : __builtin_ctzll(other) >> 3;
    if (n == 0) return p;
    // The n digits to the top bytes (leading zeros below), then 8 digits at once.
    std::uint64_t d = n == 8 ? x : x << (8 * (8 - n));
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
         (((d >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >> 32;
    mantissa = mantissa * kIntPow10[n] + static_cast<std::uint32_t>(d);
    p += n;
    if (n < 8) return p;
  }
  while (static_cast<unsigned>(*p - '0') < 10) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  return p;
}

// A decimal [-]digits[.digits][e[+-]digits] with at most 15 significant digits and a
// decimal exponent within 22 at p: its value is an exact integer times or over an exact
// power of ten, so one division or multiplication rounds it correctly, as strtod does.
// Returns the end of the number, or nullptr when there is none of that form. The text
// ends in a byte that is not part of a number (a NUL or a delimiter) at or before end.
__attribute__((always_inline)) inline const char* parse_simple(const char* p, const char* end, double& value) {
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  const char* first = p;
  while (*p == '0') ++p;  // leading zeros are not significant
  std::uint64_t mantissa = 0;
  const char* digits_start = p;
  p = digit_run(p, end, mantissa);
  int digits = static_cast<int>(p - digits_start), scale = 0;
  bool any = p != first;
  if (*p == '.') {
    ++p;
    const char* fraction = p;
    // Zeros before the first significant digit count as digits here: skipping them, a
    // loop of a varying count, cost more than the rare longer number read the slow way.
    p = digit_run(p, end, mantissa);
    digits += static_cast<int>(p - fraction);
    scale = -static_cast<int>(p - fraction);
    any = any || p != fraction;
  }
  if (!any || digits > 15) return nullptr;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negative_exponent = false;
    if (*p == '-' || *p == '+') negative_exponent = *p++ == '-';
    if (static_cast<unsigned>(*p - '0') >= 10) return nullptr;
    int exponent = 0;
    while (static_cast<unsigned>(*p - '0') < 10) {
      exponent = exponent * 10 + (*p++ - '0');
      if (exponent > 1000) return nullptr;
    }
    scale += negative_exponent ? -exponent : exponent;
  }
  if (scale > 22 || scale < -22) return nullptr;
  double v = static_cast<double>(mantissa);
  v = scale >= 0 ? v * kExact10[scale] : v / kExact10[-scale];
  value = negative ? -v : v;
  return p;
}

bool parse_number(char* token, char* token_end, int field, double& value, std::string& why) {
  if (parse_simple(token, token_end, value) == token_end) return true;
  char* end = nullptr;
  value = parse_double(token, token_end, &end);
  if (end != token_end) {
    why = "field " + std::to_string(field) + " '" + std::string(token, token_end) + "' is not a number";
    return false;
  }
  return true;
}

int count_fields(std::string_view line) {
  int n = 0;
  bool in = false;
  for (char c : line) {
    const bool sep = kDelimiters[static_cast<unsigned char>(c)];
    if (!sep && !in) ++n;
    in = !sep;
  }
  return n;
}

// The next field of a line as a number: false at the end of the line. A field that is
// not a number leaves its message in error (the first one only) and reads as 0.
bool next_number(char*& cursor, char* end, int field, double& value, std::string& error) {
  while (cursor < end && kDelimiters[static_cast<unsigned char>(*cursor)]) ++cursor;
  if (cursor >= end) return false;
  const char* stop = parse_simple(cursor, end, value);
  if (stop != nullptr && (stop == end || kDelimiters[static_cast<unsigned char>(*stop)])) {
    cursor = const_cast<char*>(stop);
    return true;
  }
  char* token_end = nullptr;
  char* token = next_token(cursor, end, kDelimiters, &token_end);
  std::string why;
  if (!parse_number(token, token_end, field, value, why)) {
    value = 0.0;
    if (error.empty()) error = why;
  }
  return true;
}

// next_token for the label, which is long: 8 bytes at a time up to the first byte below
// 0x21 (every delimiter is one), the table deciding from there.
char* next_label(char*& cursor, char* end, char** token_end) {
  while (cursor < end && kDelimiters[static_cast<unsigned char>(*cursor)]) ++cursor;
  if (cursor >= end) return nullptr;
  char* start = cursor;
  for (;;) {
    while (end - cursor >= 8) {
      std::uint64_t v;
      std::memcpy(&v, cursor, sizeof v);
      // The high bit of each byte below 0x21 (bytes of 0x80 and above are left out).
      const std::uint64_t low = (v - 0x2121212121212121ull) & ~v & 0x8080808080808080ull;
      if (low != 0) {
        cursor += __builtin_ctzll(low) >> 3;
        break;
      }
      cursor += 8;
    }
    while (cursor < end && static_cast<unsigned char>(*cursor) >= 0x21) ++cursor;
    if (cursor >= end || kDelimiters[static_cast<unsigned char>(*cursor)]) break;
    ++cursor;  // a control byte that does not separate
  }
  *token_end = cursor;
  if (cursor < end) *cursor++ = '\0';
  return start;
}

std::string field_count(int got, long long expected, const std::string& what) {
  return std::to_string(got) + " fields, expected " + std::to_string(expected) + " (" + what + ")";
}

}  // namespace

InputPaths input_paths(const std::string& prefix) {
  return {prefix + ".mm.beta.std.txt.gz", prefix + ".mm.corr.txt.gz", prefix + ".mm.sigmag.txt.gz"};
}

bool open_inputs(const InputPaths& paths, InputFiles& in, std::string& error) {
  in.beta_path = paths.beta;
  in.corr_path = paths.corr;
  in.sigmag_path = paths.sigmag;
  const int exists = probe(in.beta_path, error);
  if (exists < 0) return false;
  if (exists == 0) {
    error = in.beta_path + ": no such file; PREFIX is <output>.SNP.<start index> of a mixed-model run";
    return false;
  }
  open_for_reading(in.beta_path, in.beta);
  return open_optional(in.corr_path, in.corr, in.corr_used, in.first_corr, error) &&
         open_optional(in.sigmag_path, in.sigmag, in.sigmag_used, in.first_sigmag, error);
}

int read_lines(InputFiles& in, std::string& beta, std::string& corr, std::string& sigmag,
               std::string& error) {
  std::string why;
  const bool got = read_line(in.beta, beta, &why);
  if (!why.empty()) {
    error = at_line(in.beta_path, in.lines + 1, read_reason(in.beta_path, why));
    return -1;
  }
  if (in.corr_used && read_companion(in.corr, in.corr_path, in.first_corr, in.lines, got,
                                     in.beta_path, "correlation", corr, error) < 0)
    return -1;
  if (in.sigmag_used && read_companion(in.sigmag, in.sigmag_path, in.first_sigmag, in.lines, got,
                                       in.beta_path, "variance-share", sigmag, error) < 0)
    return -1;
  if (!got) return 0;
  ++in.lines;
  return 1;
}

struct GzipLines::State {
  inflate_state inflate;
};

GzipLines::GzipLines() = default;

GzipLines::~GzipLines() {
  if (fd_ >= 0) ::close(fd_);
}

bool GzipLines::open(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  unsigned char magic[2];
  if (pread(fd_, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return false;
  state_ = std::make_unique<State>();
  isal_inflate_init(&state_->inflate);
  state_->inflate.crc_flag = ISAL_GZIP;
  in_.resize(size_t{1} << 18);
  out_.resize(size_t{1} << 21);
  return true;
}

// Moves the unread text to the front and decodes more after it; false at the end of the
// stream (nothing decoded) or on a fault (failed).
bool GzipLines::refill() {
  if (failed || finished_) return false;
  if (pos_ > 0) {
    std::memmove(out_.data(), out_.data() + pos_, have_ - pos_);
    have_ -= pos_;
    pos_ = 0;
  }
  if (have_ + (size_t{1} << 16) > out_.size()) out_.resize(2 * out_.size());  // a long line
  inflate_state& s = state_->inflate;
  const size_t before = have_;
  s.next_out = reinterpret_cast<uint8_t*>(out_.data() + have_);
  s.avail_out = static_cast<uint32_t>(out_.size() - have_);
  while (s.avail_out > 0 && s.block_state != ISAL_BLOCK_FINISH) {
    if (s.avail_in == 0) {
      const ssize_t got = ::read(fd_, in_.data(), in_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = true;
        return false;
      }
      if (got == 0) {  // the stream is cut short
        failed = true;
        return false;
      }
      s.next_in = in_.data();
      s.avail_in = static_cast<uint32_t>(got);
    }
    const uint32_t in_before = s.avail_in, out_before = s.avail_out;
    if (isal_inflate(&s) != ISAL_DECOMP_OK ||
        (s.avail_in == in_before && s.avail_out == out_before && s.block_state != ISAL_BLOCK_FINISH)) {
      failed = true;  // a fault, or no progress
      return false;
    }
  }
  have_ = out_.size() - s.avail_out;
  if (s.block_state == ISAL_BLOCK_FINISH) {
    finished_ = true;
    // Anything after the member (another member, other bytes) is left to zlib's reader.
    unsigned char extra;
    if (s.avail_in > 0 || ::read(fd_, &extra, 1) != 0) {
      failed = true;
      return false;
    }
  }
  // A NUL byte would end a line early for zlib's reader (which reports it).
  if (std::memchr(out_.data() + before, 0, have_ - before) != nullptr) {
    failed = true;
    return false;
  }
  return have_ > before;
}

int GzipLines::take(int n, std::string& text, std::vector<size_t>& ends) {
  int got = 0;
  while (got < n) {
    if (pos_ == have_ && !refill()) break;
    const char* base = out_.data();
    const size_t start = pos_;
    const size_t offset = text.size() - start;
    while (got < n) {
      const void* nl = std::memchr(base + pos_, '\n', have_ - pos_);
      if (nl == nullptr) break;
      pos_ = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      ends.push_back(offset + pos_);
      ++got;
    }
    text.append(base + start, pos_ - start);
    if (got < n && pos_ < have_ && !refill()) {
      if (failed) break;
      // the last line, without a line break
      text.append(out_.data() + pos_, have_ - pos_);
      text += '\n';
      ends.push_back(text.size());
      pos_ = have_;
      ++got;
    }
  }
  return failed ? 0 : got;
}

bool GzipLines::at_end() { return pos_ == have_ && !refill() && !failed; }

bool open_fast_inputs(const InputPaths& paths, FastInputs& in) {
  if (!in.beta.open(paths.beta)) return false;
  struct stat st;
  auto optional = [&](const std::string& path, GzipLines& lines, bool& used) {
    used = false;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!lines.open(path)) return false;
    used = !lines.at_end();
    return !lines.failed;
  };
  return optional(paths.corr, in.corr, in.corr_used) && optional(paths.sigmag, in.sigmag, in.sigmag_used);
}

void close_inputs(InputFiles& in) {
  close_file(in.beta);
  close_file(in.corr);
  close_file(in.sigmag);
}

InputFiles::~InputFiles() { close_inputs(*this); }

int effect_tissues(std::string_view line, std::string& why) {
  const int n = count_fields(line);
  if (n < 3 || n % 2 == 0) {
    why = std::to_string(n) +
          " fields; an effect line holds a label and an effect and a standard error per tissue";
    return 0;
  }
  return (n - 1) / 2;
}

// A line is checked for its number of fields first, then for its numbers; the count is
// taken only when the line is not what it should be.
bool parse_effect_line(char* line, char* end, int T, std::string_view& snp, std::string_view& gene,
                       double* beta, double* sigma, std::string& why) {
  // count_fields sees the line as it was: next_token ends tokens with NULs, which are
  // delimiters too.
  auto wrong_count = [&] {
    why = field_count(count_fields(std::string_view(line, static_cast<size_t>(end - line))), 2 * T + 1,
                      "label and T effect, standard error pairs");
    return false;
  };
  char* cursor = line;
  char* token_end = nullptr;
  char* label = next_label(cursor, end, &token_end);
  if (label == nullptr) return wrong_count();
  const std::string_view text(label, static_cast<size_t>(token_end - label));
  std::string number_error;
  for (int t = 0; t < 2 * T; ++t) {
    double& slot = (t % 2 == 0) ? beta[t / 2] : sigma[t / 2];
    if (!next_number(cursor, end, t + 2, slot, number_error)) return wrong_count();
  }
  if (next_token(cursor, end, kDelimiters) != nullptr) return wrong_count();
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    why = "the label '" + std::string(text) + "' is not snp:gene";
    return false;
  }
  if (!number_error.empty()) {
    why = number_error;
    return false;
  }
  snp = text.substr(0, colon);
  gene = text.substr(colon + 1);
  return true;
}

namespace {

// Whether the n bytes at a are those at b (b before a in the same text, which has at least
// n bytes at a before end): two 8-byte comparisons where 16 bytes are left.
inline bool same_text(const char* a, const char* b, long long n, const char* end) {
  if (n > 16 || end - a < 16) return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  auto low = [](long long bytes) { return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1; };
  return ((a0 ^ b0) & low(n)) == 0 && (n <= 8 || ((a1 ^ b1) & low(n - 8)) == 0);
}

// want numbers; T names the correlation matrix in a message, 0 the variance share.
bool parse_numbers(char* line, char* end, long long want, int T, double* values, std::string& why) {
  auto what = [T] {
    return T == 0 ? std::string("the variance share")
                  : "the " + std::to_string(T) + " x " + std::to_string(T) + " correlation matrix";
  };
  const std::string_view text(line, static_cast<size_t>(end - line));
  char* cursor = line;
  std::string number_error;
  // A correlation matrix of up to 8 tissues: an entry below the diagonal whose text is
  // that of its mirror image above (read before it, in the quick way) has its value.
  const bool mirror = T >= 2 && T <= 8 && want == static_cast<long long>(T) * T;
  const char* start[64];
  long long length[64];
  long long row = 0, column = -1;  // of entry i, counted (no division per field)
  for (long long i = 0; i < want; ++i) {
    if (mirror) {
      if (++column == T) {
        column = 0;
        ++row;
      }
      while (cursor < end && kDelimiters[static_cast<unsigned char>(*cursor)]) ++cursor;
      if (cursor >= end) {
        why = field_count(count_fields(text), want, what());
        return false;
      }
      const long long m = column * T + row;
      if (column < row && length[m] > 0 && end - cursor >= length[m] &&
          same_text(cursor, start[m], length[m], end) &&
          (cursor + length[m] == end || kDelimiters[static_cast<unsigned char>(cursor[length[m]])])) {
        values[i] = values[m];
        start[i] = cursor;
        length[i] = length[m];
        cursor += length[m];
        continue;
      }
      const char* stop = parse_simple(cursor, end, values[i]);
      if (stop != nullptr && (stop == end || kDelimiters[static_cast<unsigned char>(*stop)])) {
        start[i] = cursor;
        length[i] = stop - cursor;
        cursor = const_cast<char*>(stop);
        continue;
      }
      length[i] = 0;
    }
    if (!next_number(cursor, end, static_cast<int>(i + 1), values[i], number_error)) {
      why = field_count(count_fields(text), want, what());
      return false;
    }
  }
  if (next_token(cursor, end, kDelimiters) != nullptr) {
    why = field_count(count_fields(text), want, what());
    return false;
  }
  if (!number_error.empty()) {
    why = number_error;
    return false;
  }
  return true;
}

}  // namespace

bool parse_corr_line(char* line, char* end, int T, double* R, std::string& why) {
  return parse_numbers(line, end, static_cast<long long>(T) * T, T, R, why);
}

bool parse_sigmag_line(char* line, char* end, double& value, std::string& why) {
  return parse_numbers(line, end, 1, 0, &value, why);
}

bool parse_effect_line(std::string& line, int T, std::string_view& snp, std::string_view& gene,
                       double* beta, double* sigma, std::string& why) {
  return parse_effect_line(line.data(), line.data() + line.size(), T, snp, gene, beta, sigma, why);
}

bool parse_corr_line(std::string& line, int T, double* R, std::string& why) {
  return parse_corr_line(line.data(), line.data() + line.size(), T, R, why);
}

bool parse_sigmag_line(std::string& line, double& value, std::string& why) {
  return parse_sigmag_line(line.data(), line.data() + line.size(), value, why);
}

bool open_output(const std::string& path, OutputFile& out, std::string& error) {
  out.path = path;
  out.temp = path + ".part";
  out.gz = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  if (out.gz) {
    out.gzw = std::make_unique<GzipWriter>();
    if (!gzip_writer_open(*out.gzw, out.temp.c_str())) {
      error = "cannot create " + out.temp + ": " + std::strerror(errno);
      out.gzw.reset();
      return false;
    }
  } else {
    out.fp = std::fopen(out.temp.c_str(), "w");
    if (out.fp == nullptr) {
      error = "cannot create " + out.temp + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void write_output(OutputFile& out, const std::string& text) {
  if (text.empty() || out.failed) return;
  if (out.gzw) {
    gzip_writer_write(*out.gzw, text.data(), text.size());
    if (out.gzw->failed) out.failed = true;
  } else if (std::fwrite(text.data(), 1, text.size(), out.fp) != text.size()) {
    out.failed = true;
  }
}

void cut_output(OutputFile& out, const std::string& text, std::vector<std::string>& full_blocks) {
  gzip_writer_cut(*out.gzw, text.data(), text.size(), full_blocks);
}

void put_deflated(OutputFile& out, const DeflatedBlock& block) {
  gzip_writer_put_block(*out.gzw, block);
  if (out.gzw->failed) out.failed = true;
}

namespace {

bool close_output(OutputFile& out) {
  bool ok = !out.failed;
  if (out.gzw) {
    if (!gzip_writer_close(*out.gzw)) ok = false;
    out.gzw.reset();
  }
  if (out.fp != nullptr) {
    if (std::fclose(out.fp) != 0) ok = false;
    out.fp = nullptr;
  }
  return ok;
}

}  // namespace

bool finish_output(OutputFile& out, std::string& error) {
  if (!close_output(out)) {
    error = "cannot write to " + out.temp;
    std::remove(out.temp.c_str());
    return false;
  }
  if (std::rename(out.temp.c_str(), out.path.c_str()) != 0) {
    error = "cannot rename " + out.temp + " to " + out.path + ": " + std::strerror(errno);
    std::remove(out.temp.c_str());
    return false;
  }
  return true;
}

void discard_output(OutputFile& out) {
  close_output(out);
  std::remove(out.temp.c_str());
}

}  // namespace meta
