// The covariate file: counting its lines (countCovariates) and filling the design-matrix
// template from it (createDesignMatrixExceptSNP). Input: byte 0 chooses the tissue layout,
// the rest is the file. A well-formed file must fill exactly the cells a plain strtod
// reading gives; a malformed one must be refused.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_status.h"
#include "fuzz_support.h"
#include "readers.h"

namespace {

constexpr const char* kDelimiters = " \t\r\n";

struct Layout {
  int T;
  int n[3];
};
constexpr Layout kLayouts[4] = {{1, {4, 0, 0}}, {2, {3, 2, 0}}, {2, {1, 1, 0}}, {3, {2, 1, 2}}};


using fuzz::split;

using fuzz::leading;

// Lines as read_line gives them: a last piece without a line break is a line too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

struct Run {
  const fuzz::MemFile* file = nullptr;
  const Layout* layout = nullptr;
  int N = 0, C = -1, S = 0;
  bool filled = false;
  std::vector<double> X;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file = fuzz::make_mem_file("covariates");
  fuzz::quiet_stdout();
  if (size < 1) return 0;
  Run run;
  run.file = &file;
  run.layout = &kLayouts[data[0] & 3];
  const int T = run.layout->T;
  for (int k = 0; k < T; ++k) run.N += run.layout->n[k];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::fill_mem_file(file, text.data(), text.size());

  const int status = fuzz::run_guarded([&run] {
    const int T = run.layout->T;
    fuzz::or_end(countCovariates(run.file->path.c_str(), run.C));
    run.S = (run.C + 2) * T;
    run.X.assign(static_cast<size_t>(run.N) * run.S, 0.0);
    fuzz::or_end(createDesignMatrixExceptSNP(run.X.data(), run.N, run.S, T, run.layout->n,
                                             kDelimiters, run.file->path.c_str()));
    run.filled = true;
  });

  if (text.find('\0') != std::string::npos) return 0;
  if (text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b') return 0;

  // The plain reading: first line T n_1 ... n_T, then C lines of exactly N values, each a
  // whole finite number.
  const std::vector<std::string> lines = lines_of(text);
  bool valid = !lines.empty();
  std::vector<std::string> first = valid ? split(lines[0]) : std::vector<std::string>{};
  valid = valid && first.size() == static_cast<size_t>(T) + 1 && leading(first[0]) == T;
  for (int k = 0; valid && k < T; ++k) valid = leading(first[k + 1]) == run.layout->n[k];
  std::vector<std::vector<std::string>> covariates;
  for (size_t l = 1; valid && l < lines.size(); ++l) {
    covariates.push_back(split(lines[l]));
    valid = covariates.back().size() == static_cast<size_t>(run.N);
    for (const std::string& value : covariates.back()) {
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      valid = valid && *end == '\0' && std::isfinite(v);
    }
  }
  if (!valid) {
    if (run.filled) fuzz::wrong("a malformed covariate file was accepted");
    if (status != 1) fuzz::wrong("a malformed covariate file did not end with status 1");
    return 0;
  }
  if (!run.filled) fuzz::wrong("a well-formed covariate file was refused");
  const int C = static_cast<int>(covariates.size());
  if (run.C != C || run.S != (C + 2) * T) fuzz::wrong("covariate count");
  const int N = run.N;
  int offset = 0;
  for (int k = 0; k < T; ++k) {
    for (int row = 0; row < N; ++row) {
      const bool own = row >= offset && row < offset + run.layout->n[k];
      for (int b = 0; b < C + 2; ++b) {
        double expect = 0.0;
        if (own && b == 0) expect = 1.0;
        if (own && b >= 1 && b <= C)
          expect = std::strtod(covariates[b - 1][row].c_str(), nullptr);
        const double got = run.X[static_cast<size_t>(b * T + k) * N + row];
        if (std::memcmp(&got, &expect, sizeof got) != 0 && !(got != got && expect != expect))
          fuzz::wrong("template cell");
      }
    }
    offset += run.layout->n[k];
  }
  return 0;
}
