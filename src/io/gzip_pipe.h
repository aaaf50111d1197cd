// A gzip stream read through a C stream that cannot seek (a pipe, a FIFO): zlib's own file
// reader must see a stream from its first byte, which a pipe that was peeked at cannot give
// back, so such a stream is inflated here from the bytes the C stream returns.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <zlib.h>

struct GzipPipe {
  FILE* fp = nullptr;  // owned by the FileHandle
  z_stream zs{};
  bool initialised = false;
  bool done = false;
  std::string error;  // empty while the stream is sound
  unsigned char in[1 << 16];
  unsigned char out[1 << 16];
  size_t out_pos = 0, out_len = 0;
  ~GzipPipe();
};

std::shared_ptr<GzipPipe> open_gzip_pipe(FILE* fp);
// As gzgets: at most size - 1 bytes, up to and including the first line break, NUL-terminated;
// nullptr when nothing is left (or on an error, then in pipe.error).
char* gzip_pipe_gets(GzipPipe& pipe, char* buffer, int size);
// Everything was read and the stream ended soundly.
bool gzip_pipe_at_end(const GzipPipe& pipe);
