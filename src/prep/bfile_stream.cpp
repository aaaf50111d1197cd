// PLINK 1 binary genotypes: the .fam's samples, the .bim's variants and the SNP-major
// .bed's rows, streamed one variant at a time with the .bim read in step.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "prep.h"

namespace prep {

namespace {

std::string where(const std::string& path, long long line) { return path + " line " + std::to_string(line); }

// PLINK writes 0 for an allele it does not know. A variant with such an allele is not passed on as
// biallelic.
bool is_missing_allele(std::string_view a) { return a == "0" || a == "."; }

// Next non-blank line, split; false at the end.
bool next_fields(LineReader& in, std::string& line, std::vector<std::string_view>& f) {
  // The fields are views into line, so they hold only until the next call overwrites it.
  while (next_line(in, line)) {
    split_ws(line, f);
    if (!f.empty()) return true;
  }
  return false;
}

void require_six(const std::string& path, long long line_no, size_t n, const char* layout) {
  // The message takes the file type from the last four characters of the path, so the path must
  // end in .bim or .fam.
  if (n != 6)
    throw PrepError(where(path, line_no) + ": " + std::to_string(n) + " fields, a " +
                    path.substr(path.size() - 4) + " line has 6 (" + layout + ")");
}

// The fourth .bim field, checked in the first pass and read again with the genotypes.
int64_t bim_position(const std::string& at, std::string_view text) {
  // A returned position lies between 0 and kMaxPosition; anything else throws, with the caller's
  // file and line in front.
  int64_t pos = 0;
  if (!parse_int64(text, pos))
    throw PrepError(at + ": position '" + std::string(text) + "' is not a whole number");
  if (pos < 0)
    throw PrepError(at + ": negative position " + std::string(text) +
                    " (PLINK's mark of an excluded variant); drop such variants first, e.g. plink1.9 --bfile PREFIX "
                    "--make-bed");
  if (pos > kMaxPosition)
    throw PrepError(at + ": position " + std::string(text) + " is above " + std::to_string(kMaxPosition) +
                    ", the largest that CorvaneMM reads");
  return pos;
}

constexpr const char* kBimLayout = "chromosome, ID, cM, position, A1, A2";
constexpr const char* kFamLayout = "FID, IID, father, mother, sex, phenotype";

}  // namespace

int bim_chrom_code(std::string_view name) {
  std::string_view n = name;
  // The prefix is dropped in any case of letters, but only if something follows it. With the next
  // step, chr01 becomes 01 and then 1.
  if (n.size() > 3 && (n[0] == 'c' || n[0] == 'C') && (n[1] == 'h' || n[1] == 'H') && (n[2] == 'r' || n[2] == 'R'))
    n.remove_prefix(3);
  // plink1.9 --output-chr 0M pads to two characters: 01 ... 09, 0X, 0Y, 0M.
  if (n.size() == 2 && n[0] == '0' && n[1] != '0') n.remove_prefix(1);
  // PLINK's numbers are settled before chrom_code sees the name, because the two codings part
  // after 24: PLINK's 25 is the pseudo-autosomal part of X and joins X at 23, and its 26, the
  // mitochondrion, becomes 25.
  if (n == "23") return 23;
  if (n == "24") return 24;
  if (n == "25" || n == "XY" || n == "xy") return 23;
  if (n == "26") return 25;
  return chrom_code(n);
}

bool same_bim_chrom(std::string_view a, std::string_view b) {
  const int ca = bim_chrom_code(a), cb = bim_chrom_code(b);
  // Code 0 marks a name without a number. Then the texts must be equal, so two different unplaced
  // contigs do not match just because both have 0.
  return ca && cb ? ca == cb : a == b;
}

// Expects a fresh reader: the samples, the chromosome names and the variant count are added to
// what it already holds.
void open_bfile(BfileReader& r, const std::string& prefix) {
  r.bed_path = prefix + ".bed";
  r.bim_path = prefix + ".bim";
  r.fam_path = prefix + ".fam";
  std::string line;
  std::vector<std::string_view> f;

  {
    LineReader fam;
    try {
      fam = open_lines(r.fam_path);
    } catch (const PrepError& e) {
      // With --bfile data.bed the file sought is data.bed.fam, so the error gets a hint that the
      // extension should go.
      const std::string ext = prefix.size() > 4 ? prefix.substr(prefix.size() - 4) : "";
      if (ext != ".bed" && ext != ".bim" && ext != ".fam") throw;
      throw PrepError(std::string(e.what()) + " (--bfile takes the prefix, without " + ext + ")");
    }
    // Keeps the line of each IID so that the message can name both places. The family ID is not
    // looked at, so one IID in two families is refused too.
    std::unordered_map<std::string, long long> line_of;
    while (next_fields(fam, line, f)) {
      require_six(r.fam_path, fam.line_no, f.size(), kFamLayout);
      auto [it, fresh] = line_of.emplace(std::string(f[1]), fam.line_no);
      if (!fresh)
        throw PrepError(where(r.fam_path, fam.line_no) + ": IID " + it->first + " is also on line " +
                        std::to_string(it->second) + " (samples are matched on the IID, so it must be unique)");
      // The order of the .fam is the order of the genotypes within a .bed row, so an index into
      // iid is also a position in the row.
      r.iid.emplace_back(f[1]);
    }
    if (r.iid.empty()) throw PrepError(r.fam_path + " lists no sample");
  }

  // A first pass over the .bim: its record count fixes the .bed's size, and its
  // chromosome names let --region be checked before anything is written.
  {
    LineReader bim = open_lines(r.bim_path);
    std::unordered_set<std::string> seen;
    while (next_fields(bim, line, f)) {
      require_six(r.bim_path, bim.line_no, f.size(), kBimLayout);
      // Called for its checks alone; the position is read again with the genotypes.
      bim_position(where(r.bim_path, bim.line_no), f[3]);
      ++r.n_variants;
      if (seen.emplace(f[0]).second) r.chroms.emplace_back(f[0]);
    }
  }

  r.bed.reset(std::fopen(r.bed_path.c_str(), "rb"));
  if (!r.bed) throw PrepError("cannot open " + r.bed_path + ": " + std::strerror(errno));
  struct stat st;
  // The size test below needs a real file length, which a pipe does not have.
  if (fstat(fileno(r.bed.get()), &st) != 0 || !S_ISREG(st.st_mode))
    throw PrepError(r.bed_path + " is not a regular file");
  unsigned char magic[3] = {0, 0, 0};
  const size_t got = std::fread(magic, 1, 3, r.bed.get());
  if (got < 2 || magic[0] != 0x6c || magic[1] != 0x1b)
    throw PrepError(r.bed_path + " is not a PLINK 1 .bed file (its first bytes are not 0x6c 0x1b)");
  if (got < 3 || magic[2] != 0x01)
    throw PrepError(r.bed_path + " is not in SNP-major mode (third byte " + std::to_string(magic[2]) +
                    ", not 1); rewrite it with plink1.9 --bfile PREFIX --make-bed");
  // A row packs four samples to a byte and is padded to a whole byte: 10 samples take 3 bytes, so
  // 1000 variants need 3 + 1000 x 3 = 3003 bytes.
  const uint64_t row_bytes = bed_row_bytes(r.iid.size());
  uint64_t want;
  if (__builtin_mul_overflow(static_cast<uint64_t>(r.n_variants), row_bytes, &want) ||
      __builtin_add_overflow(want, 3u, &want))
    throw PrepError(r.bed_path + ": " + std::to_string(r.n_variants) + " variants of " +
                    std::to_string(r.iid.size()) + " samples do not fit in a file");
  const uint64_t have = static_cast<uint64_t>(st.st_size);
  if (have != want)
    throw PrepError(r.bed_path + " has " + std::to_string(have) + " bytes, but " + std::to_string(r.n_variants) +
                    " variants (" + r.bim_path + ") of " + std::to_string(r.iid.size()) + " samples (" + r.fam_path +
                    ") need 3 + " + std::to_string(r.n_variants) + " x " + std::to_string(row_bytes) + " = " +
                    std::to_string(want) + " bytes (" + (have < want ? "truncated" : "too long") +
                    ", or the .bim or .fam does not belong to it)");
  r.row.assign(row_bytes, 0);
  // Starts the .bim again from its first record, while the .bed already stands just after its
  // three leading bytes, at the first row.
  r.bim = open_lines(r.bim_path);
}

void set_bfile_region(BfileReader& r, const std::string& region) {
  r.use_region = true;
  // The bounds for a contig given without a range. A variant at position 0 falls outside them.
  r.region_from = 1;
  r.region_to = INT64_MAX;
  auto in_bim = [&](const std::string& contig) {
    for (const std::string& c : r.chroms)
      if (same_bim_chrom(c, contig)) return true;
    return false;
  };
  // The whole text is tried as a contig first, so a name that itself contains a colon still works.
  if (in_bim(region)) {
    r.region_contig = region;
    return;
  }
  // Splitting at the last colon turns chr2:100-200 into contig chr2 and range 100-200, and leaves
  // earlier colons in the name.
  const size_t colon = region.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw PrepError("--region " + region + ": contig not in " + r.bim_path);
  r.region_contig = region.substr(0, colon);
  if (!parse_region_range(region.substr(colon + 1), r.region_from, r.region_to))
    throw PrepError("--region " + region + ": expected chr, chr:from or chr:from-to with 1 <= from <= to");
  if (!in_bim(r.region_contig))
    throw PrepError("--region " + region + ": contig " + r.region_contig + " is not in " + r.bim_path);
}

bool next_bfile_variant(BfileReader& r, BimRecord& v) {
  if (!next_fields(r.bim, r.line, r.f)) {
    // A count that differs from the first pass means that the size check of the .bed no longer
    // vouches for the pairing of rows and records.
    if (r.n_read != r.n_variants)
      throw PrepError(r.bim_path + " changed while it was read (" + std::to_string(r.n_read) + " records, " +
                      std::to_string(r.n_variants) + " before)");
    return false;
  }
  const std::vector<std::string_view>& f = r.f;
  const std::string at = where(r.bim_path, r.bim.line_no);
  require_six(r.bim_path, r.bim.line_no, f.size(), kBimLayout);
  if (++r.n_read > r.n_variants) throw PrepError(r.bim_path + " changed while it was read (more records)");
  v.chrom = f[0];
  v.id = f[1];
  v.a1 = f[4];
  v.a2 = f[5];
  v.pos = bim_position(at, f[3]);
  // One row is read for each record, even one that the region will leave out; skipping a row would
  // give later variants the wrong genotypes.
  if (std::fread(r.row.data(), 1, r.row.size(), r.bed.get()) != r.row.size())
    throw PrepError("cannot read " + r.bed_path + " at variant " + std::to_string(r.n_read) + " (" +
                    (std::ferror(r.bed.get()) ? std::strerror(errno) : "it ends early") + ")");
  return true;
}

void convert_bfile_snps(BfileReader& r, const Options& opt, const Layout& layout, const Individuals& ind,
                        OutFile& geno, OutFile& snps, GrmAccumulator* grm, SnpCounts& counts) {
  const int M = static_cast<int>(ind.name.size());
  SnpLines out;
  snp_lines_init(out, opt, layout, M, geno, snps, grm, counts);

  // Contig numbers for the order check, and the region test, by .bim name.
  std::unordered_map<std::string, int> contig_number;
  std::string last_name;
  int last_number = -1;
  bool last_in_region = true;

  BimRecord v;
  while (next_bfile_variant(r, v)) {
    // The contig is looked up only when the name changes. A name that comes back later gets its
    // first number again, which lets the order check see the return.
    if (last_number < 0 || v.chrom != last_name) {
      last_name = v.chrom;
      last_number = contig_number.emplace(last_name, static_cast<int>(contig_number.size())).first->second;
      last_in_region = !r.use_region || same_bim_chrom(last_name, r.region_contig);
    }
    if (!last_in_region || (r.use_region && (v.pos < r.region_from || v.pos > r.region_to))) continue;
    // Variants outside the region have been skipped by now, so their order is not checked.
    snp_check_order(out, last_number, v.chrom, v.pos, r.bim_path, r.bim.line_no);
    const int code = bim_chrom_code(v.chrom);
    // A1 is the counted allele, A2 stands where the VCF's REF stood.
    const bool biallelic = !is_missing_allele(v.a1) && !is_missing_allele(v.a2);
    if (!snp_site_passes(out, code, biallelic, v.a2, v.a1)) continue;
    // vcf_column holds .fam positions here. A missing call gives x 0 with 0 alleles, so it stays
    // distinct from a true count of 0, which has 2 alleles.
    for (int i = 0; i < M; ++i) {
      const int g = bed_genotype(r.row.data(), static_cast<size_t>(ind.vcf_column[i]));
      out.observed[i] = g >= 0;
      out.x[i] = g >= 0 ? g : 0.0;
      out.alleles[i] = g >= 0 ? 2 : 0;
    }
    snp_write(out, v.id, v.chrom, code, v.pos, v.a2, v.a1, r.bim_path);
  }
}

}  // namespace prep
