// Totals of the gene-level pass, their lossless file and the gene table made from them.
#include "gene_table.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "format.h"
#include "helper_threads.h"
#include "permute/permute.h"
#include "results.h"
#include "constants.h"

namespace {

// The first 8 bytes of a permutation file. The array has no terminating zero, so it is written and
// compared by its size and not as a C string.
constexpr char MAGIC[8] = {'C', 'V', 'M', 'M', 'P', 'R', 'M', '1'};

// Folds one gene-tissue part into the totals.
void fold(GeneTissueTotals& into, long long n_snps, bool has_lead, const GeneLead& lead,
          const float* bests, int columns) {
  // A part without SNPs leaves the totals untouched, so bests stays empty exactly as long as
  // n_snps is 0. The file format and the table rely on this to skip empty cells.
  if (n_snps == 0) return;
  into.n_snps += n_snps;
  if (has_lead && (!into.has_lead || better_lead(lead, into.lead))) {
    into.lead = lead;
    into.has_lead = true;
  }
  // The first part is copied, and later ones are merged by the maximum of each column: {0.2, 0.5}
  // and {0.3, 0.4} give {0.3, 0.5}. Both sides need the same number of columns, which callers
  // ensure by using count + 1 throughout.
  if (into.bests.empty()) {
    into.bests.assign(bests, bests + columns);
  } else {
    for (int j = 0; j < columns; ++j) into.bests[j] = std::max(into.bests[j], bests[j]);
  }
}

// ---- the binary file ----

class FileWriter {
 public:
  explicit FileWriter(FILE* f) : f_(f) { buffer_.reserve(CAPACITY); }
  // Fills the buffer up to CAPACITY and flushes each time it is full, so data larger than the
  // buffer goes out in several pieces.
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const size_t n = std::min(size, CAPACITY - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
      if (buffer_.size() == CAPACITY) flush();
    }
  }
  template <typename U>
  void little(U v, int size) {
    // Lowest byte first, whatever the byte order of the machine: 0x0102 in 4 bytes becomes 02 01
    // 00 00. The size may be at most 8.
    unsigned char b[8];
    for (int i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, size);
  }
  void u8(unsigned v) { little<std::uint64_t>(v, 1); }
  void u32(std::uint32_t v) { little<std::uint64_t>(v, 4); }
  void u64(std::uint64_t v) { little<std::uint64_t>(v, 8); }
  void i64(long long v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v) {
    // The bit pattern is stored and not a decimal text, so the value read back is the same to the
    // last bit.
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
  }
  void f32s(const float* v, size_t count) {
    for (size_t j = 0; j < count; ++j) {
      std::uint32_t u;
      std::memcpy(&u, &v[j], 4);
      u32(u);
    }
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // Writes the checksum of everything so far; false when a write failed.
  bool finish() {
    // The buffer has to go out first, because the checksum is only brought up to date in flush.
    // The four checksum bytes then bypass the buffer and are not part of their own sum. This must
    // be the last call on the writer: there is no destructor that would write what is still
    // buffered.
    flush();
    const std::uint32_t crc = static_cast<std::uint32_t>(crc_);
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(crc >> (8 * i));
    if (std::fwrite(b, 1, 4, f_) != 4) failed_ = true;
    return !failed_;
  }

 private:
  void flush() {
    if (buffer_.empty()) return;
    crc_ = crc32_z(crc_, buffer_.data(), buffer_.size());
    // A failure is remembered and writing goes on, so callers need to check only the result of
    // finish.
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), f_) != buffer_.size()) failed_ = true;
    buffer_.clear();
  }
  static constexpr size_t CAPACITY = 1 << 20;
  FILE* f_;
  std::vector<unsigned char> buffer_;
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
  bool failed_ = false;
};

