// SNP lines into the SNP columns of the design matrix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers.h"
#include "test_input_util.h"

using namespace input_test;

namespace {

// Feeds literal SNP lines to createX0 and checks the status, the parsed fields and which cells of
// the design matrix were written. The matrix is column-major, with N rows for the samples of all
// tissues together and S columns, of which the last T take the SNP, one per tissue. parse fills it
// with kTemplate before the call and snp_column cuts one tissue's column out afterwards, so a
// changed cell can be told from one left alone. Tests that need the details of a refusal call
// createX0 directly with an SnpLineIssue.
const char* const kDelimiters = " \t\r\n";
// No expected genotype or dosage equals 7, so a cell that still holds it was not written.
constexpr double kTemplate = 7.0;  // stands for whatever the template holds

// The -1 defaults match no status, chromosome or position expected by the tests that use this
// struct, so a field createX0 failed to set shows up.
struct Parsed {
  int status = -1;
  std::string id;
  int chr = -1;
  int pos = -1;
  std::vector<double> X;
};

// n holds the sample count of each tissue. N is their sum and T their number, so n = {2, 2} with S
// = 6 gives a matrix of 4 * 6 = 24 cells. S must be at least T, or snp_column would start before
// the matrix.
Parsed parse(std::string line, const std::vector<int>& n, int S, int dosage) {
  int N = 0;
  for (int k : n) N += k;
  const int T = static_cast<int>(n.size());
  Parsed p;
  p.X.assign(static_cast<size_t>(N) * S, kTemplate);
  p.status = createX0(line, N, T, n.data(), S, p.X.data(), p.id, kDelimiters, &p.chr, &p.pos, dosage);
  return p;
}

// SNP column of tissue k (from 0), all N rows.
std::vector<double> snp_column(const Parsed& p, int N, int S, int T, int k) {
  // The SNP block starts at column S - T. With N = 4, S = 6, T = 2 and k = 1 this is column 5,
  // cells 20 to 23.
  const auto first = p.X.begin() + static_cast<long>(S - T + k) * N;
  return std::vector<double>(first, first + N);
}

}  // namespace

// Values on a line run tissue by tissue. With n = {3, 2} the first three go to rows 0 to 2 of
// tissue 0's column and the next two to rows 3 and 4 of tissue 1's; the rows of the other tissue
// keep the template.
TEST(InputGenotype, CallsAndMeanFillingOverTheWholeLine) {
  struct Case {
    const char* line;
    std::vector<int> n;
    // With 0 the calls are 0, 1 and 2, and 9 means missing; with 1 the values are read as plain
    // numbers, 9 included.
    int dosage;
    std::vector<std::vector<double>> columns;  // per tissue, all N rows
  };
  const double t = kTemplate;
  // In rs1 the missing call becomes (0 + 1 + 2) / 3 = 1. In rs6 the single call, 1, also fills the
  // two tissues that have none of their own.
  const std::vector<Case> cases = {
      {"rs1 1 100 0 1 2 9", {4}, 0, {{0, 1, 2, 1}}},
      // The missing call takes the mean of both tissues' calls, (0 + 2 + 2) / 3.
      {"rs2 2 500 0 9 2 2", {2, 2}, 0, {{0, 4.0 / 3, t, t}, {t, t, 2, 2}}},
      {"rs7 1 1000 0 1 2 1 0", {3, 2}, 0, {{0, 1, 2, t, t}, {t, t, t, 1, 0}}},
      {"rs3 1 10 0.25 1.75 9 -0", {4}, 1, {{0.25, 1.75, 9.0, 0.0}}},
      {"rs4 1 10 1.5 2e-1 -2E1", {3}, 1, {{1.5, 0.2, -20.0}}},
      // Tabs, runs and a Windows line end read the same.
      {"rs5\t1  10 2 2 0\r", {2, 1}, 0, {{2, 2, t}, {t, t, 0}}},
      {"rs6 1 10 9 9 1", {1, 1, 1}, 0, {{1, t, t}, {t, 1, t}, {t, t, 1}}},
  };
  for (const Case& c : cases) {
    int N = 0;
    for (int k : c.n) N += k;
    const int T = static_cast<int>(c.n.size());
    const int S = 3 * T;  // one covariate block in front of the SNP block
    Parsed p = parse(c.line, c.n, S, c.dosage);
    EXPECT_EQ(p.status, 0) << c.line;
    for (int k = 0; k < T; ++k) {
      std::vector<double> got = snp_column(p, N, S, T, k);
      // The row loop indexes the expected column, so a length mismatch has to stop the test here.
      ASSERT_EQ(got.size(), c.columns[k].size());
      for (int r = 0; r < N; ++r) EXPECT_DOUBLE_EQ(got[r], c.columns[k][r]) << c.line << " tissue " << k << " row " << r;
    }
    // In column-major order the columns before the SNP block are the first (S - T) * N cells, and
    // they must come through untouched.
    for (size_t i = 0; i < static_cast<size_t>(S - T) * N; ++i) ASSERT_EQ(p.X[i], kTemplate) << c.line;
  }
}

TEST(InputGenotype, IdentifierChromosomeAndPosition) {
  struct Case {
    std::string line;
    std::string id;
    int chr;
    int pos;
  };
  const std::string long_id(150, 'r');
  // Identifiers are cut to 99 characters, X reads as 23, a chr prefix is dropped, and a position
  // keeps its leading number, so 12abc gives 12. The last two lines sit on the limits of a 32-bit
  // int.
  const std::vector<Case> cases = {
      {"rs1 12 3456 0", "rs1", 12, 3456},
      {long_id + " 1 2 0", long_id.substr(0, 99), 1, 2},
      {std::string(99, 's') + " 1 2 0", std::string(99, 's'), 1, 2},
      {"rs2 X 12abc 0", "rs2", 23, 12},
      {"rs3 chr1 -5 0", "rs3", 1, -5},
      {"rs4 +3 2147483647 0", "rs4", 3, 2147483647},
      {"rs5 1 -2147483648 0", "rs5", 1, -2147483648},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.line, {1}, 2, 0);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.chr, c.chr) << c.line;
    EXPECT_EQ(p.pos, c.pos) << c.line;
  }
}

