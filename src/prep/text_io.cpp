// Tokens, numbers, line input and the result files.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "prep.h"

namespace prep {

// Holds the parsing and file primitives that the readers and writers share. Input goes through
// open_lines and next_line, which joins buffer-sized chunks into lines and reports damage by
// throwing PrepError; the parse functions instead return false and leave the decision to the
// caller. Output goes through out_open, out_write, out_close and out_commit, in that order: data
// collects in a ".partial" file and takes its final name only at the commit. The fields that
// split_ws returns are views into the line, so they die with its storage.
void split_ws(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t i = 0;
  const size_t n = line.size();
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < n) {
    while (i < n && is_ws(line[i])) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && !is_ws(line[j])) ++j;
    fields.push_back(line.substr(i, j - i));
    i = j;
  }
}

int chrom_code(std::string_view name) {
  // The prefix goes only if something follows it: "chr7" becomes "7", while a bare "chr" stays
  // whole and ends as 0.
  if (name.size() > 3 && (name[0] == 'c' || name[0] == 'C') && (name[1] == 'h' || name[1] == 'H') &&
      (name[2] == 'r' || name[2] == 'R'))
    name.remove_prefix(3);
  if (name == "X" || name == "x") return 23;
  if (name == "Y" || name == "y") return 24;
  if (name == "M" || name == "m" || name == "MT" || name == "Mt" || name == "mt") return 25;
  // Leading zeros are refused, so "01" gives 0 and not 1. The limit of two characters also keeps v
  // from overflowing.
  if (name.empty() || name.size() > 2 || name[0] == '0') return 0;
  int v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 22 ? v : 0;
}

bool parse_double(std::string_view text, double& value) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The whole text must be used up, and "inf" or "nan", which from_chars accepts, is turned down.
  // Since value may already be overwritten by then, use it only after a true result.
  return ec == std::errc() && p == end && std::isfinite(value);
}

bool parse_int64(std::string_view text, int64_t& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // Trailing text and overflow both fail: "15e2" stops at the "e" and is refused rather than read
  // as 15.
  return ec == std::errc() && p == end;
}

bool is_missing_token(std::string_view t) {
  return t == "NA" || t == "na" || t == "NaN" || t == "nan" || t == "N" || t == "." || t == "?";
}

void append_double(std::string& out, double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Gives the shortest text that reads back as the same float. 0.1f prints as "0.1"; widened to
// double first, it would print as 0.10000000149011612.
void append_float(std::string& out, float v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_int(std::string& out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

LineReader open_lines(const std::string& path) {
  LineReader r;
  r.path = path;
  // gzopen reads plain files as they are, so one reader serves both.
  r.gz.reset(gzopen(path.c_str(), "rb"));
  if (!r.gz) throw PrepError("cannot open " + path + ": " + std::strerror(errno));
  // zlib accepts a new buffer size only before the first read.
  gzbuffer(r.gz.get(), 1 << 17);
  r.buf.resize(1 << 16);
  return r;
}

std::string nul_byte_message(const std::string& path, long long line_no) {
  return "cannot read " + path + ": line " + std::to_string(line_no) + " contains a NUL byte, which is not text";
}

namespace {

// Refills the buffer; false when nothing is left.
bool refill(LineReader& r) {
  if (r.at_eof) return false;
  const int got = gzread(r.gz.get(), r.buf.data(), static_cast<unsigned>(r.buf.size()));
  int err = Z_OK;
  const char* msg = gzerror(r.gz.get(), &err);
  // A truncated gzip stream shows here as Z_BUF_ERROR.
  if (got < 0 || (err != Z_OK && err != Z_STREAM_END))
    throw PrepError("error reading " + r.path + " after line " + std::to_string(r.line_no) + ": " +
                    (err == Z_ERRNO ? std::strerror(errno) : msg));
  r.begin = 0;
  r.end = static_cast<size_t>(got);
  if (got == 0) r.at_eof = true;
  return got > 0;
}

}  // namespace

bool next_line(LineReader& r, std::string& line) {
  line.clear();
  bool got = false;
  for (;;) {
    // A line may span several refills: "ab" at the end of one chunk and "c\n" at the start of the
    // next are appended into "abc".
    if (r.begin == r.end && !refill(r)) break;
    got = true;
    const char* from = r.buf.data() + r.begin;
    const size_t n = r.end - r.begin;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', n));
    const size_t take = nl ? static_cast<size_t>(nl - from) : n;
    line.append(from, take);
    r.begin += nl ? take + 1 : take;
    if (nl) break;
  }
  // got separates an empty line, which is returned, from the end of the file. A last line without
  // a newline is still delivered, and a final newline adds no extra empty line.
  if (!got) return false;
  ++r.line_no;
  if (std::memchr(line.data(), '\0', line.size())) throw PrepError(nul_byte_message(r.path, r.line_no));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

OutFile::~OutFile() {
  // The handles are closed before the removal. Without a commit, as when an exception unwinds, the
  // partial file is deleted.
  fp.reset();
  gz.reset();
  if (!committed && !temp_path.empty()) std::remove(temp_path.c_str());
}

void out_open(OutFile& f, const std::string& path, bool gzip) {
  f.path = path;
  f.temp_path = path + ".partial";
  if (gzip) {
    f.gz.reset(gzopen(f.temp_path.c_str(), "wb6"));
    if (f.gz) gzbuffer(f.gz.get(), 1 << 17);
  } else {
    f.fp.reset(std::fopen(f.temp_path.c_str(), "wb"));
  }
  if (!f.fp && !f.gz) {
    std::string why = std::strerror(errno);
    // With the name cleared, the destructor does not remove a file that this object failed to
    // open. errno is copied to why beforehand, as later calls may change it.
    f.temp_path.clear();
    throw PrepError("cannot write " + f.path + ": " + why);
  }
}

void out_write(OutFile& f, std::string_view data) {
  if (data.empty()) return;
  bool ok;
  if (f.gz)
    ok = gzwrite(f.gz.get(), data.data(), static_cast<unsigned>(data.size())) == static_cast<int>(data.size());
  else
    ok = std::fwrite(data.data(), 1, data.size(), f.fp.get()) == data.size();
  if (!ok) throw PrepError("cannot write " + f.path + ": " + std::strerror(errno));
}

void out_close(OutFile& f) {
  int rc = 0;
  // Buffered data is flushed here, so a full disk may show only now. release() gives up ownership
  // first, which keeps the destructor from closing the handle again.
  if (f.gz) rc = gzclose(f.gz.release()) == Z_OK ? 0 : -1;
  if (f.fp) rc = std::fclose(f.fp.release());
  if (rc != 0) throw PrepError("cannot finish writing " + f.path + ": " + std::strerror(errno));
}

void out_commit(OutFile& f) {
  // Call this after out_close, or the renamed file may lack buffered data. If the rename fails,
  // committed stays false and the destructor removes the partial file.
  if (std::rename(f.temp_path.c_str(), f.path.c_str()) != 0)
    throw PrepError("cannot rename " + f.temp_path + " to " + f.path + ": " + std::strerror(errno));
  f.committed = true;
}

}  // namespace prep
