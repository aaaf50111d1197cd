// One record over a plain or gzip file, for reading or writing.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <zlib.h>

#include "gzip_pipe.h"
#include "gzip_writer.h"
#include "status.h"

struct FileHandle {
  int is_gz = 0;          // 1: gzip stream in gzfp; otherwise plain stream in fp
  int is_write = 0;       // 1: opened for writing
  int n_header_cols = 0;  // set by the matrix reader
  int n_value_cols = 0;
  int n_rows = 0;
  FILE* fp = nullptr;
  gzFile gzfp = nullptr;
  std::shared_ptr<GzipPipe> pipe;  // a gzip input through a pipe (is_gz 1, gzfp null, fp set)
  std::shared_ptr<GzipWriter> gzw;  // gzip output (is_gz 1, is_write 1)
  std::string path;       // name the handle was opened with, for error messages
  int write_failed = 0;   // a write on this handle failed (full disk, I/O error)
};

// Opens path (gzip when is_gz == 1, writing when is_write == 1; gzip output is written in
// independent blocks, see gzip_writer.h) into handle. A file that cannot be opened is
// cannot_open_status: "Cannot open file %s for %s" on stdout, status 255.
Status open_file(const char* path, int is_gz, int is_write, FileHandle& handle);
Status open_file_with_suffix(const char* prefix, const char* suffix, int is_gz, int is_write,
                             FileHandle& handle);

// How a failed open of an input is reported: as open_file has it, or as an input error
// ("ERROR: Cannot open file %s for reading" on the log, status 1).
enum class OpenFailure { cannot_open, input_error };
// Opens an input file for reading, as gzip when its content starts with the gzip magic
// bytes, as plain text otherwise; pipes and FIFOs too.
Status open_input_file(const char* path, FileHandle& handle,
                       OpenFailure how = OpenFailure::cannot_open);
// A pipe, FIFO, socket or terminal: what is read from it cannot be read again.
bool is_stream(const char* path);
// Closes the stream; returns 0, or -1 when the close (the final flush) failed.
int close_file(FileHandle& handle);

// Reads one whole line of any length, without its line break, into line. Returns false at
// the end of the file (nothing read) and when the read failed: status then holds the
// failure ("Cannot read file %s: ..."; a NUL byte is one), and is left alone otherwise.
bool read_line(FileHandle& handle, std::string& line, Status& status);

// Formatted writes on a handle opened for writing (plain or gzip). A failed write marks
// the handle; write_failed is then reported by the caller at close time.
void handle_printf(FileHandle& handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
void handle_write(FileHandle& handle, const char* data, size_t size);
