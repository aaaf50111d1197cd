// The four gzip result files: when they exist and the text of their lines.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "messages.h"
#include "results.h"

namespace {

// From 767 significant digits on, "%.*lg" prints every double exactly; a larger precision
// changes nothing but the time and memory the C library spends on it.
constexpr int MAX_PRECISION = 800;

void append_number(std::string& out, int n_digits, double value) {
  if (n_digits > MAX_PRECISION) n_digits = MAX_PRECISION;
  char buffer[512];
  int size = std::snprintf(buffer, sizeof buffer, "%-.*lg", n_digits, value);
  if (size >= static_cast<int>(sizeof buffer)) {
    // A huge --n_digits: let the C library size the text.
    std::string big(size, '\0');
    std::snprintf(big.data(), big.size() + 1, "%-.*lg", n_digits, value);
    out += big;
  } else if (size > 0) {
    out.append(buffer, size);
  }
}

void write_text(FileHandle& handle, const std::string& text) {
  handle_write(handle, text.data(), text.size());
}

// Result text is numbers and labels: the fastest compression level costs about a tenth in
// size and saves three quarters of the compression time, a third of a tissue-by-tissue run.
FileHandle open_result_file(const char* prefix, const char* suffix) {
  FileHandle h = open_file_with_suffix(prefix, suffix, 1, 1);
  gzbuffer(h.gzfp, 1 << 18);
  gzsetparams(h.gzfp, 1, Z_DEFAULT_STRATEGY);
  return h;
}

void close_checked(FileHandle& handle) {
  std::string path = handle.path;
  if (close_file(handle) != 0) plexa_error("Cannot write to file %s", path.c_str());
  // Writes into a file whose directory was removed succeed, and are lost.
  if (access(path.c_str(), F_OK) != 0)
    plexa_error("Cannot write to file %s: it was removed during the run", path.c_str());
}

}  // namespace

void open_result_files(ResultFiles& f, const RunSettings& s) {
  const char* prefix = s.prefix.c_str();
  f.tbt = open_result_file(prefix, "tbt.ps.txt.gz");
  f.has_beta = s.tbtonly ? 0 : 1;
  if (f.has_beta) f.beta = open_result_file(prefix, "mm.beta.std.txt.gz");
  f.has_corr = s.new_random_effects ? 1 : 0;
  if (f.has_corr) f.corr = open_result_file(prefix, "mm.corr.txt.gz");
  f.has_sigmag = (s.heuristic && s.new_random_effects) ? 1 : 0;
  if (f.has_sigmag) f.sigmag = open_result_file(prefix, "mm.sigmag.txt.gz");
}



void close_result_files(ResultFiles& f) {
  close_checked(f.tbt);
  if (f.has_beta) close_checked(f.beta);
  if (f.has_corr) close_checked(f.corr);
  if (f.has_sigmag) close_checked(f.sigmag);
}

void write_label(FileHandle& handle, const char* label) {
  std::string text(label);
  text += ' ';
  write_text(handle, text);
}

void write_value_list(FileHandle& handle, int n_digits, const double* values, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    append_number(text, n_digits, values[k]);
    text += (k < count - 1) ? ' ' : '\n';
  }
  write_text(handle, text);
}

void write_effect_pairs(FileHandle& handle, int n_digits, const double* beta, const double* sigma,
                        int T) {
  std::string text;
  for (int k = 0; k < T; ++k) {
    append_number(text, n_digits, beta[k]);
    text += ' ';
    append_number(text, n_digits, sigma[k]);
    text += (k < T - 1) ? ' ' : '\n';
  }
  write_text(handle, text);
}

void write_correlation_line(FileHandle& handle, int n_digits, const double* R, int T) {
  std::string text;
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) {
      append_number(text, n_digits, R[static_cast<size_t>(j) * T + i]);
      text += (i == T - 1 && j == T - 1) ? '\n' : ' ';
    }
  write_text(handle, text);
}

void write_share_line(FileHandle& handle, int n_digits, double share) {
  std::string text;
  append_number(text, n_digits, share);
  text += '\n';
  write_text(handle, text);
}

void check_result_files(const ResultFiles& f) {
  const FileHandle* open_files[] = {&f.tbt, f.has_beta ? &f.beta : nullptr,
                                    f.has_corr ? &f.corr : nullptr,
                                    f.has_sigmag ? &f.sigmag : nullptr};
  for (const FileHandle* h : open_files)
    if (h != nullptr && h->write_failed) plexa_error("Cannot write to file %s", h->path.c_str());
}