// Reads the little-endian fields back from memory that the caller keeps alive. The first read past
// the end sets short_ for good, and from then on the numbers come back as 0. Callers can therefore
// read several fields in a row and test short_ once, before they use the values.
struct FileReader {
  const unsigned char* p;
  const unsigned char* end;
  bool short_ = false;
  bool take(void* out, size_t size) {
    if (short_ || static_cast<size_t>(end - p) < size) {
      short_ = true;
      std::memset(out, 0, size);
      return false;
    }
    std::memcpy(out, p, size);
    p += size;
    return true;
  }
  std::uint64_t little(int size) {
    unsigned char b[8];
    if (!take(b, size)) return 0;
    std::uint64_t v = 0;
    // Starts from the highest byte, the last one stored, and shifts it up: 02 01 00 00 gives
    // 0x0102 again.
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  unsigned u8() { return static_cast<unsigned>(little(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  long long i64() { return static_cast<long long>(u64()); }
  double f64() {
    const std::uint64_t u = u64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  bool text(std::string& s) {
    const std::uint32_t length = u32();
    // The length is compared with the bytes left before anything is copied, so a damaged length
    // cannot cause a huge allocation.
    if (short_ || static_cast<size_t>(end - p) < length) {
      short_ = true;
      return false;
    }
    s.assign(reinterpret_cast<const char*>(p), length);
    p += length;
    return true;
  }
  size_t left() const { return static_cast<size_t>(end - p); }
};

// ---- the gene table ----

struct GeneRow {
  // Cells that compute_statistics skips keep these NaN values, and q_values passes them on as they
  // are.
  GenePermutationResult stats{NaN, NaN, NaN, NaN, NaN};
  double q = NaN;
};

// Fills the statistics of every gene-tissue cell that has SNPs. Each cell writes only its own row
// and each stretch of work has its own scratch space, so the threads need no lock. The rows must
// already have one entry per cell.
void compute_statistics(const PermutationTotals& t, std::vector<GeneRow>& rows, int threads) {
  const size_t cells = t.of.size();
  const int count = t.count;
  auto work = [&](size_t from, size_t to) {
    std::vector<double> scratch(2 * static_cast<size_t>(std::max(count, 1)));
    for (size_t c = from; c < to; ++c) {
      const GeneTissueTotals& g = t.of[c];
      if (g.n_snps == 0 || g.bests.empty()) continue;
      // Cells are ordered by gene and then by tissue, so the remainder is the tissue: with T = 3,
      // cell 7 is tissue 1 of gene 2, both counted from 0.
      const int k = static_cast<int>(c % t.T);
      const double df = static_cast<double>(t.n[k] - t.C - 2);
      // Column 0 of bests is handed over on its own, apart from the count permutation columns that
      // follow it.
      permute_gene_statistics(count, g.bests.data() + 1, static_cast<double>(g.bests[0]),
                              g.has_lead ? g.lead.abs_r : NaN, df, &rows[c].stats,
                              scratch.data());
    }
  };
  // No more threads than cells, at most 1024, and at least one even when there are no cells.
  threads = std::max(1, std::min<int>(threads, static_cast<int>(std::min<size_t>(cells, 1024))));
  if (threads <= 1) {
    work(0, cells);
    return;
  }
  // Interleaved stretches, so that threads share the genes with many SNPs.
  const size_t stretch = 16;
  parallel_for(threads, static_cast<size_t>(threads), [&](size_t i) {
    // With 4 threads, i = 1 takes cells 16 to 31, then 80 to 95, and so on. Each cell belongs to
    // exactly one i, and the last stretch is cut at the number of cells.
    for (size_t from = stretch * i; from < cells; from += stretch * threads)
      work(from, std::min(cells, from + stretch));
  });
}

// Works on one tissue at a time: the p_beta values of all genes are gathered into a column, turned
// into q-values together, and put back into the rows. compute_statistics must have run before, as
// p_beta is still NaN until then.
void q_values(const PermutationTotals& t, double pi0, std::vector<GeneRow>& rows) {
  const int G = static_cast<int>(t.genes.size()), T = t.T;
  std::vector<double> p(G), q(G), values(2 * static_cast<size_t>(G));
  std::vector<int> order(G);
  for (int k = 0; k < T; ++k) {
    for (int g = 0; g < G; ++g) p[g] = rows[static_cast<size_t>(g) * T + k].stats.p_beta;
    double used = NaN;
    qvalues(G, p.data(), pi0, q.data(), &used, order.data(), values.data());
    for (int g = 0; g < G; ++g) rows[static_cast<size_t>(g) * T + k].q = q[g];
  }
}

}  // namespace

// The arrays are parallel, indexed by the position of the gene in the block, so they are emptied
// together.
void BlockPermutation::clear() {
  genes.clear();
  n_snps.clear();
  has_lead.clear();
  leads.clear();
  bests.clear();
}

// Sets the run's sizes and gives every gene-tissue cell an empty total, dropping whatever t held
// before. It has to come before the first fold, which indexes into t.of.
void start_totals(PermutationTotals& t, int T, int C, int count, std::uint64_t seed,
                  const std::vector<int>& n, const std::vector<std::string>& genes) {
  t.T = T;
  t.C = C;
  t.count = count;
  t.seed = seed;
  t.n = n;
  t.genes = genes;
  t.of.assign(genes.size() * static_cast<size_t>(T), GeneTissueTotals{});
}

void fold_block(PermutationTotals& t, const BlockPermutation& b) {
  const int T = t.T, J = t.count + 1;
  for (size_t i = 0; i < b.genes.size(); ++i)
    for (int k = 0; k < T; ++k) {
      const size_t at = i * T + k;
      // n_snps has one entry per gene, shared by its tissues, while the leads have one per cell
      // and bests has J consecutive values per cell.
      fold(t.of[static_cast<size_t>(b.genes[i]) * T + k], b.n_snps[i], b.has_lead[at] != 0,
           b.leads[at], b.bests.data() + at * J, J);
    }
}

// Two sets of totals can be folded only if their cells and columns mean the same thing. The seed
// and count must agree because maxima are taken column by column, and the genes must agree in
// order too because cells are matched by position. The argument what names the file in the
// messages.
Status check_same_run(const PermutationTotals& t, const PermutationTotals& c, const char* what) {
  if (c.T != t.T || c.n != t.n)
    return error_status("The permutation file %s is of %d tissues of other sizes than this "
                        "run's: the chunk is not of this run",
                        what, c.T);
  if (c.count != t.count || c.seed != t.seed)
    return error_status("The permutation file %s holds %d permutations under seed %llu, but "
                        "this run has %d under seed %llu (--permute, --seed): the chunk is not "
                        "of this run",
                        what, c.count, static_cast<unsigned long long>(c.seed), t.count,
                        static_cast<unsigned long long>(t.seed));
  if (c.C != t.C || c.genes != t.genes)
    return error_status("The permutation file %s has other genes or covariates than the "
                        "run's first chunk: the chunk is not of this run",
                        what);
  return Status{};
}

Status fold_chunk(PermutationTotals& t, const PermutationTotals& c, const char* what) {
  // Checked before any cell changes, so a refused chunk leaves the totals as they were.
  if (Status same = check_same_run(t, c, what); !same.ok()) return same;
  const int J = t.count + 1;
  for (size_t at = 0; at < t.of.size(); ++at) {
    const GeneTissueTotals& g = c.of[at];
    if (g.n_snps > 0) fold(t.of[at], g.n_snps, g.has_lead, g.lead, g.bests.data(), J);
  }
  return Status{};
}

// Layout: the magic, the sizes and seed, the sample size of each tissue, the gene names, the cells
// by gene and then tissue, and the checksum. read_permutation_file takes the fields in this same
// order, so the two must change together.
Status write_permutation_file(const std::string& path, const PermutationTotals& t) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return cannot_open_status(path.c_str(), 1);
  FileWriter w(f);
  w.bytes(MAGIC, sizeof MAGIC);
  w.u32(static_cast<std::uint32_t>(t.T));
  w.u32(static_cast<std::uint32_t>(t.C));
  w.u32(static_cast<std::uint32_t>(t.count));
  w.u64(t.seed);
  for (int k = 0; k < t.T; ++k) w.u32(static_cast<std::uint32_t>(t.n[k]));
  w.u32(static_cast<std::uint32_t>(t.genes.size()));
  for (const std::string& g : t.genes) w.text(g);
  const size_t J = static_cast<size_t>(t.count) + 1;
  for (const GeneTissueTotals& g : t.of) {
    w.i64(g.n_snps);
    // An empty cell is just its 8-byte zero count, and the reader skips the rest in the same way.
    if (g.n_snps == 0) continue;
    w.u8(g.has_lead ? 1 : 0);
    if (g.has_lead) {
      w.i64(g.lead.snp_index);
      w.text(g.lead.snp);
      w.i64(g.lead.distance);
      w.f64(g.lead.beta);
      w.f64(g.lead.se);
      w.f64(g.lead.p);
      w.f64(g.lead.abs_r);
    }
    w.f32s(g.bests.data(), J);
  }
  const bool written = w.finish();
  // fclose stands first in the condition so that the file is closed even after a failed write. Its
  // own result counts as well, since buffered data may fail to reach the disk only then.
  if (std::fclose(f) != 0 || !written) return error_status("Cannot write to file %s", path.c_str());
  return Status{};
}

// Loads the whole file and then parses it, testing each size against the bytes left before
// allocating for it. On failure t may be partly filled and must not be used.
Status read_permutation_file(const std::string& path, PermutationTotals& t) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return error_status("Cannot read file %s: %s", path.c_str(), std::strerror(errno));
  std::vector<unsigned char> data;
  unsigned char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + got);
  const bool failed = std::ferror(f) != 0;
  // Saved because fclose may change errno before the message is made.
  const int saved = errno;
  std::fclose(f);
  if (failed) return error_status("Cannot read file %s: %s", path.c_str(), std::strerror(saved));
  if (data.size() < sizeof MAGIC || std::memcmp(data.data(), MAGIC, sizeof MAGIC) != 0)
    return error_status("The file %s is not a permutation file of CorvaneMM (it does not start "
                        "with CVMMPRM1)",
                        path.c_str());
  const Status cut = error_status("The permutation file %s is cut short: the run that wrote it "
                                  "did not end, or the file was truncated",
                                  path.c_str());
  if (data.size() < sizeof MAGIC + 4) return cut;
  // The last 4 bytes are the checksum, and the reader's end is set before them so that no field
  // can run into it.
  const size_t body = data.size() - 4;
  std::uint32_t stored = 0;
  for (int i = 3; i >= 0; --i) stored = (stored << 8) | data[body + i];
  FileReader r{data.data() + sizeof MAGIC, data.data() + body};
  t.T = static_cast<int>(r.u32());
  t.C = static_cast<int>(r.u32());
  t.count = static_cast<int>(r.u32());
  t.seed = r.u64();
  // Sizes that this file's own length cannot hold are a cut (or foreign) file, before they
  // are allocated.
  if (r.short_ || t.T < 1 || static_cast<size_t>(t.T) * 4 > r.left()) return cut;
  t.n.resize(t.T);
  for (int k = 0; k < t.T; ++k) t.n[k] = static_cast<int>(r.u32());
  const std::uint32_t G = r.u32();
  // Each gene name takes at least its 4-byte length, which bounds G by the size of the file: 1000
  // genes need 4000 bytes or more.
  if (r.short_ || static_cast<size_t>(G) * 4 > r.left() || t.count < 0) return cut;
  t.genes.resize(G);
  for (std::string& g : t.genes)
    if (!r.text(g)) return cut;
  // Each cell takes at least the 8 bytes of its SNP count.
  if (static_cast<size_t>(G) * t.T * 8 > r.left()) return cut;
  t.of.assign(static_cast<size_t>(G) * t.T, GeneTissueTotals{});
  const size_t J = static_cast<size_t>(t.count) + 1;
  const Status foreign = error_status("The permutation file %s is not one CorvaneMM wrote (a "
                                      "count or flag out of its range)",
                                      path.c_str());
  for (GeneTissueTotals& g : t.of) {
    g.n_snps = r.i64();
    if (r.short_) return cut;
    if (g.n_snps < 0) return foreign;
    if (g.n_snps == 0) continue;
    const unsigned has_lead = r.u8();
    if (has_lead > 1) return foreign;
    g.has_lead = has_lead == 1;
    if (g.has_lead) {
      g.lead.snp_index = r.i64();
      if (!r.text(g.lead.snp)) return cut;
      g.lead.distance = r.i64();
      g.lead.beta = r.f64();
      g.lead.se = r.f64();
      g.lead.p = r.f64();
      g.lead.abs_r = r.f64();
    }
    // Catches both a cut inside the lead fields just read and a bests array that would not fit.
    if (r.short_ || J * 4 > r.left()) return cut;
    g.bests.resize(J);
    for (size_t j = 0; j < J; ++j) {
      const std::uint32_t u = r.u32();
      std::memcpy(&g.bests[j], &u, 4);
    }
  }
  if (r.left() != 0)
    return error_status("The permutation file %s has %zu bytes after its last gene: it is not "
                        "one file of CorvaneMM",
                        path.c_str(), r.left());
  // Compared only after the parse, so that a truncated file is reported as cut short and not as
  // corrupt. The sum covers everything before the stored value, the magic included, as in
  // FileWriter.
  if (static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data.data(), body)) != stored)
    return error_status("The permutation file %s is corrupt: its checksum does not match its "
                        "content",
                        path.c_str());
  return Status{};
}