TEST(InputGenotype, ProblemsForTheCallerToNameAreReturnedWithWhatWasFound) {
  // The chromosome is checked before the calls, so a line bad in both is reported by it.
  struct Case {
    const char* line;
    int dosage;
    int status;
    std::string field;
    // For a wrong count this is the number of values found, for a bad dosage the place of the bad
    // value counted from 1, and 0 otherwise. In "0.5 NA 2" the bad value is the second, hence 2.
    long long values;
  };
  // Both bad positions lie outside the range of int, the second by just one. 1e999 overflows a
  // double and is refused like a written inf.
  const std::vector<Case> cases = {
      {"rs1 chrUn 10 0 1 2", 0, SNP_LINE_BAD_CHROMOSOME, "chrUn", 0},
      {"rs1 1e3 10 0 1 7", 0, SNP_LINE_BAD_CHROMOSOME, "1e3", 0},
      {"rs1 chr23 10", 0, SNP_LINE_BAD_CHROMOSOME, "chr23", 0},
      {"rs1 1 3000000000 0 1 2", 0, SNP_LINE_BAD_POSITION, "3000000000", 0},
      {"rs1 1 -2147483649 0 1 2", 0, SNP_LINE_BAD_POSITION, "-2147483649", 0},
      {"rs1 1 10 0 1", 0, SNP_LINE_WRONG_COUNT, "", 2},
      {"rs1 1 10 0 1 2 1", 0, SNP_LINE_WRONG_COUNT, "", 4},
      {"rs1 1 10 0.5 1 2 1 7", 1, SNP_LINE_WRONG_COUNT, "", 5},
      {"rs1 1 10 0.5 NA 2", 1, SNP_LINE_BAD_DOSAGE, "NA", 2},
      {"rs1 1 10 0.5x 1 2", 1, SNP_LINE_BAD_DOSAGE, "0.5x", 1},
      {"rs1 1 10 0 1 nan", 1, SNP_LINE_BAD_DOSAGE, "nan", 3},
      {"rs1 1 10 0 inf 1", 1, SNP_LINE_BAD_DOSAGE, "inf", 2},
      {"rs1 1 10 0 1 1e999", 1, SNP_LINE_BAD_DOSAGE, "1e999", 3},
  };
  for (const Case& c : cases) {
    std::string text = c.line, id;
    std::vector<double> X(6, kTemplate);
    const int n[] = {3};
    int chr = -1, pos = -1;
    SnpLineIssue issue;
    EXPECT_EQ(createX0(text, 3, 1, n, 2, X.data(), id, kDelimiters, &chr, &pos, c.dosage, &issue),
              c.status)
        << c.line;
    EXPECT_EQ(issue.field, c.field) << c.line;
    EXPECT_EQ(issue.values, c.values) << c.line;
    // A refused line must leave the matrix as it was, even when good values come before the bad
    // one.
    for (double v : X) EXPECT_EQ(v, kTemplate) << c.line;
  }
}

// With no call at all there is no mean to fill in, so status 1 tells the caller to skip the SNP.
// The identifier and position are still set.
TEST(InputGenotype, AllMissingLineIsSkippedAndLeavesTemplate) {
  Parsed p = parse("rs9 1 10 9 9 9", {2, 1}, 4, 0);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.id, "rs9");
  EXPECT_EQ(p.pos, 10);
  for (double v : p.X) EXPECT_EQ(v, kTemplate);
  // In dosage mode 9 is a number like any other.
  EXPECT_EQ(parse("rs9 1 10 9 9 9", {2, 1}, 4, 1).status, 0);
}

TEST(InputGenotype, MalformedLinesAreReportedWithTheirMessage) {
  struct Case {
    std::string line;
    int dosage;
    std::string message;
  };
  const std::string token_message = "Only 0,1,2,9 are expected for genotypes in non-dosage mode, but ";
  // Calls are matched as text, so 0.0 is refused although it equals 0, and 10 is not taken for a
  // 1.
  const std::vector<Case> cases = {
      {"", 0, "line in genotype file is empty"},
      {" \t\r", 1, "line in genotype file is empty"},
      {"rs1", 0, "Expect chromosome info in the genotype file, but encounter the end of line"},
      {"rs1 1 ", 0, "Expect position info in the genotype file, but encounter the end of line"},
      {"rs1 1 100 0 3 1", 0, token_message + "3 is observed"},
      {"rs1 1 100 0.0 1 1", 0, token_message + "0.0 is observed"},
      {"rs1 1 100 1 1 NA", 0, token_message + "NA is observed"},
      {"rs1 1 100 1 10 1", 0, token_message + "10 is observed"},
  };
  for (const Case& c : cases) {
    std::string text = c.line, id;
    std::vector<double> X(12, kTemplate);
    const int n[] = {2, 1};
    int chr = -1, pos = -1;
    SnpLineIssue issue;
    EXPECT_EQ(createX0(text, 3, 2, n, 4, X.data(), id, kDelimiters, &chr, &pos, c.dosage, &issue),
              SNP_LINE_ERROR)
        << c.line;
    EXPECT_EQ(issue.message, c.message) << c.line;
  }
}
