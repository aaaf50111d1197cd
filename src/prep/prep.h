// corvane-prep: turns a VCF/BCF or a PLINK 1 binary fileset, per-tissue BED expression
// matrices and per-tissue covariate tables into the four input files of CorvaneMM, all in
// tissue-by-tissue sample order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zlib.h>

namespace prep {

// Every input inconsistency ends the run with this; main prints it and exits non-zero.
struct PrepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Sharing { identity, grm };

struct Options {
  std::string vcf;    // exactly one of vcf and bfile is given
  std::string bfile;  // prefix of PREFIX.bed, PREFIX.bim, PREFIX.fam
  std::vector<std::string> beds;
  std::vector<std::string> covs;         // empty, or one per BED
  std::vector<std::string> sample_maps;  // empty, or one per BED ("-" = IDs are the same)
  std::string out;
  bool dosage = false;
  bool gzip = false;
  std::string region;
  double min_maf = 0.0;
  int max_covariates = -1;  // -1: not given
  Sharing sharing = Sharing::identity;
};

// Parses argv (without argv[0]). Returns false when --help was asked for.
bool parse_options(const std::vector<std::string>& args, Options& opt);
const char* usage_text();
// The whole conversion; prints the summary. Inconsistencies throw PrepError.
int run(const Options& opt);

// ---- small text helpers ----------------------------------------------------------------

// Splits at runs of spaces, tabs, CR and LF; no empty fields.
void split_ws(std::string_view line, std::vector<std::string_view>& fields);
// Chromosome code as CorvaneMM reads it: 1-22, X = 23, Y = 24, M/MT = 25, with an
// optional "chr" prefix; 0 for every other contig.
int chrom_code(std::string_view name);
// Whole-token decimal number; false for anything else (NA, empty, 1.5x, inf, nan).
bool parse_double(std::string_view text, double& value);
bool parse_int64(std::string_view text, int64_t& value);
// Missing-value spellings accepted in expression matrices.
bool is_missing_token(std::string_view text);
// Shortest text that reads back as the same double.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
void append_int(std::string& out, long long v);

// Reads lines of any length from a plain or gzip file.
struct GzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};
struct LineReader {
  std::string path;
  std::unique_ptr<gzFile_s, GzCloser> gz;
  long long line_no = 0;  // of the line last returned, from 1
  std::vector<char> buf;  // bytes read but not yet returned: [begin, end)
  size_t begin = 0, end = 0;
  bool at_eof = false;
};
LineReader open_lines(const std::string& path);
// False at the end of the file; the line comes without its line break (LF or CRLF).
// A NUL byte is an error naming the file and the line: it is not text, and a reader that
// stopped at it would silently drop or merge lines.
bool next_line(LineReader& r, std::string& line);
// The message for a NUL byte in a text file, shared with the VCF reader.
std::string nul_byte_message(const std::string& path, long long line_no);
// Positions are written for CorvaneMM, which reads them as int.
constexpr int64_t kMaxPosition = 2147483647;

// ---- samples -----------------------------------------------------------------------------

// "Individual" below is a sample of the genotype source: a VCF column or a .fam IID.
struct SampleMap {
  std::vector<std::string> sample;      // BED sample ID
  std::vector<std::string> individual;  // individual ID of the genotype source
};
SampleMap read_sample_map(const std::string& path);

// One tissue after its samples have been matched to VCF individuals.
struct Tissue {
  std::string bed_path;
  int n_annotation_cols = 4;           // 4, or 6 when the sixth header column is "strand"
  int n_cols = 0;                      // columns of every line
  std::vector<int> column;             // BED column of each kept sample
  std::vector<std::string> sample_id;  // BED sample ID of each kept sample
  std::vector<int> individual;         // index into Individuals::name
  std::vector<std::string> not_in_vcf; // BED samples whose individual the genotype source lacks
  std::vector<std::string> not_in_map; // BED samples left out of the --samples map
};

struct Individuals {
  std::vector<std::string> name;  // individuals used by some tissue, in genotype-source order
  std::vector<int> vcf_column;    // their column in the full VCF, or their .fam line (from 0)
};

// Reads the BED header line and matches its samples (through the map, when given) to
// the genotype source's individuals; Tissue::individual then holds their column numbers.
Tissue read_bed_samples(const std::string& bed_path, const SampleMap* map,
                        const std::unordered_map<std::string, int>& vcf_column, int tissue_number);
// Numbers the individuals used by any tissue (in VCF order) and turns
// Tissue::individual into indices of Individuals::name.
Individuals assign_individuals(std::vector<Tissue>& tissues,
                               const std::vector<std::string>& vcf_samples);