// The steps depend on each other: the statistics give the p-values, the q-values need those of all
// genes in a tissue, and only then can the first line be written. Lines follow the order of the
// cells, by gene and then tissue.
std::string gene_table_text(const PermutationTotals& t, double pi0, int n_digits, int threads) {
  const int T = t.T;
  std::vector<GeneRow> rows(t.of.size());
  compute_statistics(t, rows, threads);
  q_values(t, pi0, rows);
  std::string out = GENE_TABLE_HEADER;
  out += '\n';
  for (size_t g = 0; g < t.genes.size(); ++g)
    for (int k = 0; k < T; ++k) {
      const size_t at = g * T + k;
      const GeneTissueTotals& c = t.of[at];
      out += t.genes[g];
      out += '\t';
      out += std::to_string(k + 1);
      out += '\t';
      out += std::to_string(c.n_snps);
      if (c.n_snps == 0) {
        // The 12 columns after the SNP count: five of the lead, the degrees of freedom, and six
        // statistics ending with q. A new column must be added here as well, or the lines of empty
        // cells come out short.
        for (int i = 0; i < 12; ++i) out += "\tNA";
        out += '\n';
        continue;
      }
      out += '\t';
      if (c.has_lead) {
        out += c.lead.snp;
        out += '\t';
        out += std::to_string(c.lead.distance);
        for (double v : {c.lead.beta, c.lead.se, c.lead.p}) {
          out += '\t';
          append_table_number(out, n_digits, v);
        }
      } else {
        // Stands for the five lead columns: SNP, distance, beta, se and p.
        out += "NA\tNA\tNA\tNA\tNA";
      }
      out += '\t';
      // The same n - C - 2 that compute_statistics uses: 100 samples and C = 3 give 95.
      out += std::to_string(t.n[k] - t.C - 2);
      const GeneRow& row = rows[at];
      for (double v : {row.stats.effective_df, row.stats.shape1, row.stats.shape2,
                       row.stats.p_empirical, row.stats.p_beta, row.q}) {
        out += '\t';
        append_table_number(out, n_digits, v);
      }
      out += '\n';
    }
  return out;
}

Status write_gene_table(const char* prefix, const char* suffix, const PermutationTotals& t,
                        double pi0, int n_digits, int threads) {
  // The text is complete before the file is opened, so the output is not held open during the
  // computation.
  const std::string text = gene_table_text(t, pi0, n_digits, threads);
  FileHandle h;
  Status opened = open_result_file(prefix, suffix, h);
  if (!opened.ok()) return opened;
  handle_write(h, text.data(), text.size());
  return close_result_file(h);
}
