// Plain and gzip files behind one record.
#include "file_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


namespace {

// Chunk through which lines are read; lines themselves have no length limit.
constexpr int kChunk = 1 << 16;

// One buffer per thread, kept between calls, so its content lasts only until the next read on the
// same thread.
std::vector<char>& line_chunk() {
  thread_local std::vector<char> chunk(kChunk);
  return chunk;
}

Status read_failed(const FileHandle& handle, const char* why) {
  return error_status("Cannot read file %s: %s", handle.path.c_str(), why);
}

// Reason of a failed gzip read, or nullptr when the stream is sound.
const char* gz_failure(gzFile gz) {
  int err = Z_OK;
  const char* text = gzerror(gz, &err);
  if (err == Z_OK) return nullptr;
  // For Z_ERRNO the cause lies in errno, so it must be fetched before another library call can
  // change it.
  if (err == Z_ERRNO) return strerror(errno);
  return text;
}

}  // namespace

// The handle is reset without closing what it held, so an open stream must be closed first. For
// the same reason path must not point into handle.path. The name is stored before the open, so
// later messages can use it.
Status open_file(const char* path, int is_gz, int is_write, FileHandle& handle) {
  handle = FileHandle{};
  handle.is_gz = is_gz;
  handle.is_write = is_write;
  handle.path = path;
  bool opened = false;
  if (is_gz == 1 && is_write == 1) {
    handle.gzw = std::make_shared<GzipWriter>();
    opened = gzip_writer_open(*handle.gzw, path);
    // Without this a failed open would leave a writer behind, and close_file would try to finish a
    // gzip file that was never started.
    if (!opened) handle.gzw.reset();
  } else if (is_gz == 1) {
    handle.gzfp = gzopen(path, "rb");
    opened = handle.gzfp != nullptr;
  } else {
    handle.fp = fopen(path, is_write == 1 ? "w" : "r");
    opened = handle.fp != nullptr;
  }
  return opened ? Status{} : cannot_open_status(path, is_write);
}

Status open_file_with_suffix(const char* prefix, const char* suffix, int is_gz, int is_write,
                             FileHandle& handle) {
  // No fixed name buffer: a name too long for the system fails at the open itself.
  std::string name = std::string(prefix) + "." + suffix;
  return open_file(name.c_str(), is_gz, is_write, handle);
}

