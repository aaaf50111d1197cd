// corvane-meta's files: the result files of a run read in step, their lines parsed, and the
// table written under a temporary name that is renamed once complete. Everything here
// reports failures as values (a message naming the file and line); nothing ends the
// process.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_handle.h"
#include "gzip_writer.h"

namespace meta {

struct InputFiles {
  std::string beta_path, corr_path, sigmag_path;
  FileHandle beta, corr, sigmag;
  bool corr_used = false, sigmag_used = false;
  long long lines = 0;  // effect lines read so far
  // The first lines of the correlation and variance-share files, read to see whether the
  // files hold lines.
  std::string first_corr, first_sigmag;

  InputFiles() = default;
  InputFiles(const InputFiles&) = delete;
  InputFiles& operator=(const InputFiles&) = delete;
  ~InputFiles();  // closes whatever is open
};

// The result files of a run: PREFIX.mm.beta.std.txt.gz, PREFIX.mm.corr.txt.gz,
// PREFIX.mm.sigmag.txt.gz.
struct InputPaths {
  std::string beta, corr, sigmag;
};
InputPaths input_paths(const std::string& prefix);

// Opens the effect file and, when they exist and hold lines, the correlation and
// variance-share files.
bool open_inputs(const InputPaths& paths, InputFiles& in, std::string& error);
// Reads the next line of every file used: 1 with the lines, 0 when all files ended
// together, -1 with a message.
int read_lines(InputFiles& in, std::string& beta, std::string& corr, std::string& sigmag,
               std::string& error);
// Closes the files (again: nothing happens).
void close_inputs(InputFiles& in);

// The quick reader of the same files: ISA-L's inflate of a regular gzip file into a large
// buffer, lines taken a block at a time. It has no messages: a fault or anything unusual
// (a damaged or truncated stream, bytes after the gzip member, a NUL byte) only sets
// failed, and the caller then reads the files again through read_lines, whose messages and
// line numbers are the reference. Lines are appended to a text with their line breaks.
class GzipLines {
 public:
  GzipLines();
  GzipLines(const GzipLines&) = delete;
  GzipLines& operator=(const GzipLines&) = delete;
  ~GzipLines();
  // false: not a regular file starting with the gzip magic bytes, or cannot be opened.
  bool open(const std::string& path);
  // Appends up to n lines to text, each ending in '\n' (one added to a last line without
  // it), and the offset past each line break to ends. Returns the lines taken (fewer at the
  // end of the file or when failed is set).
  int take(int n, std::string& text, std::vector<size_t>& ends);
  // true when no byte is left to read (after a take that returned fewer lines: the end).
  bool at_end();
  bool failed = false;

 private:
  bool refill();
  int fd_ = -1;
  struct State;
  std::unique_ptr<State> state_;
  std::vector<unsigned char> in_;
  std::vector<char> out_;
  size_t pos_ = 0, have_ = 0;
  bool finished_ = false;  // the member ended: nothing more will be decoded
};

struct FastInputs {
  GzipLines beta, corr, sigmag;
  bool corr_used = false, sigmag_used = false;
};
// Opens the files for GzipLines; false when any of them is not for it (read them through
// open_inputs then).
bool open_fast_inputs(const InputPaths& paths, FastInputs& in);

// The number of fields of an effect line (label and T pairs), or 0 (message in why).
int effect_tissues(std::string_view line, std::string& why);

// Parses an effect line of T tissues in place: the label split at its last colon, then
// beta_t and sigma_t. false with the reason (no file or line in it).
// The line is [line, end), *end writable (a line break or a NUL).
bool parse_effect_line(char* line, char* end, int T, std::string_view& snp, std::string_view& gene,
                       double* beta, double* sigma, std::string& why);
// A correlation line: T x T values, row by row.
bool parse_corr_line(char* line, char* end, int T, double* R, std::string& why);
// A variance-share line: one value.
bool parse_sigmag_line(char* line, char* end, double& value, std::string& why);
// The same on a whole string (its terminating NUL ends the last field).
bool parse_effect_line(std::string& line, int T, std::string_view& snp, std::string_view& gene,
                       double* beta, double* sigma, std::string& why);
bool parse_corr_line(std::string& line, int T, double* R, std::string& why);
bool parse_sigmag_line(std::string& line, double& value, std::string& why);

// The table: gzip (the result files' deterministic writer) when the name ends in .gz,
// plain text otherwise, written to "<path>.part" until finish_output renames it.
struct OutputFile {
  std::string path, temp;
  bool gz = false;
  std::unique_ptr<GzipWriter> gzw;
  FILE* fp = nullptr;
  bool failed = false;
};
bool open_output(const std::string& path, OutputFile& out, std::string& error);
void write_output(OutputFile& out, const std::string& text);
// The same for gzip output compressed by other threads: the text is cut into the writer's
// blocks, the full ones are moved to full_blocks for deflate_block, and each comes back,
// in order, to put_deflated.
void cut_output(OutputFile& out, const std::string& text, std::vector<std::string>& full_blocks);
void put_deflated(OutputFile& out, const DeflatedBlock& block);
bool finish_output(OutputFile& out, std::string& error);
// Closes and removes the temporary file.
void discard_output(OutputFile& out);

}  // namespace meta
