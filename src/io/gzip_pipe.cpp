/*
 * Inflates a gzip stream read from a C stream and hands it out in line pieces. Callers take bytes
 * between out_pos and out_len; when the two meet, refill reads compressed bytes into in and
 * inflates them into out. Once done or error is set, refill delivers nothing more. The C stream
 * must stay open while pieces are read and is not closed here.
 */
#include "gzip_pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Inflates into the output buffer; false when nothing more can come (end or error).
bool refill(GzipPipe& p) {
  p.out_pos = p.out_len = 0;
  if (p.done || !p.error.empty()) return false;
  p.zs.next_out = p.out;
  p.zs.avail_out = sizeof p.out;
  // Repeats until at least one byte comes out, as inflate may consume input, such as a member's
  // header, without producing any.
  while (p.zs.avail_out == sizeof p.out) {
    if (p.zs.avail_in == 0) {
      size_t got = std::fread(p.in, 1, sizeof p.in, p.fp);
      if (got == 0) {
        if (std::ferror(p.fp))
          p.error = std::strerror(errno);
        else
          p.error = "unexpected end of file";  // inside a member: the stream was cut short
        return false;
      }
      p.zs.next_in = p.in;
      p.zs.avail_in = static_cast<uInt>(got);
    }
    int ret = inflate(&p.zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      // Another member may follow (concatenated gzip files); anything else after a member
      // is ignored, as zlib's own reader does.
      if (p.zs.avail_in == 0) {
        size_t got = std::fread(p.in, 1, sizeof p.in, p.fp);
        if (got == 0 && std::ferror(p.fp)) p.error = std::strerror(errno);
        p.zs.next_in = p.in;
        p.zs.avail_in = static_cast<uInt>(got);
      }
      if (p.zs.avail_in >= 1 && p.zs.next_in[0] == 0x1f) {
        // Readies the inflater for the next member but keeps next_in and avail_in, so bytes
        // already read are not lost.
        inflateReset(&p.zs);
        continue;
      }
      p.done = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      p.error = p.zs.msg ? p.zs.msg : "invalid compressed data";
      return false;
    }
  }
  p.out_len = sizeof p.out - p.zs.avail_out;
  return p.out_len > 0;
}

}  // namespace

GzipPipe::~GzipPipe() {
  if (initialised) inflateEnd(&zs);
}

std::shared_ptr<GzipPipe> open_gzip_pipe(FILE* fp) {
  auto p = std::make_shared<GzipPipe>();
  p->fp = fp;
  // Adding 16 makes zlib expect a gzip wrapper. On failure initialised stays false, so the
  // destructor skips inflateEnd.
  if (inflateInit2(&p->zs, 16 + MAX_WBITS) != Z_OK) return nullptr;
  p->initialised = true;
  return p;
}

char* gzip_pipe_gets(GzipPipe& p, char* buffer, int size) {
  int n = 0;
  while (n < size - 1) {
    if (p.out_pos == p.out_len && !refill(p)) break;
    const unsigned char* start = p.out + p.out_pos;
    size_t want = std::min<size_t>(p.out_len - p.out_pos, static_cast<size_t>(size - 1 - n));
    const void* eol = std::memchr(start, '\n', want);
    size_t take = eol ? static_cast<const unsigned char*>(eol) - start + 1 : want;
    std::memcpy(buffer + n, start, take);
    n += static_cast<int>(take);
    p.out_pos += take;
    if (eol) break;
  }
  // Bytes gathered before an end or error are still returned; nullptr comes only when there were
  // none.
  if (n == 0) return nullptr;
  buffer[n] = '\0';
  return buffer;
}

bool gzip_pipe_at_end(const GzipPipe& p) { return p.done && p.out_pos == p.out_len; }
