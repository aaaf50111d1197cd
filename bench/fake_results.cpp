// Writes result files in CorvaneMM's line formats without running CorvaneMM, for timing
// corvane-report on genome-wide sizes (10^8 lines). Seeded; line L of a file depends only
// on the seed and L, so parts written with --part i/k and concatenated (several gzip
// members, as in a merged run) equal one file written whole.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns command-line options into gzip-compressed text, one simulated SNP-gene pair per line. main
// cuts the line numbers into a slice, then derives each line's label and values by calling uniform
// with the line number and a stream number, and appends the text to one Out buffer per result
// file. Buffers reach zlib through flush when the tbt buffer grows large, and through close at the
// end. An Out has to be opened before its first flush, and three of the four are opened only with
// --mm.
struct Options {
  std::string out;
  long long lines = 1000000;
  int tissues = 1;
  bool mm = false;
  unsigned long long seed = 1;
  int part = 0, parts = 1;
};

// splitmix64 of (seed, line, stream): independent draws without a sequential state.
double uniform(unsigned long long seed, long long line, int stream) {
  // Each input is multiplied by its own odd constant in wrapping 64-bit arithmetic, and the
  // xor-shift and multiply steps below spread the sum over all bits.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(line) * 0xBF58476D1CE4E5B9ull +
                    static_cast<std::uint64_t>(stream) * 0x94D049BB133111EBull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // Keeps the top 53 bits, as many as a double holds, and divides by 2^53. The added half makes
  // the smallest result 2^-54 instead of 0, so taking its logarithm stays finite.
  return (static_cast<double>(z >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fake_results: %s\n", msg.c_str());
  std::exit(1);
}

struct Out {
  gzFile f = nullptr;
  std::string path;
  std::string buf;
  void open(const std::string& p) {
    path = p;
    // Level 1 is zlib's fastest compression.
    f = gzopen(p.c_str(), "wb1");
    if (!f) die("cannot open " + p + " for writing");
  }
  void flush() {
    // gzwrite returns 0 on error but also for a zero length, so an empty buffer must be skipped or
    // it would be reported as a failed write.
    if (!buf.empty() && gzwrite(f, buf.data(), static_cast<unsigned>(buf.size())) == 0)
      die("cannot write to " + path);
    buf.clear();
  }
  void close() {
    flush();
    // gzclose writes out what zlib still holds, so a full disk may show up only here.
    if (gzclose(f) != Z_OK) die("cannot write to " + path);
  }
};

void add(std::string& s, double v) {
  char tmp[32];
  int n = std::snprintf(tmp, sizeof tmp, " %.7g", v);
  s.append(tmp, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--out") o.out = value();
    else if (a == "--lines") o.lines = std::atoll(value().c_str());
    else if (a == "--tissues") o.tissues = std::atoi(value().c_str());
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--mm") o.mm = true;
    else if (a == "--part") {
      std::string v = value();
      // The range check gives every accepted slice a valid start and end; 0/1, the default, is the
      // whole file.
      if (std::sscanf(v.c_str(), "%d/%d", &o.part, &o.parts) != 2 || o.parts < 1 || o.part < 0 ||
          o.part >= o.parts)
        die("--part needs i/k with 0 <= i < k");
    } else if (a == "--help") {
      std::printf(
          "Usage: fake_results --out PREFIX [--lines N] [--tissues T] [--mm] [--seed S] "
          "[--part i/k]\n"
          "Writes PREFIX.tbt.ps.txt.gz (and with --mm PREFIX.mm.beta.std.txt.gz,\n"
          "PREFIX.mm.corr.txt.gz, PREFIX.mm.sigmag.txt.gz) with N lines for T tissues:\n"
          "labels chr:pos:A:G:ENSG..., uniform p-values with 0.5%% of the pairs carrying an\n"
          "effect. --part i/k writes only the i-th of k equal slices of the lines.\n");
      return 0;
    } else die("unknown option " + a);
  }
  if (o.out.empty()) die("--out is required");
  if (o.lines < 0 || o.tissues < 1) die("--lines must be >= 0 and --tissues >= 1");
  const int T = o.tissues;
  // One slice's end is the next one's start, so slices neither overlap nor leave gaps: 10 lines in
  // 3 parts give 0-3, 3-6 and 6-10. The product comes before the division and must fit in a long
  // long.
  long long first = o.lines * o.part / o.parts, last = o.lines * (o.part + 1) / o.parts;

  Out tbt, beta, corr, sigmag;
  tbt.open(o.out + ".tbt.ps.txt.gz");
  if (o.mm) {
    beta.open(o.out + ".mm.beta.std.txt.gz");
    corr.open(o.out + ".mm.corr.txt.gz");
    sigmag.open(o.out + ".mm.sigmag.txt.gz");
  }
  char label[96];
  for (long long L = first; L < last; ++L) {
    // 20 genes per SNP, SNPs 1 kb apart over 22 chromosomes.
    long long snp = L / 20;
    // For L = 4450, snp is 222, so the chromosome is 3, the position 20000 and the gene number 4 *
    // 20 + 10 = 90.
    int chr = static_cast<int>(snp % 22) + 1;
    long long pos = 10000 + (snp / 22) * 1000;
    int n = std::snprintf(label, sizeof label, "%d:%lld:A:G:ENSG%011lld", chr, pos,
                          (snp / 50) * 20 + L % 20);
    // Drawn once per line, so all tissues of a pair share the effect or its absence.
    bool signal = uniform(o.seed, L, 0) < 0.005;
    tbt.buf.append(label, static_cast<size_t>(n));
    if (o.mm) beta.buf.append(label, static_cast<size_t>(n));
    for (int k = 0; k < T; ++k) {
      // Streams 1+k, 100+k, 200+k and 300+k belong to tissue k, and 400 and 500 to the line; they
      // stay distinct for T below 100.
      double u = uniform(o.seed, L, 1 + k);
      // The eighth power pushes p-values towards 0: u = 0.5 becomes about 0.0039.
      double p = signal ? std::pow(u, 8.0) : u;
      add(tbt.buf, p);
      if (o.mm) {
        double se = 0.1 + 0.2 * uniform(o.seed, L, 100 + k);
        // Box-Muller: two uniform draws give one standard normal value, shifted by 4 for pairs
        // with an effect.
        double z = (signal ? 4.0 : 0.0) + std::sqrt(-2 * std::log(uniform(o.seed, L, 200 + k))) *
                                              std::cos(6.283185307179586 * uniform(o.seed, L, 300 + k));
        // Storing z * se makes beta divided by its standard error give back z.
        add(beta.buf, z * se);
        add(beta.buf, se);
      }
    }
    tbt.buf.push_back('\n');
    if (o.mm) {
      beta.buf.push_back('\n');
      // One r for all off-diagonal entries keeps the matrix symmetric and, with r between 0 and 1,
      // positive definite.
      double r = 0.2 + 0.1 * uniform(o.seed, L, 400);
      for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) {
          if (i || j) corr.buf.push_back(' ');
          char tmp[32];
          int m = std::snprintf(tmp, sizeof tmp, "%.7g", i == j ? 1.0 : r);
          corr.buf.append(tmp, static_cast<size_t>(m));
        }
      corr.buf.push_back('\n');
      char tmp[32];
      int m = std::snprintf(tmp, sizeof tmp, "%.7g\n", uniform(o.seed, L, 500));
      sigmag.buf.append(tmp, static_cast<size_t>(m));
    }
    // The tbt buffer decides for all files. A corr line has T * T numbers against T here, so that
    // buffer can grow well past 1 MiB before it is written.
    if (tbt.buf.size() > (1 << 20)) {
      tbt.flush();
      if (o.mm) {
        beta.flush();
        corr.flush();
        sigmag.flush();
      }
    }
  }
  tbt.close();
  if (o.mm) {
    beta.close();
    corr.close();
    sigmag.close();
  }
  return 0;
}
