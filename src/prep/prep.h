// corvane-prep: turns a VCF/BCF, per-tissue BED expression matrices and per-tissue
// covariate tables into the four input files of CorvaneMM, all in tissue-by-tissue
// sample order.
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
  std::string vcf;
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
};
LineReader open_lines(const std::string& path);
// False at the end of the file; the line comes without its line break.
bool next_line(LineReader& r, std::string& line);

// ---- samples -----------------------------------------------------------------------------

struct SampleMap {
  std::vector<std::string> sample;      // BED sample ID
  std::vector<std::string> individual;  // VCF individual ID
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
  std::vector<std::string> not_in_vcf; // BED samples whose individual the VCF lacks
  std::vector<std::string> not_in_map; // BED samples left out of the --samples map
};

struct Individuals {
  std::vector<std::string> name;  // individuals used by some tissue, in VCF column order
  std::vector<int> vcf_column;    // their column in the full VCF
};

// Reads the BED header line and matches its samples (through the map, when given) to
// the VCF's individuals; Tissue::individual then holds VCF column numbers.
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

}  // namespace prep
