// corvane-meta's reader of a run's result files: the effect, correlation and
// variance-share files read in step and their lines parsed (src/meta/meta_files.cpp), as
// corvane-meta's main loop uses them. Input: byte 0 chooses the mode (bit 0: a
// correlation file; bit 1: a variance-share file; bit 2: the effect file gzip; bit 3: the
// correlation file gzip; bit 4: the first gzip stream cut at byte 1 / 256 of its length),
// the rest is the files' text, separated by 0xff bytes.
// What the reader returns, or the line it refuses, is checked against a plain reading.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "meta_files.h"

namespace {

std::string gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool number(const std::string& token, double& value) {
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The plain reading: the parsed lines, or the file and line of the first fault.
struct Reading {
  bool ok = true;
  int file = 0;  // 0 effect, 1 correlation, 2 variance share
  long long line = 0;
  int T = 0;
  std::vector<std::string> labels;
  std::vector<double> values;  // per line: beta, sigma pairs, then R, then the share
};

Reading plain(const std::string& beta, const std::string* corr, const std::string* sigmag) {
  Reading r;
  const auto b = lines_of(beta);
  const auto c = corr ? lines_of(*corr) : std::vector<std::string>{};
  const auto s = sigmag ? lines_of(*sigmag) : std::vector<std::string>{};
  const bool use_c = !c.empty(), use_s = !s.empty();
  auto fault = [&r](int file, long long line) {
    r.ok = false;
    r.file = file;
    r.line = line;
    return r;
  };
  const size_t n = std::max({b.size(), use_c ? c.size() : size_t{0}, use_s ? s.size() : size_t{0}});
  for (size_t i = 0; i < n; ++i) {
    const long long line = static_cast<long long>(i) + 1;
    if (i >= b.size()) return fault(use_c && i < c.size() ? 1 : 2, line);
    if (use_c && i >= c.size()) return fault(1, line);
    if (use_s && i >= s.size()) return fault(2, line);
    const auto tokens = fuzz::split(b[i]);
    if (i == 0) {
      if (tokens.size() < 3 || tokens.size() % 2 == 0) return fault(0, line);
      r.T = static_cast<int>(tokens.size() - 1) / 2;
    }
    if (tokens.size() != static_cast<size_t>(2 * r.T + 1)) return fault(0, line);
    const std::string& label = tokens[0];
    const size_t colon = label.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == label.size()) return fault(0, line);
    r.labels.push_back(label);
    for (size_t t = 1; t < tokens.size(); ++t) {
      double v;
      if (!number(tokens[t], v)) return fault(0, line);
      r.values.push_back(v);
    }
    if (use_c) {
      const auto ct = fuzz::split(c[i]);
      if (ct.size() != static_cast<size_t>(r.T) * r.T) return fault(1, line);
      for (const auto& token : ct) {
        double v;
        if (!number(token, v)) return fault(1, line);
        r.values.push_back(v);
      }
    }
    if (use_s) {
      const auto st = fuzz::split(s[i]);
      double v;
      if (st.size() != 1 || !number(st[0], v)) return fault(2, line);
      r.values.push_back(v);
    }
  }
  return r;
}

struct Run {
  meta::InputPaths paths;
  bool finished = false;
  std::string error;
  int T = 0;
  std::vector<std::string> labels;
  std::vector<double> values;
};

// corvane-meta's reading: the first line fixes T, then every line is read and parsed.
void read_all(Run& run) {
  meta::InputFiles in;
  std::string beta, corr, sigmag, why;
  if (!meta::open_inputs(run.paths, in, run.error)) return;
  std::vector<double> b, s, R;
  for (long long line = 1;; ++line) {
    const int got = meta::read_lines(in, beta, corr, sigmag, run.error);
    if (got < 0) break;
    if (got == 0) {
      run.finished = true;
      break;
    }
    if (line == 1) {
      run.T = meta::effect_tissues(beta, why);
      if (run.T == 0) {
        run.error = in.beta_path + ": line 1: " + why;
        break;
      }
      if (run.T > 64) break;  // T x T correlations per line: enough is checked below that
    }
    const int T = run.T;
    b.resize(T);
    s.resize(T);
    R.resize(static_cast<size_t>(T) * T);
    std::string_view snp, gene;
    auto fail = [&](const std::string& path) { run.error = path + ": line " + std::to_string(line) + ": " + why; };
    if (!meta::parse_effect_line(beta, T, snp, gene, b.data(), s.data(), why)) {
      fail(in.beta_path);
      break;
    }
    run.labels.push_back(std::string(snp) + ":" + std::string(gene));
    for (int t = 0; t < T; ++t) {
      run.values.push_back(b[t]);
      run.values.push_back(s[t]);
    }
    if (in.corr_used) {
      if (!meta::parse_corr_line(corr, T, R.data(), why)) {
        fail(in.corr_path);
        break;
      }
      run.values.insert(run.values.end(), R.begin(), R.end());
    }
    if (in.sigmag_used) {
      double v = 0.0;
      if (!meta::parse_sigmag_line(sigmag, v, why)) {
        fail(in.sigmag_path);
        break;
      }
      run.values.push_back(v);
    }
  }
  meta::close_inputs(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile files[3] = {fuzz::make_mem_file("beta"), fuzz::make_mem_file("corr"),
                                   fuzz::make_mem_file("sigmag")};
  fuzz::quiet_stdout();
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const bool has_corr = mode & 1, has_sigmag = mode & 2;
  const bool gz[3] = {(mode & 4) != 0, (mode & 8) != 0, false};
  const bool cut = (mode & 16) != 0 && (gz[0] || gz[1]);
  std::string text[3];
  int part = 0;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0xff && part < 2) {
      ++part;
      continue;
    }
    text[part] += static_cast<char>(data[i]);
  }
  // Text with a NUL byte, or plain text that starts like gzip, has no plain reading.
  for (int f = 0; f < 3; ++f) {
    if (text[f].find('\0') != std::string::npos) return 0;
    if (!gz[f] && text[f].size() >= 2 && static_cast<uint8_t>(text[f][0]) == 0x1f &&
        static_cast<uint8_t>(text[f][1]) == 0x8b)
      return 0;
  }
  const int cut_file = gz[0] ? 0 : 1;
  bool really_cut = false;
  for (int f = 0; f < 3; ++f) {
    std::string content = gz[f] ? gzip(text[f]) : text[f];
    if (cut && f == cut_file) {
      const size_t keep = content.size() * data[1] / 256;
      if (keep < 2) return 0;  // no longer gzip: neither the text nor a cut stream of it
      really_cut = keep < content.size() && (f == 0 || has_corr);
      content.resize(keep);
    }
    fuzz::fill_mem_file(files[f], content.data(), content.size());
  }