namespace {

// Replaces the C stream by a zlib reader on the same file. The descriptor is duplicated because
// fclose closes its own, while gzclose later closes the copy. Both share one file offset, so the
// caller must rewind first. If gzdopen fails it has not taken over the descriptor, which is then
// closed here.
Status open_through_zlib(FileHandle& handle) {
  int fd = dup(fileno(handle.fp));
  gzFile gz = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
  fclose(handle.fp);
  handle.fp = nullptr;
  if (gz == nullptr) {
    if (fd >= 0) close(fd);
    return cannot_open_status(handle.path.c_str(), 0);
  }
  handle.gzfp = gz;
  handle.is_gz = 1;
  return Status{};
}

// A failed fstat counts as not seekable, which sends the input down the pipe route.
bool seekable(FILE* fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

}  // namespace

// A path that cannot be examined, such as a missing one, gives false.
bool is_stream(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
         !S_ISBLK(st.st_mode);
}

// Opens the file as plain text, peeks at up to two bytes and changes the reader only if they are
// 0x1f 0x8b. On the plain routes the peeked bytes are pushed back, so the first read_line sees the
// file from its start.
Status open_input_file(const char* path, FileHandle& handle, OpenFailure how) {
  Status opened = open_file(path, 0, 0, handle);
  if (!opened.ok())
    return how == OpenFailure::input_error
               ? error_status("Cannot open file %s for %s", path, "reading")
               : opened;
  int c1 = getc(handle.fp);
  // An empty file is a successful open; its first read_line then returns false with an ok status.
  if (c1 == EOF) {
    if (ferror(handle.fp)) return read_failed(handle, strerror(errno));
    clearerr(handle.fp);
    return Status{};
  }
  if (c1 != 0x1f) {
    ungetc(c1, handle.fp);
    return Status{};
  }
  int c2 = getc(handle.fp);
  // glibc keeps more than one pushed-back byte, so the stream is intact either way.
  if (c2 != EOF) ungetc(c2, handle.fp);
  // A file holding only the byte 0x1f hits the end at c2, and that mark is cleared here. The bytes
  // go back in reverse order, c2 before c1, so that c1 is read first again.
  clearerr(handle.fp);
  ungetc(c1, handle.fp);
  if (c2 != 0x8b) return Status{};
  if (seekable(handle.fp)) {
    // zlib's file reader sees the stream from its first byte.
    if (fseek(handle.fp, 0, SEEK_SET) != 0) return read_failed(handle, strerror(errno));
    return open_through_zlib(handle);
  }
  // The pipe reads through handle.fp, where the two pushed-back bytes are waiting, so fp must stay
  // open until close_file.
  handle.pipe = open_gzip_pipe(handle.fp);
  if (!handle.pipe) return read_failed(handle, "cannot start decompression");
  handle.is_gz = 1;
  return Status{};
}

// Pointers are cleared as streams are closed, so a second call closes nothing twice. An earlier
// write failure still gives -1, even if the close itself succeeds.
int close_file(FileHandle& handle) {
  int status = 0;
  if (handle.pipe) {
    handle.pipe.reset();
    if (handle.fp != nullptr) fclose(handle.fp);
    handle.fp = nullptr;
  } else if (handle.gzw) {
    if (!gzip_writer_close(*handle.gzw)) status = -1;
    handle.gzw.reset();
  } else if (handle.is_gz == 1) {
    if (handle.gzfp != nullptr && gzclose(handle.gzfp) != Z_OK) status = -1;
    handle.gzfp = nullptr;
  } else {
    if (handle.fp != nullptr && fclose(handle.fp) != 0) status = -1;
    handle.fp = nullptr;
  }
  if (handle.write_failed) status = -1;
  return status;
}

namespace {

// One piece of a line, as fgets and gzgets read it.
char* read_piece(FileHandle& handle, char* buffer, int size) {
  // The pipe is tested before is_gz, because a piped input also has is_gz 1 but a null gzfp.
  if (handle.pipe) return gzip_pipe_gets(*handle.pipe, buffer, size);
  if (handle.is_gz == 1) return handle.gzfp ? gzgets(handle.gzfp, buffer, size) : nullptr;
  return handle.fp ? fgets(buffer, size, handle.fp) : nullptr;
}

// A read error, naming the file.
Status check_read(FileHandle& handle) {
  if (handle.pipe) {
    if (!handle.pipe->error.empty()) return read_failed(handle, handle.pipe->error.c_str());
  } else if (handle.is_gz == 1) {
    if (handle.gzfp != nullptr)
      if (const char* why = gz_failure(handle.gzfp)) return read_failed(handle, why);
  } else if (handle.fp != nullptr && ferror(handle.fp)) {
    return read_failed(handle, strerror(errno));
  }
  return Status{};
}

// Expects an open stream; read_line asks only after a piece has been read.
bool read_at_end(const FileHandle& handle) {
  if (handle.pipe) return gzip_pipe_at_end(*handle.pipe);
  if (handle.is_gz == 1) return gzeof(handle.gzfp) != 0;
  return feof(handle.fp) != 0;
}

}  // namespace

// Joins pieces of at most 65535 characters until one ends in a line break. A line of 70000
// characters arrives as 65535, then 4465 plus the break. After a failure, line may hold the part
// read so far.
bool read_line(FileHandle& handle, std::string& line, Status& status) {
  line.clear();
  std::vector<char>& chunk = line_chunk();
  bool got_any = false;
  for (;;) {
    if (read_piece(handle, chunk.data(), kChunk) == nullptr) {
      Status failed = check_read(handle);
      if (!failed.ok()) {
        status = std::move(failed);
        return false;
      }
      // True when the last line has no break and exactly fills its pieces: the end then shows only
      // on the next, empty read.
      return got_any;
    }
    got_any = true;
    // The readers return no length, so it is taken from the terminating NUL; a NUL byte in the
    // data therefore makes the piece look short.
    size_t len = strlen(chunk.data());
    if (len > 0 && chunk[len - 1] == '\n') {
      line.append(chunk.data(), len - 1);
      return true;
    }
    line.append(chunk.data(), len);
    if (len == static_cast<size_t>(kChunk - 1)) continue;  // the line goes on
    // A short piece without a line break: either the last line of the file, or a NUL
    // byte hid the rest of the piece; the latter would silently merge lines.
    Status failed = check_read(handle);
    if (failed.ok() && !read_at_end(handle))
      failed = read_failed(handle, "it contains a NUL byte, which is not text");
    if (!failed.ok()) {
      status = std::move(failed);
      return false;
    }
    return true;
  }
}

void handle_write(FileHandle& handle, const char* data, size_t size) {
  // An empty write is no failure, even on a handle without a stream.
  if (size == 0) return;
  if (handle.gzw) {
    gzip_writer_write(*handle.gzw, data, size);
    if (handle.gzw->failed) handle.write_failed = 1;
  } else if (handle.fp == nullptr || fwrite(data, 1, size, handle.fp) != size) {
    handle.write_failed = 1;
  }
}

// Plain output is formatted straight into the stream; gzip output is formatted in memory first and
// then passed to handle_write.
void handle_printf(FileHandle& handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (handle.is_gz != 1) {
    if (handle.fp == nullptr || vfprintf(handle.fp, format, args) < 0) handle.write_failed = 1;
    va_end(args);
    return;
  }
  thread_local std::string text(256, '\0');
  va_list again;
  // The first vsnprintf uses up args, so a possible second pass needs its own copy.
  va_copy(again, args);
  int len = vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // The returned length leaves out the NUL: 255 characters fit the initial 256 bytes, while 256
  // need a resize to 257. The buffer keeps its larger size for later calls on this thread.
  if (len >= 0 && static_cast<size_t>(len) >= text.size()) {
    text.resize(static_cast<size_t>(len) + 1);
    len = vsnprintf(text.data(), text.size(), format, again);
  }
  va_end(again);
  if (len < 0) {
    handle.write_failed = 1;
    return;
  }
  // Passes len rather than text.size(), since the buffer is longer than the text.
  handle_write(handle, text.data(), static_cast<size_t>(len));
}
