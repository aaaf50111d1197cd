// Covariate file and the design-matrix template of intercepts and covariates.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "readers.h"
#include "tokens.h"

namespace {

// A covariate file that cannot be opened is an input error for the log, unlike the
// handles of open_file, so it is probed before open_input_file would exit on it.
FileHandle open_covariate_file(const char* path) {
  FILE* probe = fopen(path, "r");
  if (probe == nullptr) plexa_error("Cannot open file %s for %s", path, "reading");
  fclose(probe);
  return open_input_file(path);
}

}  // namespace

int countCovariates(const char* path) {
  FileHandle handle = open_covariate_file(path);
  std::string line;
  if (!read_line(handle, line)) plexa_error("covariate file is empty");
  long long count = 0;
  while (read_line(handle, line)) ++count;
  close_file(handle);
  if (count > INT_MAX) plexa_error("covariate file %s has more than %d covariate lines", path, INT_MAX);
  return static_cast<int>(count);
}

int readNumCov(const char* path) {
  int count = countCovariates(path);
  printf("# of covariates = %d\n", count);
  return count;
}

void createDesignMatrixExceptSNP(double* X, int N, int S, int T, const int* n,
                                 const char* delimiters, const char* covariate_path) {
  const size_t rows = static_cast<size_t>(N > 0 ? N : 0);
  size_t offset = 0;
  for (int k = 0; k < T; ++k) {
    if (n[k] < 0 || offset + static_cast<size_t>(n[k]) > rows) {
      plexa_error("The tissue sample counts do not add up to %d samples", N);
    }
    std::fill_n(X + static_cast<size_t>(k) * rows + offset, n[k], 1.0);
    offset += static_cast<size_t>(n[k]);
  }
  if (covariate_path == nullptr) return;

  FileHandle handle = open_covariate_file(covariate_path);
  const DelimiterTable table = make_delimiter_table(delimiters);
  std::string line;
  if (!read_line(handle, line)) plexa_error("covariate file is empty");

  char* cursor = line.data();
  char* end = cursor + line.size();
  char* token = next_token(cursor, end, table);
  if (token == nullptr) {
    plexa_error("The first line of covariate file %s is blank, but it must hold the number of "
                "tissues and the sample count of each tissue",
                covariate_path);
  }
  const int file_T = leading_int(token);
  if (file_T != T) {
    plexa_error("The number of tissues in covariate file (%d) is not same as that in tissue "
                "information file (%d)",
                file_T, T);
  }
  int counts_read = 0;
  while ((token = next_token(cursor, end, table)) != nullptr) {
    if (counts_read == T) plexa_error("The number of tissues in covariate file is greater than %d", T);
    const int file_n = leading_int(token);
    if (file_n != n[counts_read]) {
      plexa_error("The number of samples in covariate file (%d) is not same as that in tissue "
                  "information file (%d)",
                  file_n, n[counts_read]);
    }
    ++counts_read;
  }
  if (counts_read != T) plexa_error("The number of tissues in covariate file is not %d", T);

  // The template was sized from the count taken earlier; more lines would write past it.
  const int room = T > 0 ? S / T - 2 : 0;
  int c = 0;
  while (read_line(handle, line)) {
    ++c;
    if (c > room) {
      plexa_error("covariate file %s has more covariate lines than the %d the design matrix "
                  "was made for",
                  covariate_path, room);
    }
    cursor = line.data();
    end = cursor + line.size();
    offset = 0;
    for (int k = 0; k < T; ++k) {
      double* column = X + static_cast<size_t>(c * T + k) * rows + offset;
      for (int j = 0; j < n[k]; ++j) {
        char* token_end = nullptr;
        char* parsed_end = nullptr;
        token = next_token(cursor, end, table, &token_end);
        if (token == nullptr) {
          plexa_error("Expect more number in the covariate file, but encounter the end of line");
        }
        column[j] = parse_double(token, token_end, &parsed_end);
      }
      offset += static_cast<size_t>(n[k]);
    }
  }
  close_file(handle);
}

void copyDesignMatrix(double* destination, const double* source, int N, int S) {
  std::copy_n(source, static_cast<size_t>(N) * static_cast<size_t>(S), destination);
}
