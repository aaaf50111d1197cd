// Genotype lines, as the driver reads them (read_line) and parses them (createX0), in both
// modes. Input: byte 0 chooses dosage mode, the tissue layout and the covariate count; the
// rest is the genotype file after its tissue line. Every line is checked against a plain
// reading of it: the SNP columns, the name, chromosome and position, and that no other
// cell of the design matrix changed.
#include <cerrno>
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
constexpr Layout kLayouts[4] = {{1, {4, 0, 0}}, {2, {2, 2, 0}}, {2, {3, 2, 0}}, {3, {1, 2, 3}}};


using fuzz::leading;

struct Expected {
  bool valid = true;
  bool no_calls = false;
  bool bad_chromosome = false;
  std::string id;
  int chr = -1, pos = -1;
  std::vector<double> values;
};

// The chromosome names: 1-22 after an optional chr (any case), X, Y, M, MT (any case but
// mT), or a whole signed integer in the int range.
bool plain_chromosome(const std::string& t, int& code) {
  std::string name = t;
  const bool prefixed = t.size() > 3 && (t[0] | 0x20) == 'c' && (t[1] | 0x20) == 'h' &&
                        (t[2] | 0x20) == 'r';
  if (prefixed) name = t.substr(3);
  if (name == "X" || name == "x") return code = 23, true;
  if (name == "Y" || name == "y") return code = 24, true;
  if (name == "M" || name == "m" || name == "MT" || name == "Mt" || name == "mt")
    return code = 25, true;
  if (prefixed) {
    for (int k = 1; k <= 22; ++k)
      if (name == std::to_string(k)) return code = k, true;
    return false;
  }
  size_t digits = name.size() > 0 && (name[0] == '+' || name[0] == '-') ? 1 : 0;
  if (digits == name.size()) return false;
  for (size_t i = digits; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  errno = 0;
  const long long v = std::strtoll(name.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  code = static_cast<int>(v);
  return true;
}

Expected expect_line(const std::string& line, int N, bool dosage) {
  Expected e;
  std::vector<std::string> tokens = fuzz::split(line);
  if (tokens.size() < 2) {
    e.valid = false;
    return e;
  }
  e.id = tokens[0].substr(0, 99);
  // Refused before the rest of the line is read: the caller names file and line.
  if (!plain_chromosome(tokens[1], e.chr)) {
    e.bad_chromosome = true;
    return e;
  }
  // Exactly N values, and a position in the int range.
  if (tokens.size() != 3 + static_cast<size_t>(N)) {
    e.valid = false;
    return e;
  }
  errno = 0;
  const long long position = std::strtoll(tokens[2].c_str(), nullptr, 10);
  if (errno == ERANGE || position < INT_MIN || position > INT_MAX) {
    e.valid = false;
    return e;
  }
  e.pos = static_cast<int>(position);
  double sum = 0;
  long long observed = 0;
  bool missing = false;
  for (int s = 0; s < N; ++s) {
    const std::string& t = tokens[3 + s];
    if (dosage) {
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      if (*end != '\0' || !std::isfinite(v)) {
        e.valid = false;
        return e;
      }
      e.values.push_back(v);
      continue;
    }
    if (t != "0" && t != "1" && t != "2" && t != "9") {
      e.valid = false;
      return e;
    }
    if (t == "9") {
      e.values.push_back(MISSING_MARKER);
      missing = true;
    } else {
      e.values.push_back(t[0] - '0');
      sum += t[0] - '0';
      ++observed;
    }
  }
  if (missing) {
    if (observed == 0) {
      e.no_calls = true;
      return e;
    }
    for (double& v : e.values)
      if (v == MISSING_MARKER) v = sum / static_cast<double>(observed);
  }
  return e;
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

struct Run {
  const fuzz::MemFile* file = nullptr;
  bool dosage = false;
  const Layout* layout = nullptr;
  int N = 0, S = 0;
  std::vector<double> templ, X;
  bool expect_fatal = false;
  bool checks_lines = true;
};

void run_lines(Run& r) {
  const int T = r.layout->T, N = r.N, S = r.S;
  FileHandle handle;
  fuzz::or_end(open_input_file(r.file->path.c_str(), handle));
  std::string line, copy, id;
  Status read;
  while (read_line(handle, line, read)) {
    Expected e = expect_line(line, N, r.dosage);
    r.expect_fatal = !e.valid;
    copyDesignMatrix(r.X.data(), r.templ.data(), N, S);
    int chr = -1, pos = -1;
    SnpLineIssue issue;
    int no_calls = createX0(line, N, T, r.layout->n, S, r.X.data(), id, kDelimiters, &chr, &pos,
                            r.dosage ? 1 : 0, &issue);
    // A format error ends the run with its message, as the driver has it.
    if (no_calls == SNP_LINE_ERROR) fuzz::or_end(error_status("%s", issue.message.c_str()));
    if (!r.checks_lines) continue;
    // Refused lines the caller names: the SNP columns are left as the template has them.
    const bool refused = no_calls == SNP_LINE_BAD_POSITION || no_calls == SNP_LINE_WRONG_COUNT ||
                         no_calls == SNP_LINE_BAD_DOSAGE;
    if (refused != (!e.valid && !e.bad_chromosome))
      fuzz::wrong(refused ? "a good genotype line was refused" : "a malformed line was accepted");
    if (refused) {
      for (size_t at = 0; at < r.X.size(); ++at)
        if (!same(r.X[at], r.templ[at])) fuzz::wrong("a refused line changed the matrix");
      continue;
    }
    if ((no_calls == SNP_LINE_BAD_CHROMOSOME) != e.bad_chromosome)
      fuzz::wrong("the chromosome result");
    if ((no_calls == SNP_LINE_NO_CALLS) != e.no_calls) fuzz::wrong("the no-call result");
    if (id != e.id) fuzz::wrong("identifier");
    if (!e.bad_chromosome && (chr != e.chr || pos != e.pos)) fuzz::wrong("chromosome, position");
    int offset = 0;
    for (int k = 0; k < T; ++k) {
      for (int row = 0; row < N; ++row) {
        const size_t at = static_cast<size_t>(S - T + k) * N + row;
        const bool own = row >= offset && row < offset + r.layout->n[k];
        const double expect = own && !e.no_calls && !e.bad_chromosome ? e.values[row] : r.templ[at];
        if (!same(r.X[at], expect)) fuzz::wrong("SNP column value");
      }
      offset += r.layout->n[k];
    }
    for (size_t at = 0; at < static_cast<size_t>(S - T) * N; ++at)
      if (!same(r.X[at], r.templ[at])) fuzz::wrong("a template cell changed");
  }
  close_file(handle);
  fuzz::or_end(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file = fuzz::make_mem_file("genotype");
  fuzz::quiet_stdout();
  if (size < 1) return 0;
  Run run;
  run.file = &file;
  run.dosage = data[0] & 1;
  run.layout = &kLayouts[(data[0] >> 1) & 3];
  const int C = (data[0] >> 3) & 3;
  const int T = run.layout->T;
  for (int k = 0; k < T; ++k) run.N += run.layout->n[k];
  run.S = (C + 2) * T;
  run.templ.assign(static_cast<size_t>(run.N) * run.S, 0.0);
  fuzz::or_end(createDesignMatrixExceptSNP(run.templ.data(), run.N, run.S, T, run.layout->n,
                                           kDelimiters, nullptr));
  // Stand-in covariate values, so that a stray write into them shows.
  for (size_t at = static_cast<size_t>(T) * run.N; at < static_cast<size_t>(run.S - T) * run.N;
       ++at)
    run.templ[at] = 0.25 + static_cast<double>(at);
  run.X.resize(run.templ.size());
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bits 5-7 all set: a first line longer than the line reader's chunk, so that lines are
  // read in pieces (the leading delimiters do not change what the line holds). Rare, as
  // such files are slow to write.
  if ((data[0] >> 5) == 7) text.insert(0, 70000, ' ');
  // A NUL byte makes the line reader refuse the file or keep a shortened last line, and
  // the gzip magic makes it decompress; the plain reading models neither, so there only
  // survival is checked.
  run.checks_lines = text.find('\0') == std::string::npos &&
                    !(text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b');
  fuzz::fill_mem_file(file, text.data(), text.size());

  const int status = fuzz::run_guarded([&run] { run_lines(run); });
  if (status != -1 && run.checks_lines && !run.expect_fatal)
    fuzz::wrong("a well-formed genotype line was refused");
  return 0;
}