// ---- genes -------------------------------------------------------------------------------

struct BedGene {
  std::string id;
  std::string chrom;  // as written
  int64_t start = 0, end = 0;
  char strand = 0;    // '+', '-', or 0 when unknown
  bool has_missing = false;
  std::vector<double> values;  // kept samples, in Tissue::column order
};

std::vector<BedGene> read_bed_genes(const Tissue& tissue, int tissue_number);

struct GeneTable {
  // Kept genes, in the first tissue's order.
  std::vector<std::string> id;
  std::vector<int> chrom;
  std::vector<int64_t> pos;
  std::vector<std::vector<double>> values;  // N values, tissue by tissue
  long long dropped_not_in_all = 0;
  long long dropped_other_contig = 0;
  long long dropped_missing = 0;
};
GeneTable join_genes(const std::vector<std::vector<BedGene>>& per_tissue);
// BED is 0-based half-open: the TSS is end for '-' genes, else start + 1.
int64_t gene_tss(int64_t start, int64_t end, char strand);

// ---- covariates --------------------------------------------------------------------------

struct CovTable {
  std::vector<std::string> id;              // covariate IDs in file order
  std::vector<std::vector<double>> values;  // per covariate: one value per kept sample
  std::vector<char> constant;               // 1: same value for every kept sample
};
CovTable read_covariates(const std::string& path, const Tissue& tissue, int tissue_number);

// ---- genotypes ---------------------------------------------------------------------------

struct SnpCounts {
  long long read = 0;
  long long kept = 0;
  long long other_contig = 0;
  long long not_biallelic = 0;
  long long not_snv = 0;
  long long no_field = 0;  // no GT (or no DS with --dosage)
  long long no_call = 0;   // no observed call among the prepared samples
  long long low_maf = 0;
  long long duplicate = 0;
  long long imputed_dosages = 0;  // missing DS values filled with the SNP's mean
  long long long_ids = 0;         // IDs over 99 characters
  long long grm_snps = 0;
};

// The prepared sample layout: sample s (tissue by tissue) belongs to individual
// sample_individual[s]; tissue k's samples start at offset[k].
struct Layout {
  std::vector<int> n;
  std::vector<int> offset;
  std::vector<int> sample_individual;
  int N = 0;
};

// Minor allele frequency test of one SNP. alt_sum / allele_total per tissue.
bool passes_maf(const std::vector<double>& alt_sum, const std::vector<double>& allele_total,
                double min_maf);

// Accumulates the genetic relationship matrix of M individuals in blocks of SNPs.
struct GrmAccumulator {
  int M = 0;
  int block = 0;
  int filled = 0;
  long long snps = 0;
  std::vector<double> z;    // M x block, column-major: standardised genotypes
  std::vector<double> sum;  // M x M, lower triangle accumulated
};
void grm_init(GrmAccumulator& g, int M, int block);
// x: one value per individual, missing ones flagged in observed (0/1).
void grm_add_snp(GrmAccumulator& g, const double* x, const unsigned char* observed);
// Returns the M x M matrix (full, symmetric), averaged over SNPs.
std::vector<double> grm_finish(GrmAccumulator& g);

// ---- outputs -----------------------------------------------------------------------------

// A result file written under a temporary name and renamed into place only when the
// whole run succeeds, so that a failed run never leaves a complete-looking file.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct OutFile {
  std::string path;       // final name
  std::string temp_path;  // name while being written
  std::unique_ptr<FILE, FileCloser> fp;
  std::unique_ptr<gzFile_s, GzCloser> gz;
  bool committed = false;
  OutFile() = default;
  OutFile(OutFile&&) = default;
  OutFile& operator=(OutFile&&) = default;
  ~OutFile();  // removes the temporary file of a run that did not finish
};
void out_open(OutFile& f, const std::string& path, bool gzip);
void out_write(OutFile& f, std::string_view data);
void out_close(OutFile& f);   // flushes and closes; a failed write or close is an error
void out_commit(OutFile& f);  // renames the closed file into place

// ---- genotype lines, shared by the VCF and the PLINK readers ------------------------------

// Reads FROM or FROM-TO of --region (1-based, commas allowed in the numbers); false when
// malformed or not 1 <= FROM <= TO. TO is INT64_MAX when not given.
bool parse_region_range(const std::string& range, int64_t& from, int64_t& to);