  Run run;
  run.paths.beta = files[0].path;
  run.paths.corr = has_corr ? files[1].path : "/nonexistent/meta-fuzz-corr";
  run.paths.sigmag = has_sigmag ? files[2].path : "/nonexistent/meta-fuzz-sigmag";
  const int status = fuzz::run_guarded([&run] { read_all(run); });
  if (status != -1) fuzz::wrong("the reader ended the process");
  if (run.T > 64) return 0;

  if (really_cut) {
    // A cut gzip stream is never read as if it were whole.
    if (run.finished) fuzz::wrong("a cut gzip stream was read without an error");
    return 0;
  }
  const Reading want = plain(text[0], has_corr ? &text[1] : nullptr, has_sigmag ? &text[2] : nullptr);
  if (want.ok) {
    if (!run.finished) fuzz::wrong(("the reader refused good files: " + run.error).c_str());
    if (run.T != want.T && !want.labels.empty()) fuzz::wrong("number of tissues");
    if (run.labels != want.labels) fuzz::wrong("labels");
    if (run.values.size() != want.values.size()) fuzz::wrong("number of values");
    for (size_t i = 0; i < want.values.size(); ++i)
      if (!same_double(run.values[i], want.values[i])) fuzz::wrong("value");
    return 0;
  }
  if (run.finished) fuzz::wrong("the reader accepted bad files");
  const std::string& path = want.file == 0 ? run.paths.beta : want.file == 1 ? run.paths.corr : run.paths.sigmag;
  if (run.error.compare(0, path.size() + 2, path + ": ") != 0)
    fuzz::wrong(("the message names another file: " + run.error).c_str());
  // A fault of a line names the line; a difference in line counts names the shorter count.
  const std::string at = ": line " + std::to_string(want.line) + ": ";
  const std::string count = ": " + std::to_string(want.line - 1) + " lines, but";
  const std::string more = "more lines than the " + std::to_string(want.line - 1) + " of";
  if (run.error.find(at) == std::string::npos && run.error.find(count) == std::string::npos &&
      run.error.find(more) == std::string::npos)
    fuzz::wrong(("the message names another line: " + run.error).c_str());
  return 0;
}
