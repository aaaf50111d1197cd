// corvane-simulate: writes a seeded multi-tissue eQTL data set in CorvaneMM's input formats.
//
// Everything random comes from one xoshiro256** stream seeded through splitmix64, drawn in
// a fixed order, so a seed gives the same files with any compiler and standard library
// (std::*_distribution is implementation-defined and therefore not used).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------- random numbers

struct Rng {
  // The zero words are only placeholders: from an all-zero state next_u64 returns 0 forever, so
  // seed_rng has to run before the first draw.
  std::uint64_t s[4] = {0, 0, 0, 0};
  // normal01 produces values in pairs and parks the second one here, so the generator's state is
  // these two fields as well as the four words.
  bool has_spare = false;
  double spare = 0.0;
};

// The counter x is advanced through the reference, so repeated calls on the same variable give
// successive, different words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed is taken by value, so the caller's number is not advanced. Dropping the spare matters
// when a generator is reseeded: otherwise its first normal would still come from the old stream.
void seed_rng(Rng& r, std::uint64_t seed) {
  for (auto& w : r.s) w = splitmix64(seed);
  r.has_spare = false;
}

// Valid for k from 1 to 63; with k = 0 the right shift would be by 64 bits, which is undefined.
// The callers here use 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t next_u64(Rng& r) {
  // The output is taken from the state before it is updated, and t must save the shifted s[1]
  // before the xor steps below overwrite that word. The order of those steps is part of the
  // generator.
  const std::uint64_t result = rotl(r.s[1] * 5, 7) * 9;
  const std::uint64_t t = r.s[1] << 17;
  r.s[2] ^= r.s[0];
  r.s[3] ^= r.s[1];
  r.s[1] ^= r.s[2];
  r.s[0] ^= r.s[3];
  r.s[2] ^= t;
  r.s[3] = rotl(r.s[3], 45);
  return result;
}

// Uniform on [0, 1) with 53 random bits.
double uniform01(Rng& r) { return static_cast<double>(next_u64(r) >> 11) * 0x1.0p-53; }

// Uniform integer in [0, n), without modulo bias.
std::uint64_t uniform_below(Rng& r, std::uint64_t n) {
  // This is 2^64 mod n in unsigned arithmetic. Rejecting x below it leaves a range whose size is a
  // multiple of n: for n = 3 it is 1, so only x = 0 is redrawn. For a power of two it is 0 and
  // nothing is rejected. n must be at least 1, since n = 0 would divide by zero.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t x = next_u64(r);
    if (x >= threshold) return x % n;
  }
}