// Turns variants into genotype lines: the order check, the filters, the counts and the
// line itself. The reader fills x, alleles and observed for the variant at hand.
struct SnpLines {
  const Options* opt = nullptr;
  const Layout* layout = nullptr;
  OutFile* geno = nullptr;
  OutFile* snps = nullptr;  // the alleles of each written SNP
  GrmAccumulator* grm = nullptr;
  SnpCounts* counts = nullptr;
  // One entry per individual.
  std::vector<double> x;               // counted alleles, or the dosage
  std::vector<int> alleles;            // called alleles, 0 when the call is missing
  std::vector<unsigned char> observed;
  // Where the input stands, for the order check and repeated sites.
  std::vector<char> contig_seen;
  int last_contig = -1;
  std::string last_contig_name;
  int64_t last_pos = -1;
  std::vector<std::string> sites_here;  // REF/ALT of the SNVs at the current position
  std::vector<double> alt_sum, allele_total;
  std::string line, id;
};
void snp_lines_init(SnpLines& s, const Options& opt, const Layout& layout, int M, OutFile& geno, OutFile& snps,
                    GrmAccumulator* grm, SnpCounts& counts);
// The header of the allele file; snp_write adds a line per SNP.
constexpr const char* kSnpsHeader = "snp\tchr\tpos\tref\talt\tcounted_allele\n";
// Counts the variant as read and checks that each contig's variants come together with
// non-decreasing positions. contig: a small number per contig name. line_no 0: unknown.
void snp_check_order(SnpLines& s, int contig, std::string_view contig_name, int64_t pos, const std::string& path,
                     long long line_no);
// Chromosome, two alleles, single-nucleotide, not a repeat of an earlier site here;
// false when the variant is dropped (and counted).
bool snp_site_passes(SnpLines& s, int code, bool biallelic, std::string_view ref, std::string_view alt);
// With x, alleles and observed filled: the call and frequency filters, then the line and
// the SNP's line of the allele file (alt is the counted allele). id "." is replaced by
// CHR:POS:REF:ALT.
void snp_write(SnpLines& s, std::string_view id, std::string_view contig_name, int code, int64_t pos,
               std::string_view ref, std::string_view alt, const std::string& path);

// ---- PLINK 1 binary genotypes (--bfile) ---------------------------------------------------

// Chromosome code of a .bim name: as chrom_code, and PLINK's numbers 23 (X), 24 (Y),
// 25 (XY, the pseudo-autosomal part of X, taken as X) and 26 (MT), names XY and chrXY,
// and the zero-padded names that plink1.9 --output-chr 0M writes (01, 0X, 0M).
int bim_chrom_code(std::string_view name);
// Same contig: equal chromosome codes, or equal names when either has no code.
bool same_bim_chrom(std::string_view a, std::string_view b);

// A SNP-major .bed holds, after its 3 magic bytes, one row per variant of four samples a
// byte, the first sample in the lowest two bits; the last byte's unused bits are padding.
inline uint64_t bed_row_bytes(uint64_t n_samples) { return (n_samples + 3) / 4; }
// Sample j of a row: the number of A1 alleles (0, 1, 2), or -1 when missing.
inline int bed_genotype(const unsigned char* row, size_t j) {
  // 00 homozygous A1, 01 missing, 10 heterozygous, 11 homozygous A2.
  static constexpr int a1_count[4] = {2, -1, 1, 0};
  return a1_count[(row[j >> 2] >> ((j & 3) * 2)) & 3];
}

struct BimRecord {
  std::string_view chrom, id, a1, a2;  // valid until the next call
  int64_t pos = 0;
};

struct BfileReader {
  std::string bed_path, bim_path, fam_path;
  std::vector<std::string> iid;     // .fam order
  long long n_variants = 0;         // .bim records
  std::vector<std::string> chroms;  // distinct .bim chromosome names
  std::unique_ptr<FILE, FileCloser> bed;
  LineReader bim;
  std::vector<unsigned char> row;   // genotypes of the variant last read
  long long n_read = 0;
  std::string line;
  std::vector<std::string_view> f;
  // --region, when given.
  bool use_region = false;
  std::string region_contig;
  int64_t region_from = 0, region_to = 0;
};

// Reads the .fam, checks the .bim and the .bed's header and size; no genotype is read yet.
void open_bfile(BfileReader& r, const std::string& prefix);
// chr, chr:from or chr:from-to; the contig is matched by chromosome code (chrX = X = 23).
void set_bfile_region(BfileReader& r, const std::string& region);
// The next .bim record and its .bed row (into r.row); false after the last one.
bool next_bfile_variant(BfileReader& r, BimRecord& v);
// Streams every variant, writes the kept SNP lines to geno and feeds the GRM when given.
void convert_bfile_snps(BfileReader& r, const Options& opt, const Layout& layout, const Individuals& ind,
                        OutFile& geno, OutFile& snps, GrmAccumulator* grm, SnpCounts& counts);

}  // namespace prep
