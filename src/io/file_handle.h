// One record over a plain or gzip file, for reading or writing.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <zlib.h>

#include "gzip_pipe.h"
#include "gzip_writer.h"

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
// independent blocks, see gzip_writer.h). A file that cannot be opened prints
// "Cannot open file %s for %s\n" on stdout and exits with status 255.
FileHandle open_file(const char* path, int is_gz, int is_write);
FileHandle open_file_with_suffix(const char* prefix, const char* suffix, int is_gz, int is_write);
// Opens an input file for reading, as gzip when its content starts with the gzip magic
// bytes, as plain text otherwise; pipes and FIFOs too.
FileHandle open_input_file(const char* path);
// A pipe, FIFO, socket or terminal: what is read from it cannot be read again.
bool is_stream(const char* path);
// Closes the stream; returns 0, or -1 when the close (the final flush) failed.
int close_file(FileHandle& handle);

// Reads one whole line of any length, without its line break, into line.
// Returns false at the end of the file (nothing read). A read error is fatal.
bool read_line(FileHandle& handle, std::string& line);

// Formatted writes on a handle opened for writing (plain or gzip). A failed write marks
// the handle; write_failed is then reported by the caller at close time.
void handle_printf(FileHandle& handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
void handle_write(FileHandle& handle, const char* data, size_t size);
