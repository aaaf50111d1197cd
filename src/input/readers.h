// Readers of the input files: the delimited matrix reader (sharing matrix, expression
// file), genotype lines and the covariate file with the design-matrix template.
#pragma once

#include <string>
#include <vector>

#include "file_handle.h"
#include "tissue_layout.h"

// Missing value marker while input is parsed.
constexpr double MISSING_MARKER = -1e99;

// Reads the whole file: n_header_cols leading text tokens per line, the rest numbers
// (NA, N and ? are missing: stored as MISSING_MARKER and counted in missing_count).
// values (if given) receives n_rows x n_value_cols values, line-major when transpose == 0,
// column-major (position c * n_rows + r) otherwise; headers likewise. Shape is left in
// handle.n_header_cols / n_value_cols / n_rows. A format error is the returned failure: the
// first in the file, whatever `threads` (the threads that parse the lines) is.
Status read_matrix_with_col_headers(FileHandle& handle, int n_header_cols, const char* delimiters,
                                    long long* missing_count, std::vector<double>* values,
                                    std::vector<std::string>* headers, int transpose,
                                    int threads = 1);

// Checks |K(i,j) - K(j,i)| <= tolerance for every pair (a failure on stderr otherwise, naming
// the first offending pair in the order i, then j < i, with any number of threads), sets
// both to their mean and adds diagonal_addition to the diagonal.
Status ensure_symmetry_and_relax_diag(double* K, int N, double tolerance,
                                      double diagonal_addition, int threads = 1);
// The place of the first value that is not a finite number (size when there is none).
size_t first_non_finite(const double* values, size_t size, int threads);

// What createX0 made of a SNP line.
constexpr int SNP_LINE_OK = 0;
constexpr int SNP_LINE_NO_CALLS = 1;        // no observed call: the caller skips the SNP
constexpr int SNP_LINE_BAD_CHROMOSOME = 2;  // the caller ends the run, naming file and line
constexpr int SNP_LINE_ERROR = 3;           // a format error: its message is in the SnpLineIssue
// These too are for the caller to name with the file and the line, from the SnpLineIssue:
constexpr int SNP_LINE_BAD_POSITION = 4;  // the position lies outside the int range (field)
constexpr int SNP_LINE_WRONG_COUNT = 5;   // more or fewer genotype values than N (values)
constexpr int SNP_LINE_BAD_DOSAGE = 6;    // a dosage that is not a finite number (field, values)

// The field behind a returned SNP line problem, and how many genotype values the line
// holds (for a bad dosage: its place among them, from 1); the message of a format error.
struct SnpLineIssue {
  std::string field;
  long long values = 0;
  std::string message;
};

// Parses one SNP line (split in place) into snp_id (at most 99 characters), chr (see
// read_chromosome), pos and the SNP columns of X (N x S, column S - T + k for tissue k
// counted from 0). Non-dosage mode: 0/1/2 with 9 missing, filled with the mean of the
// line's observed calls; dosage mode: every value a complete finite number.
// Returns SNP_LINE_OK; SNP_LINE_NO_CALLS when the line has no observed call at all
// (non-dosage; nothing written to the SNP columns); or a problem for the caller to report,
// what was found in the SnpLineIssue (when given; nothing written to the SNP columns).
int createX0(std::string& line, int N, int T, const int* n, int S, double* X, std::string& snp_id,
             const char* delimiters, int* chr, int* pos, int dosage,
             SnpLineIssue* issue = nullptr);
// The same over the `length` bytes at `line`, followed by a writable NUL byte.
int createX0(char* line, size_t length, int N, int T, const int* n, int S, double* X,
             std::string& snp_id, const char* delimiters, int* chr, int* pos, int dosage,
             SnpLineIssue* issue = nullptr);

// Number of covariate lines (lines after the first) into count; prints
// "# of covariates = %d\n".
Status readNumCov(const char* path, int& count);
// The same count without printing.
Status countCovariates(const char* path, int& count);
// Fills the zeroed N x S template: intercepts and, when covariate_path is given, covariates.
// The covariate lines are parsed on `threads` threads; a fault reported is the first in the
// file, as with one.
Status createDesignMatrixExceptSNP(double* X, int N, int S, int T, const int* n,
                                   const char* delimiters, const char* covariate_path,
                                   int threads = 1);
void copyDesignMatrix(double* destination, const double* source, int N, int S);

// Splits line in place at runs of delimiters; pointers into line.
void split_tokens(std::string& line, const char* delimiters, std::vector<char*>& tokens);

// Reads the tissue line of the genotype file into layout and prints the tissue and sample
// counts.
Status read_tissue_line(FileHandle& geno, std::string& line, TissueLayout& layout);