// Marsaglia's polar form of Box-Muller: needs only sqrt (exact in IEEE) and log.
double normal01(Rng& r) {
  // A stored spare is returned without touching the stream, so whether a call consumes random
  // words depends on how many normals were drawn before it.
  if (r.has_spare) {
    r.has_spare = false;
    return r.spare;
  }
  double u, v, s;
  // Points are redrawn until they fall inside the unit circle, which succeeds with probability
  // pi/4. s == 0 is excluded because the next step takes log(s) and divides by s. u and v are
  // drawn in separate statements, so their order in the stream is fixed.
  do {
    u = 2.0 * uniform01(r) - 1.0;
    v = 2.0 * uniform01(r) - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  r.spare = v * f;
  r.has_spare = true;
  return u * f;
}

// ---------------------------------------------------------------- options

enum class KinshipKind { sharing, grm, dense, indefinite };

// Holds both the raw settings and the resolved ones. The values 0, -1 and an empty list mean "not
// given"; parse_options replaces them before it returns true, and run relies on that, for example
// when it sizes vectors by eqtls.
struct Options {
  std::string out;
  std::uint64_t seed = 1;
  int tissues = 0;                 // 0: from --samples, else 3
  std::vector<int> samples;        // one value for all tissues, or one per tissue
  int individuals = 0;             // 0: derived from the largest tissue
  int genes = 20;
  int snps = 50;
  int covariates = 2;
  double missing_rate = 0.0;
  bool dosage = false;
  int chromosomes = 2;
  long chromosome_length = 10000000;
  int eqtls = -1;                  // -1: min(5, genes, snps)
  double eqtl_effect = 0.8;
  double individual_sd = 0.7;
  double noise_sd = 1.0;
  double maf_floor = 0.05;
  KinshipKind kinship = KinshipKind::sharing;
  long cis_report = 1000000;
  double replicates = 0.0;         // share of a tissue's samples that repeat an individual
  bool disjoint = false;           // every individual in one tissue only
};

// The defaults quoted here are plain text, repeated from the initialisers in Options and the
// fallbacks at the end of parse_options, so a change there has to be made here too.
const char* const kHelp =
    "Usage: corvane-simulate --out PREFIX [options]\n"
    "Writes a seeded multi-tissue data set for CorvaneMM:\n"
    "  PREFIX.geno.txt     tissue line \"T n_1 ... n_T\", then per SNP: id chr pos and N calls\n"
    "                      0/1/2 (9 = missing), or dosages in [0,2] with --dosage\n"
    "  PREFIX.expr.txt     per gene: id chr pos and N expression values\n"
    "  PREFIX.kinship.txt  N x N sharing matrix of the samples\n"
    "  PREFIX.cov.txt      tissue line, then one line of N values per covariate (if any)\n"
    "  PREFIX.truth.txt    the planted cis-eQTL pairs and their per-tissue effects\n"
    "Samples are ordered tissue by tissue; a tissue samples a random subset of the pool of\n"
    "individuals, so tissues partly share individuals, and the samples of one individual\n"
    "carry the same genotypes. Expression = tissue mean + covariate effects + individual\n"
    "random effect + planted SNP effects + noise.\n"
    "Options:\n"
    "  --out PREFIX            output prefix (required)\n"
    "  --seed N                random seed (default 1)\n"
    "  --tissues T             number of tissues (default: length of --samples, else 3)\n"
    "  --samples n1,n2,...     samples per tissue, or one number for all (default 40)\n"
    "  --individuals M         size of the pool of individuals (default: 1.25 x largest tissue)\n"
    "  --genes G               number of genes (default 20)\n"
    "  --snps S                number of SNPs (default 50)\n"
    "  --covariates C          number of covariates (default 2); the first is a property of\n"
    "                          the individual, the others of the sample\n"
    "  --missing-rate R        share of missing calls, per individual and SNP (default 0)\n"
    "  --dosage                write dosages instead of calls (no missing values)\n"
    "  --chromosomes K         SNPs and genes are spread over chromosomes 1..K (default 2)\n"
    "  --chromosome-length L   positions are drawn from 1..L (default 10000000)\n"
    "  --eqtls E               number of planted cis-eQTL pairs (default min(5, genes, SNPs))\n"
    "  --eqtl-effect B         effect per allele of a planted eQTL (default 0.8)\n"
    "  --individual-sd X       sd of the individual random effect (default 0.7)\n"
    "  --noise-sd X            sd of the residual noise (default 1)\n"
    "  --maf-floor F           minor allele frequencies are drawn from [F, 0.5] (default 0.05)\n"
    "  --kinship KIND          sharing: 1 for samples of one individual, else 0 (default);\n"
    "                          grm: individuals come in sibships, full siblings get 0.5;\n"
    "                          dense: the relationship matrix of the individuals from a\n"
    "                          panel of 2 x individuals markers (positive definite);\n"
    "                          indefinite: sharing, but the first two individuals sampled\n"
    "                          share 1.5 (an eigenvalue of -0.5)\n"
    "  --replicates F          share of each tissue's samples that repeat an individual\n"
    "                          already sampled in the tissue (default 0)\n"
    "  --disjoint              every individual in one tissue only (--individuals is then\n"
    "                          the number of samples)\n"
    "  --cis-report W          cis window whose pair count is reported (default 1000000)\n"
    "  --help                  print this text\n"
    "A SNP whose observed calls are constant within some tissue is drawn again, so that\n"
    "every tissue has genotype variation.\n";

// The whole text must be consumed, so "12x" is refused although stol would read 12 from it. Empty
// text and values too large for long make stol throw; both end as used = 0 and get the "not an
// integer" message. The bounds lo and hi are inclusive.
long parse_long(std::string_view name, const std::string& text, long lo, long hi) {
  std::size_t used = 0;
  long v = 0;
  try {
    v = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw std::runtime_error(std::string(name) + ": not an integer: '" + text + "'");
  if (v < lo || v > hi)
    throw std::runtime_error(std::string(name) + ": " + text + " is outside " + std::to_string(lo) +
                             ".." + std::to_string(hi));
  return v;
}

double parse_double(std::string_view name, const std::string& text, double lo, double hi) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stod accepts "inf" and "nan", so finiteness is tested here. A NaN would otherwise slip through
  // the range test below, because both of its comparisons would be false.
  if (used == 0 || used != text.size() || !std::isfinite(v))
    throw std::runtime_error(std::string(name) + ": not a number: '" + text + "'");
  if (v < lo || v > hi)
    throw std::runtime_error(std::string(name) + ": " + text + " is out of range");
  return v;
}

// Upper bound for the counts that are cast from long to int after parsing; it fits an int.
constexpr long kMaxCount = 100000000;

// Returns false when --help was asked for.
bool parse_options(int argc, char** argv, Options& o) {
  // Records whether --tissues appeared, so that the length of --samples sets the number of tissues
  // only when the user did not.
  bool tissues_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument '" + arg + "'");
    std::string name = arg.substr(2), value;
    bool has_value = false;
    // Only the first equals sign splits, so "--out=a=b" gives the name "out" and the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help ends parsing at once: later arguments are not looked at, but an error in an earlier one
    // has already been thrown.
    if (name == "help") return false;
    if (name == "dosage" || name == "disjoint") {
      if (has_value) throw std::runtime_error("--" + name + " takes no value");
      (name == "dosage" ? o.dosage : o.disjoint) = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like, which is what lets
    // "--eqtl-effect -0.5" work. The extra increment of i keeps it from being parsed as an option.
    if (!has_value) {
      if (i + 1 >= argc) throw std::runtime_error("--" + name + " needs a value");
      value = argv[++i];
    }
    const std::string opt = "--" + name;
    if (name == "out") {
      if (value.empty()) throw std::runtime_error("--out: empty prefix");
      o.out = value;
    } else if (name == "seed") {
      std::size_t used = 0;
      unsigned long long v = 0;
      try {
        v = std::stoull(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoull accepts a leading minus and wraps the number round modulo 2^64, so "-1" is turned
      // away by looking at the first character. The test for used == 0 comes first and already
      // covers empty text.
      if (used == 0 || used != value.size() || value[0] == '-')
        throw std::runtime_error("--seed: not an unsigned integer: '" + value + "'");
      o.seed = v;
    } else if (name == "tissues") {
      o.tissues = static_cast<int>(parse_long(opt, value, 1, 10000));
      tissues_given = true;
    } else if (name == "samples") {
      // A repeated --samples replaces the earlier list instead of extending it.
      o.samples.clear();
      std::size_t start = 0;
      // Cuts the value at its commas. For "30,40" the first piece is substr(0, 2), start becomes
      // 3, and the last piece runs to the end. An empty piece, as in "30,", reaches parse_long as
      // empty text and is refused.
      for (;;) {
        const auto comma = value.find(',', start);
        o.samples.push_back(static_cast<int>(
            parse_long(opt, value.substr(start, comma == std::string::npos ? comma : comma - start),
                       1, 1000000)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "individuals") {
      o.individuals = static_cast<int>(parse_long(opt, value, 1, 10000000));
    } else if (name == "genes") {
      o.genes = static_cast<int>(parse_long(opt, value, 1, kMaxCount));
    } else if (name == "snps") {
      o.snps = static_cast<int>(parse_long(opt, value, 1, kMaxCount));
    } else if (name == "covariates") {
      o.covariates = static_cast<int>(parse_long(opt, value, 0, 10000));
    } else if (name == "missing-rate") {
      o.missing_rate = parse_double(opt, value, 0.0, 0.9);
    } else if (name == "chromosomes") {
      o.chromosomes = static_cast<int>(parse_long(opt, value, 1, 10000));
    } else if (name == "chromosome-length") {
      o.chromosome_length = parse_long(opt, value, 1, 2000000000);
    } else if (name == "eqtls") {
      o.eqtls = static_cast<int>(parse_long(opt, value, 0, kMaxCount));
    } else if (name == "eqtl-effect") {
      o.eqtl_effect = parse_double(opt, value, -1e6, 1e6);
    } else if (name == "individual-sd") {
      o.individual_sd = parse_double(opt, value, 0.0, 1e6);
    } else if (name == "noise-sd") {
      o.noise_sd = parse_double(opt, value, 0.0, 1e6);
    } else if (name == "maf-floor") {
      o.maf_floor = parse_double(opt, value, 0.0, 0.5);
    } else if (name == "kinship") {
      if (value == "sharing") o.kinship = KinshipKind::sharing;
      else if (value == "grm") o.kinship = KinshipKind::grm;
      else if (value == "dense") o.kinship = KinshipKind::dense;
      else if (value == "indefinite") o.kinship = KinshipKind::indefinite;
      else throw std::runtime_error("--kinship: expected sharing, grm, dense or indefinite, got '" +
                                    value + "'");
    } else if (name == "replicates") {
      o.replicates = parse_double(opt, value, 0.0, 0.9);
    } else if (name == "cis-report") {
      o.cis_report = parse_long(opt, value, 0, 2000000000);
    } else {
      throw std::runtime_error("unknown option --" + name + " (see --help)");
    }
  }

  // From here on the settings are completed in dependency order: tissues, then samples per tissue,
  // then the total and the largest tissue, then the pool of individuals, then the planted pairs.
  if (o.out.empty()) throw std::runtime_error("--out PREFIX is required (see --help)");
  // "--samples 30,40" alone gives 2 tissues, while "--samples 50" alone is read as one size for
  // all and gives 3 tissues of 50.
  if (!tissues_given) o.tissues = o.samples.size() > 1 ? static_cast<int>(o.samples.size()) : 3;
  if (o.samples.empty()) o.samples.assign(1, 40);
  if (o.samples.size() == 1) o.samples.assign(o.tissues, o.samples[0]);
  if (static_cast<int>(o.samples.size()) != o.tissues)
    throw std::runtime_error("--samples lists " + std::to_string(o.samples.size()) +
                             " tissues but --tissues is " + std::to_string(o.tissues));
  long total = 0;
  for (int n : o.samples) total += n;
  // Bounds N, which is later held in an int and squared in the size of the kinship file.
  if (total > 200000) throw std::runtime_error("too many samples in total");
  const int largest = *std::max_element(o.samples.begin(), o.samples.end());
  if (o.disjoint) {
    if (o.individuals != 0 && o.individuals != total)
      throw std::runtime_error("--disjoint: --individuals must be the number of samples (" +
                               std::to_string(total) + ")");
    if (o.replicates > 0.0) throw std::runtime_error("--disjoint takes no --replicates");
    // One individual per sample: draw_individuals uses this equality when it numbers the samples
    // of a disjoint data set straight from the pool.
    o.individuals = static_cast<int>(total);
  }
  // Adds a quarter of the largest tissue, rounded up: 40 gives 40 + 10 = 50, and 41 gives 41 + 11
  // = 52.
  if (o.individuals == 0) o.individuals = largest + (largest + 3) / 4;
  // A tissue draws its distinct individuals without replacement, so the pool must not be smaller
  // than the tissue.
  if (o.individuals < largest)
    throw std::runtime_error("--individuals " + std::to_string(o.individuals) +
                             " is smaller than the largest tissue (" + std::to_string(largest) + ")");
  if (o.eqtls < 0) o.eqtls = std::min({5, o.genes, o.snps});
  // Planted pairs use distinct genes and distinct SNPs. With more pairs than either, the selection
  // in run would ask for a random index below 0.
  if (o.eqtls > o.genes || o.eqtls > o.snps)
    throw std::runtime_error("--eqtls exceeds the number of genes or SNPs");
  if (o.dosage && o.missing_rate > 0.0)
    throw std::runtime_error("--missing-rate: dosage files have no missing values");
  return true;
}

// ---------------------------------------------------------------- output helpers

void append_num(std::string& line, double v) {
  char buf[32];
  if (v == 0.0) v = 0.0;  // no "-0"
  // Six significant digits in the shortest form take far fewer than 32 characters even with a sign
  // and an exponent, so the returned length is the length in the buffer.
  const int len = std::snprintf(buf, sizeof buf, "%.6g", v);
  line.append(buf, static_cast<std::size_t>(len));
}

void append_int(std::string& line, long v) { line += std::to_string(v); }

// The path is kept beside the stream so that close_out can name the file in its error message.
struct OutFile {
  std::string path;
  std::ofstream stream;
};

void open_out(OutFile& f, const std::string& path) {
  f.path = path;
  // Binary mode keeps line ends as a single newline on every platform, so that the files of a seed
  // do not differ in their bytes.
  f.stream.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!f.stream) throw std::runtime_error("cannot open " + path + " for writing");
}

void close_out(OutFile& f) {
  // Stream errors are sticky and close flushes what is still buffered, so this single check after
  // closing covers the writes made before it. A file that is not closed here would lose a late
  // error silently.
  f.stream.close();
  if (!f.stream) throw std::runtime_error("error while writing " + f.path);
}

// ---------------------------------------------------------------- the simulated world

struct Locus {
  int chr = 0;
  long pos = 0;
  int draw = 0;  // index in drawing order; breaks ties so that sorting is deterministic
};

// Filled once by draw_individuals and only read afterwards. The samples of tissue k are contiguous
// in sample_ind, after those of tissues 0 to k-1, which is why the loops over tissues carry a
// running sample index. Values that belong to a person are indexed by sample_ind[j], not by j.
struct World {
  int T = 0, N = 0, M = 0;
  std::vector<int> n;           // samples per tissue
  std::vector<int> sample_ind;  // individual of each sample, tissue by tissue
  std::vector<int> family;      // family of each individual (its own index without sibships)
  std::vector<int> family_start, family_size;  // by family
};

// Expects a fresh World, because the family lists and sample_ind are appended to and not cleared.
void draw_individuals(const Options& o, Rng& rng, World& w) {
  w.T = o.tissues;
  w.n = o.samples;
  w.M = o.individuals;
  w.family.assign(w.M, 0);
  for (int i = 0; i < w.M;) {
    int size = 1;
    // Only the grm kind draws family sizes, from 1 to 3. The other kinds use no random words here,
    // so they go on with the same stream.
    if (o.kinship == KinshipKind::grm) size = 1 + static_cast<int>(uniform_below(rng, 3));
    // The last family is cut to what is left of the pool: with 5 individuals, drawn sizes 3 and 3
    // become 3 and 2.
    size = std::min(size, w.M - i);
    const int f = static_cast<int>(w.family_start.size());
    w.family_start.push_back(i);
    w.family_size.push_back(size);
    for (int j = 0; j < size; ++j) w.family[i + j] = f;
    i += size;
  }
  if (o.disjoint) {
    // Tissue k takes the next n_k individuals of the pool.
    for (int i = 0; i < w.M; ++i) w.sample_ind.push_back(i);
    w.N = w.M;
    return;
  }
  // Each tissue samples its own subset of the pool; random subsets overlap partly. With
  // replicates, a share of the tissue's samples repeat individuals drawn for it.
  std::vector<int> pool(w.M);
  for (int k = 0; k < w.T; ++k) {
    // Capped at one less than the tissue size, so that at least one distinct individual remains to
    // be repeated. With 40 samples and a share of 0.25 this is 10 repeats and 30 distinct
    // individuals.
    const int repeats =
        o.replicates > 0.0 ? std::min(w.n[k] - 1, static_cast<int>(std::lround(o.replicates * w.n[k]))) : 0;
    const int distinct = w.n[k] - repeats;
    // The pool is reset for each tissue, since the previous one left it shuffled and, with
    // replicates, with duplicates in it.
    for (int i = 0; i < w.M; ++i) pool[i] = i;
    // Partial Fisher-Yates shuffle: after step j the first j + 1 entries are a random choice
    // without replacement, so the work stops at the number needed.
    for (int j = 0; j < distinct; ++j) {
      const int pick = j + static_cast<int>(uniform_below(rng, static_cast<std::uint64_t>(w.M - j)));
      std::swap(pool[j], pool[pick]);
    }
    // Repeats are picked from the slots below distinct and written to the slots above, so the
    // source entries stay unchanged while they are being drawn from.
    for (int j = distinct; j < w.n[k]; ++j)
      pool[j] = pool[uniform_below(rng, static_cast<std::uint64_t>(distinct))];
    // Sorting puts the samples of one individual next to each other within the tissue.
    std::sort(pool.begin(), pool.begin() + w.n[k]);
    w.sample_ind.insert(w.sample_ind.end(), pool.begin(), pool.begin() + w.n[k]);
  }
  w.N = static_cast<int>(w.sample_ind.size());
}

// Spreads count loci over the chromosomes as evenly as possible, positions uniform.
std::vector<Locus> draw_loci(const Options& o, Rng& rng, int count) {
  std::vector<Locus> loci(count);
  for (int i = 0; i < count; ++i) {
    // Integer division makes contiguous blocks: 5 loci on 2 chromosomes get 1, 1, 1, 2, 2. With
    // fewer loci than chromosomes some stay empty. The product is formed in long long because it
    // can exceed an int.
    loci[i].chr = 1 + static_cast<int>(static_cast<long long>(i) * o.chromosomes / count);
    loci[i].pos = 1 + static_cast<long>(uniform_below(rng, static_cast<std::uint64_t>(o.chromosome_length)));
    loci[i].draw = i;
  }
  return loci;
}

// "T n_1 ... n_T", the first line of the genotype and covariate files.
std::string tissue_line(const World& w) {
  std::string line;
  append_int(line, w.T);
  for (int k = 0; k < w.T; ++k) {
    line += ' ';
    append_int(line, w.n[k]);
  }
  line += '\n';
  return line;
}

bool locus_less(const Locus& a, const Locus& b) {
  if (a.chr != b.chr) return a.chr < b.chr;
  if (a.pos != b.pos) return a.pos < b.pos;
  return a.draw < b.draw;
}

// Filled in stages: run sets snp and effect, then gene once the genes are sorted, and write_geno
// stores the genotype. write_expression needs all four, so it has to come after write_geno.
struct Eqtl {
  int snp = 0;                  // index in file order
  int gene = 0;                 // index in file order
  std::vector<double> effect;   // per tissue, per allele
  // Kept apart from what is written to the genotype file: neither missing calls nor dosage noise
  // change the values that drive expression.
  std::vector<signed char> genotype;  // true genotype of each individual
};

// Draws one SNP's true genotypes (HWE founders; siblings inherit one allele from each
// parent) and the missing-call mask. Returns false if some tissue would have constant
// observed calls.
bool draw_snp(const Options& o, const World& w, Rng& rng, std::vector<signed char>& geno,
              std::vector<char>& missing, std::vector<char>& seen) {
  // A uniform draw of 0.5 with a floor of 0.05 gives 0.05 + 0.45 * 0.5 = 0.275.
  const double q = o.maf_floor + (0.5 - o.maf_floor) * uniform01(rng);
  for (std::size_t f = 0; f < w.family_start.size(); ++f) {
    const int start = w.family_start[f], size = w.family_size[f];
    if (size == 1) {
      // Two independent alleles. The compiler may evaluate the two draws in either order, but
      // their sum is the same.
      geno[start] = static_cast<signed char>((uniform01(rng) < q) + (uniform01(rng) < q));
      continue;
    }
    // The parents exist only here and are not members of the pool. Their four alleles are drawn
    // once per family, which makes the children's genotypes correlated.
    int parent[2][2];
    for (auto& p : parent)
      for (auto& allele : p) allele = uniform01(rng) < q;
    for (int c = 0; c < size; ++c)
      geno[start + c] = static_cast<signed char>(parent[0][uniform01(rng) < 0.5] +
                                                 parent[1][uniform01(rng) < 0.5]);
  }
  // Missingness is set per individual, so it hits all samples of that person. With a rate of 0 the
  // draw is skipped and no random words are used.
  for (int i = 0; i < w.M; ++i) missing[i] = o.missing_rate > 0.0 && uniform01(rng) < o.missing_rate;

  int off = 0;
  for (int k = 0; k < w.T; ++k) {
    // One flag for each of the genotypes 0, 1 and 2, cleared per tissue because every tissue must
    // vary by itself.
    seen.assign(3, 0);
    for (int j = 0; j < w.n[k]; ++j) {
      const int ind = w.sample_ind[off + j];
      if (!missing[ind]) seen[geno[ind]] = 1;
    }
    off += w.n[k];
    // Counts distinct observed genotypes. It also fails a tissue whose calls are all missing (0
    // flags), and a tissue with a single sample can never reach 2.
    if (seen[0] + seen[1] + seen[2] < 2) return false;
  }
  return true;
}

constexpr int kMaxRedraws = 1000;

// Draws and writes one SNP at a time, so memory does not grow with the number of lines. The two
// counters are added to, not reset, so the caller starts them at 0.
void write_geno(const Options& o, const World& w, Rng& rng, const std::vector<Locus>& snps,
                std::vector<Eqtl>& eqtls, long& missing_calls, int& constant_snps) {
  OutFile f;
  open_out(f, o.out + ".geno.txt");
  std::string line = tissue_line(w);
  f.stream << line;

  // Reverse lookup from SNP to planted pair, with -1 for none. One entry per SNP is enough because
  // the planted SNPs are distinct.
  std::vector<int> eqtl_of_snp(snps.size(), -1);
  for (std::size_t e = 0; e < eqtls.size(); ++e) eqtl_of_snp[eqtls[e].snp] = static_cast<int>(e);

  std::vector<signed char> geno(w.M);
  std::vector<char> missing(w.M), seen;
  std::vector<double> dosage(w.M);
  for (std::size_t s = 0; s < snps.size(); ++s) {
    bool varied = false;
    // A redraw starts from a new allele frequency, not only new genotypes. When the attempts run
    // out, the last draw is written anyway and the SNP is counted in constant_snps.
    for (int attempt = 0; attempt < kMaxRedraws && !varied; ++attempt)
      varied = draw_snp(o, w, rng, geno, missing, seen);
    if (!varied) ++constant_snps;
    // The noise is drawn per individual, so repeated samples of a person get the same dosage.
    // Clamping holds the value in range: genotype 2 with a normal draw of 1 gives 2.15 and is
    // written as 2.
    if (o.dosage)
      for (int i = 0; i < w.M; ++i)
        dosage[i] = std::clamp(geno[i] + 0.15 * normal01(rng), 0.0, 2.0);
    // Must follow the redraw loop, so that the stored genotypes are those of the accepted draw.
    if (eqtl_of_snp[s] >= 0) eqtls[eqtl_of_snp[s]].genotype = geno;

    // The number in the name is the index in file order plus 1; write_truth builds its names by
    // the same rule, and the two must stay in step.
    line = "rs" + std::to_string(s + 1) + ' ' + std::to_string(snps[s].chr) + ' ' +
           std::to_string(snps[s].pos);
    for (int j = 0; j < w.N; ++j) {
      const int ind = w.sample_ind[j];
      line += ' ';
      if (o.dosage) {
        append_num(line, dosage[ind]);
      } else if (missing[ind]) {
        line += '9';
        // Counts written calls, so an individual missing at this SNP with samples in three tissues
        // adds 3.
        ++missing_calls;
      } else {
        line += static_cast<char>('0' + geno[ind]);
      }
    }
    line += '\n';
    f.stream << line;
  }
  close_out(f);
}

// The relationship matrix of the individuals from a panel of 2 M markers (standardised
// allele counts, frequencies from [0.05, 0.5]): dense and positive definite. Drawn from a
// stream of its own, so that the data set's other draws are those of the other kinds.
std::vector<double> relationship_matrix(const Options& o, const World& w) {
  // Time grows with the cube of the number of individuals and memory with its square, as z holds 2
  // M * M values and K another M * M.
  Rng rng;
  seed_rng(rng, o.seed ^ 0x6b696e73686970ULL);
  const int M = w.M, p = 2 * M;
  std::vector<double> z(static_cast<std::size_t>(M) * p);
  for (int m = 0; m < p; ++m) {
    const double q = 0.05 + 0.45 * uniform01(rng);
    // Cannot be 0, since q stays between 0.05 and 0.5. The division below therefore gives each
    // allele count mean 0 and variance 1: with q = 0.5, a count of 2 becomes 1 / 0.7071 = 1.414.
    const double sd = std::sqrt(2.0 * q * (1.0 - q));
    for (int i = 0; i < M; ++i) {
      const int g = (uniform01(rng) < q) + (uniform01(rng) < q);
      z[static_cast<std::size_t>(m) * M + i] = (g - 2.0 * q) / sd;
    }
  }
  std::vector<double> K(static_cast<std::size_t>(M) * M, 0.0);
  // Adds one marker at a time, which reads z in storage order. Dividing by p makes K an average
  // over the markers, so its diagonal lies around 1. Only the lower triangle is summed here.
  for (int m = 0; m < p; ++m) {
    const double* zm = z.data() + static_cast<std::size_t>(m) * M;
    for (int a = 0; a < M; ++a) {
      const double za = zm[a] / p;
      double* row = K.data() + static_cast<std::size_t>(a) * M;
      for (int b = 0; b <= a; ++b) row[b] += za * zm[b];
    }
  }
  // Copies the lower triangle to the upper one, so the matrix is symmetric to the last bit.
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < a; ++b) K[static_cast<std::size_t>(b) * M + a] = K[static_cast<std::size_t>(a) * M + b];
  return K;
}

void write_kinship(const Options& o, const World& w) {
  OutFile f;
  open_out(f, o.out + ".kinship.txt");
  std::string line;
  std::vector<double> dense;
  if (o.kinship == KinshipKind::dense) dense = relationship_matrix(o, w);
  // Indefinite: the first two individuals sampled share 1.5.
  int first = -1, second = -1;
  // Repeated samples of the first individual are skipped: for samples 3, 3, 7 the pair is 3 and 7.
  // If only one individual was sampled, second stays -1, matches nothing, and no entry becomes
  // 1.5.
  if (o.kinship == KinshipKind::indefinite)
    for (int ind : w.sample_ind) {
      if (first < 0) first = ind;
      else if (ind != first) { second = ind; break; }
    }
  for (int a = 0; a < w.N; ++a) {
    line.clear();
    const int ia = w.sample_ind[a];
    for (int b = 0; b < w.N; ++b) {
      const int ib = w.sample_ind[b];
      if (b > 0) line += ' ';
      // The order of the tests decides the entry. A dense matrix answers for all pairs, including
      // the diagonal; otherwise identity comes before the 1.5 pair, and that before family. The
      // family test can succeed only for grm, as elsewhere a family is one individual. Samples of
      // one person get identical rows.
      if (!dense.empty()) append_num(line, dense[static_cast<std::size_t>(ia) * w.M + ib]);
      else if (ia == ib) line += '1';
      else if ((ia == first && ib == second) || (ia == second && ib == first)) line += "1.5";
      else if (w.family[ia] == w.family[ib]) line += "0.5";  // full siblings
      else line += '0';
    }
    line += '\n';
    f.stream << line;
  }
  close_out(f);
}

// Covariate 1 belongs to the individual (the same in all its samples), the others to the sample.
std::vector<std::vector<double>> draw_covariates(const Options& o, const World& w, Rng& rng) {
  std::vector<std::vector<double>> cov(o.covariates, std::vector<double>(w.N));
  for (int c = 0; c < o.covariates; ++c) {
    if (c == 0) {
      // Drawn for the whole pool, including individuals that no tissue sampled.
      std::vector<double> per_ind(w.M);
      for (auto& v : per_ind) v = normal01(rng);
      for (int j = 0; j < w.N; ++j) cov[c][j] = per_ind[w.sample_ind[j]];
    } else {
      for (auto& v : cov[c]) v = normal01(rng);
    }
  }
  return cov;
}

void write_covariates(const Options& o, const World& w, const std::vector<std::vector<double>>& cov) {
  OutFile f;
  open_out(f, o.out + ".cov.txt");
  std::string line = tissue_line(w);
  f.stream << line;
  for (const auto& values : cov) {
    line.clear();
    for (int j = 0; j < w.N; ++j) {
      if (j > 0) line += ' ';
      append_num(line, values[j]);
    }
    line += '\n';
    f.stream << line;
  }
  close_out(f);
}

void write_expression(const Options& o, const World& w, Rng& rng, const std::vector<Locus>& genes,
                      const std::vector<std::vector<double>>& cov, const std::vector<Eqtl>& eqtls) {
  OutFile f;
  open_out(f, o.out + ".expr.txt");
  // Same reverse lookup as for SNPs in write_geno, here by the gene's index in file order.
  std::vector<int> eqtl_of_gene(genes.size(), -1);
  for (std::size_t e = 0; e < eqtls.size(); ++e) eqtl_of_gene[eqtls[e].gene] = static_cast<int>(e);

  // cov_effect is a flattened table with one row per tissue, so a covariate acts with a different
  // strength in each tissue. These buffers are refilled for every gene.
  std::vector<double> mean(w.T), cov_effect(static_cast<std::size_t>(w.T) * o.covariates);
  std::vector<double> family_effect(w.family_start.size()), ind_effect(w.M);
  // Half of the variance comes from the family and half from the person, so the total keeps the sd
  // in individual_sd and siblings correlate at 0.5, the value that write_kinship gives them.
  const double half = std::sqrt(0.5);
  std::string line;
  for (std::size_t g = 0; g < genes.size(); ++g) {
    for (auto& v : mean) v = 5.0 + normal01(rng);
    for (auto& v : cov_effect) v = 0.5 * normal01(rng);
    // Without sibships every family is one individual and the two parts add up to one draw.
    for (auto& v : family_effect) v = normal01(rng);
    for (int i = 0; i < w.M; ++i)
      ind_effect[i] = o.individual_sd * (half * family_effect[w.family[i]] + half * normal01(rng));

    line = "gene" + std::to_string(g + 1) + ' ' + std::to_string(genes[g].chr) + ' ' +
           std::to_string(genes[g].pos);
    const Eqtl* eqtl = eqtl_of_gene[g] >= 0 ? &eqtls[eqtl_of_gene[g]] : nullptr;
    // Runs on across the tissues, while s restarts in each; cov and sample_ind are indexed by this
    // global sample number.
    int j = 0;
    for (int k = 0; k < w.T; ++k) {
      for (int s = 0; s < w.n[k]; ++s, ++j) {
        const int ind = w.sample_ind[j];
        double y = mean[k] + ind_effect[ind];
        for (int c = 0; c < o.covariates; ++c) y += cov_effect[static_cast<std::size_t>(k) * o.covariates + c] * cov[c][j];
        if (eqtl) y += eqtl->effect[k] * eqtl->genotype[ind];
        // The normal is drawn even when noise_sd is 0, so changing that option scales the noise
        // without shifting later draws.
        y += o.noise_sd * normal01(rng);
        line += ' ';
        append_num(line, y);
      }
    }
    line += '\n';
    f.stream << line;
  }
  close_out(f);
}

void write_truth(const Options& o, const World& w, const std::vector<Locus>& snps,
                 const std::vector<Locus>& genes, const std::vector<Eqtl>& eqtls) {
  OutFile f;
  open_out(f, o.out + ".truth.txt");
  std::string line = "snp gene chr snp_pos gene_pos";
  for (int k = 0; k < w.T; ++k) line += " effect_" + std::to_string(k + 1);
  line += '\n';
  f.stream << line;
  // Pointers are sorted so that the genotype vectors are not moved about. Planted genes are
  // distinct, so there are no ties and the order is unique.
  std::vector<const Eqtl*> by_gene;
  for (const auto& e : eqtls) by_gene.push_back(&e);
  std::sort(by_gene.begin(), by_gene.end(), [](const Eqtl* a, const Eqtl* b) { return a->gene < b->gene; });
  for (const Eqtl* e : by_gene) {
    // One chromosome column serves both, because run puts a planted gene on its SNP's chromosome.
    line = "rs" + std::to_string(e->snp + 1) + " gene" + std::to_string(e->gene + 1) + ' ' +
           std::to_string(snps[e->snp].chr) + ' ' + std::to_string(snps[e->snp].pos) + ' ' +
           std::to_string(genes[e->gene].pos);
    // An effect of 0 marks a tissue in which the pair is inactive.
    for (double v : e->effect) {
      line += ' ';
      append_num(line, v);
    }
    line += '\n';
    f.stream << line;
  }
  close_out(f);
}

// Pairs that a cis run with this half-width would test (same rule as the program: closed window,
// lower end raised to 0).
long count_cis_pairs(const std::vector<Locus>& snps, const std::vector<Locus>& genes, long window) {
  long count = 0;
  for (const auto& s : snps) {
    // A SNP at 500000 with a window of 1000000 covers 0 to 1500000.
    const long lo = std::max(0L, s.pos - window), hi = s.pos + window;
    // Needs genes sorted by locus_less. The draw index -1 is below any real one, so a gene exactly
    // at lo is still found.
    const auto first = std::lower_bound(genes.begin(), genes.end(), Locus{s.chr, lo, -1}, locus_less);
    for (auto g = first; g != genes.end() && g->chr == s.chr && g->pos <= hi; ++g) ++count;
  }
  return count;
}

// The order of the drawing calls below defines the data set: moving, adding or removing one shifts
// the stream and changes the files of a given seed.
int run(const Options& o) {
  Rng rng;
  seed_rng(rng, o.seed);

  World w;
  draw_individuals(o, rng, w);

  std::vector<Locus> snps = draw_loci(o, rng, o.snps);
  // SNPs are sorted at once, so their indices are final. Genes stay in drawing order for now,
  // because planting still moves some of them.
  std::sort(snps.begin(), snps.end(), locus_less);
  std::vector<Locus> genes = draw_loci(o, rng, o.genes);

  // Planted pairs: distinct genes, each moved next to a distinct SNP (within 100 kb).
  std::vector<int> gene_pick(o.genes), snp_pick(o.snps);
  for (int i = 0; i < o.genes; ++i) gene_pick[i] = i;
  for (int i = 0; i < o.snps; ++i) snp_pick[i] = i;
  std::vector<Eqtl> eqtls(o.eqtls);
  const long near = std::min(100000L, o.chromosome_length);
  // Each round extends two partial shuffles by one entry, so gene_pick[e] and snp_pick[e] have not
  // been used by an earlier pair.
  for (int e = 0; e < o.eqtls; ++e) {
    const int gi = e + static_cast<int>(uniform_below(rng, static_cast<std::uint64_t>(o.genes - e)));
    std::swap(gene_pick[e], gene_pick[gi]);
    const int si = e + static_cast<int>(uniform_below(rng, static_cast<std::uint64_t>(o.snps - e)));
    std::swap(snp_pick[e], snp_pick[si]);
    Locus& gene = genes[gene_pick[e]];
    const Locus& snp = snps[snp_pick[e]];
    gene.chr = snp.chr;
    // Draws 0 to 2 * near and shifts it, so the offset runs from -near to near with both ends
    // included.
    const long offset = static_cast<long>(uniform_below(rng, static_cast<std::uint64_t>(2 * near + 1))) - near;
    // Clamping to the chromosome can only bring the gene closer to its SNP, as the SNP itself lies
    // inside these bounds.
    gene.pos = std::clamp(snp.pos + offset, 1L, o.chromosome_length);
    eqtls[e].snp = snp_pick[e];

    // Active in most tissues, with some heterogeneity of size; always in at least one.
    eqtls[e].effect.assign(o.tissues, 0.0);
    // One sign for the pair, shared by its tissues.
    const double sign = uniform01(rng) < 0.5 ? -1.0 : 1.0;
    bool any = false;
    for (int k = 0; k < o.tissues; ++k) {
      const bool active = uniform01(rng) < 0.75;
      // The size is drawn even for an inactive tissue, so activity does not alter the use of the
      // stream. With effect 0.8, a negative sign and a normal draw of 1 it is -0.8 * 1.25 = -1.
      const double size = o.eqtl_effect * sign * (1.0 + 0.25 * normal01(rng));
      if (active) {
        eqtls[e].effect[k] = size;
        any = true;
      }
    }
    // With three tissues this happens for 1 pair in 64. It takes the plain effect without the
    // random variation in size.
    if (!any) eqtls[e].effect[uniform_below(rng, static_cast<std::uint64_t>(o.tissues))] = o.eqtl_effect * sign;
  }
  // Genes go to the file sorted by position; renumber the planted genes accordingly.
  std::vector<int> order(o.genes);
  for (int i = 0; i < o.genes; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return locus_less(genes[a], genes[b]); });
  // The inverse of order: order maps a file position to the old index, rank maps the old index to
  // the file position. For order 2, 0, 1 the rank is 1, 2, 0. The planted pairs still hold old
  // indices in gene_pick and are translated through it.
  std::vector<int> rank(o.genes);
  for (int i = 0; i < o.genes; ++i) rank[order[i]] = i;
  for (int e = 0; e < o.eqtls; ++e) eqtls[e].gene = rank[gene_pick[e]];
  std::vector<Locus> sorted_genes(o.genes);
  for (int i = 0; i < o.genes; ++i) sorted_genes[i] = genes[order[i]];
  genes.swap(sorted_genes);

  long missing_calls = 0;
  int constant_snps = 0;
  write_geno(o, w, rng, snps, eqtls, missing_calls, constant_snps);
  write_kinship(o, w);
  const auto cov = draw_covariates(o, w, rng);
  if (o.covariates > 0) {
    write_covariates(o, w, cov);
  } else {
    // A covariate file left by an earlier run under this prefix would not fit this data set.
    std::error_code ignored;
    // Passing an error code keeps remove from throwing, so a failed removal does not stop the run.
    std::filesystem::remove(o.out + ".cov.txt", ignored);
  }
  write_expression(o, w, rng, genes, cov, eqtls);
  write_truth(o, w, snps, genes, eqtls);

  // Tissues per individual (a replicate within a tissue is the same tissue).
  std::vector<int> tissues_of(w.M, 0), last_tissue(w.M, -1);
  for (int k = 0, j = 0; k < w.T; ++k)
    for (int s = 0; s < w.n[k]; ++s, ++j) {
      const int ind = w.sample_ind[j];
      // Samples come tissue by tissue, so comparing with the last tissue seen is enough to count
      // each tissue once per individual.
      if (last_tissue[ind] != k) ++tissues_of[ind];
      last_tissue[ind] = k;
    }
  const long shared = std::count_if(tissues_of.begin(), tissues_of.end(), [](int c) { return c > 1; });
  std::cout << "tissues " << w.T << ", samples " << w.N << " (";
  for (int k = 0; k < w.T; ++k) std::cout << (k ? "," : "") << w.n[k];
  std::cout << "), individuals " << w.M << " of which " << shared << " in more than one tissue\n"
            << "SNPs " << o.snps << ", genes " << o.genes << ", covariates " << o.covariates
            << ", planted eQTL pairs " << o.eqtls << ", missing calls " << missing_calls << "\n"
            << "pairs within a cis window of " << o.cis_report << ": "
            << count_cis_pairs(snps, genes, o.cis_report) << " of "
            << static_cast<long long>(o.snps) * o.genes << "\n";
  // Only a warning: the files are complete and the exit status stays 0.
  if (constant_snps > 0)
    std::cerr << "warning: " << constant_snps << " SNP(s) still have constant calls in some tissue after "
              << kMaxRedraws << " draws\n";
  return 0;
}

}  // namespace

// Bad options and failed writes both arrive here as exceptions and end with status 2. Files
// finished before a failure are left in place.
int main(int argc, char** argv) {
  try {
    Options o;
    if (!parse_options(argc, argv, o)) {
      std::cout << kHelp;
      return 0;
    }
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "corvane-simulate: " << e.what() << "\n";
    return 2;
  }
}
