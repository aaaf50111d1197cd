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

// The number of fields of an effect line (label and T pairs), or 0 (message in why).
int effect_tissues(const std::string& line, std::string& why);

// Parses an effect line of T tissues in place: the label split at its last colon, then
// beta_t and sigma_t. false with the reason (no file or line in it).
bool parse_effect_line(std::string& line, int T, std::string_view& snp, std::string_view& gene,
                       double* beta, double* sigma, std::string& why);
// A correlation line: T x T values, row by row.
bool parse_corr_line(std::string& line, int T, double* R, std::string& why);
// A variance-share line: one value.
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
