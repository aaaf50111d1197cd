// Covariate file, design-matrix template and its copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers.h"
#include "test_input_util.h"

using namespace input_test;

namespace {

// The carriage return is in the set because a CRLF line, such as the last one of cov2.txt below,
// leaves it right behind the final value.
const char* const kDelimiters = " \t\r\n";

// The readers' failures end the process here, through the one fatal end, as in a run.
void or_end(const Status& status) {
  if (!status.ok()) end_with(status);
}

// n holds the samples per tissue and N their sum. X is stored column after column, N rows by S
// columns. Callers pass S = (C + 2) * T for C covariates and T tissues: T intercepts, C * T
// covariate columns, T SNP columns. For {3, 2} and one covariate that is 5 rows and 6 columns.
std::vector<double> build(const std::vector<int>& n, int S, const char* covariates) {
  int N = 0;
  for (int k : n) N += k;
  // The cast comes before the product, so N * S is formed in size_t and not in int. The zero fill
  // is what the tests see in elements that belong to another tissue.
  std::vector<double> X(static_cast<size_t>(N) * S, 0.0);
  or_end(createDesignMatrixExceptSNP(X.data(), N, S, static_cast<int>(n.size()), n.data(),
                                     kDelimiters, covariates));
  return X;
}

// The count starts at -1, which no file can give, so a reader that succeeds without setting it is
// not mistaken for a file with 0 covariates.
int num_cov(const char* path) {
  int count = -1;
  or_end(readNumCov(path, count));
  return count;
}

int count_cov(const char* path) {
  int count = -1;
  or_end(countCovariates(path, count));
  return count;
}

// Column j is the run of N elements from j * N: with N = 5, column 3 is elements 15 to 19.
std::vector<double> column(const std::vector<double>& X, int N, int j) {
  return std::vector<double>(X.begin() + static_cast<long>(j) * N, X.begin() + static_cast<long>(j + 1) * N);
}

using Col = std::vector<double>;

}  // namespace

// A null covariate path is a valid input and not an error: the template then holds the intercepts,
// one indicator column per tissue.
TEST(InputCovariates, InterceptsOnlyWithoutCovariateFile) {
  std::vector<double> X = build({3, 2}, 4, nullptr);
  EXPECT_EQ(column(X, 5, 0), (Col{1, 1, 1, 0, 0}));
  EXPECT_EQ(column(X, 5, 1), (Col{0, 0, 0, 1, 1}));
  // The last T columns are the SNP's, one per tissue. They stay zero here, as the template is
  // built without genotypes.
  EXPECT_EQ(column(X, 5, 2), (Col{0, 0, 0, 0, 0}));
  EXPECT_EQ(column(X, 5, 3), (Col{0, 0, 0, 0, 0}));
}

// The first line gives the number of tissues and then the samples of each, here 2 tissues with 3
// and 2. Every further line is one covariate across all samples in tissue order, so its first 3
// values go to tissue 1 and the next 2 to tissue 2.
TEST(InputCovariates, OneCovariateTwoTissues) {
  const std::string path = write_file("cov1.txt", "2 3 2\n0.1 0.2 0.3 0.4 0.5\n");
  ::testing::internal::CaptureStdout();
  const int C = num_cov(path.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "# of covariates = 1\n");
  ASSERT_EQ(C, 1);
  // Intercepts and SNP take one block each besides the C covariate blocks, and a block has a
  // column per tissue: (1 + 2) * 2 = 6.
  std::vector<double> X = build({3, 2}, (C + 2) * 2, path.c_str());
  EXPECT_EQ(column(X, 5, 0), (Col{1, 1, 1, 0, 0}));
  EXPECT_EQ(column(X, 5, 1), (Col{0, 0, 0, 1, 1}));
  EXPECT_EQ(column(X, 5, 2), (Col{0.1, 0.2, 0.3, 0, 0}));
  EXPECT_EQ(column(X, 5, 3), (Col{0, 0, 0, 0.4, 0.5}));
  EXPECT_EQ(column(X, 5, 4), (Col{0, 0, 0, 0, 0}));
  EXPECT_EQ(column(X, 5, 5), (Col{0, 0, 0, 0, 0}));
}

// With T tissues, covariate c in tissue t, both from 1, is column c * T + t - 1: covariate 2 in
// tissue 2 is 2 * 3 + 1 = 7. The input also mixes tabs, double blanks and a CRLF end, none of
// which may shift a value.
TEST(InputCovariates, TwoCovariatesThreeTissues) {
  const std::string path =
      write_file("cov2.txt", "3 2 1 1\n1 2 3 4\n\t5 6  7 8\r\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(count_cov(path.c_str()), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the count alone is silent
  std::vector<double> X = build({2, 1, 1}, 12, path.c_str());
  EXPECT_EQ(column(X, 4, 3), (Col{1, 2, 0, 0}));   // covariate 1, tissue 1
  EXPECT_EQ(column(X, 4, 5), (Col{0, 0, 0, 4}));   // covariate 1, tissue 3
  EXPECT_EQ(column(X, 4, 6), (Col{5, 6, 0, 0}));   // covariate 2, tissue 1
  EXPECT_EQ(column(X, 4, 7), (Col{0, 0, 7, 0}));   // covariate 2, tissue 2
  EXPECT_EQ(column(X, 4, 9), (Col{0, 0, 0, 0}));   // SNP, tissue 1
}

// A file that ends after its tissue line has 0 covariates and must give exactly the design of a
// null path.
TEST(InputCovariates, OnlyTissueLineGivesInterceptDesign) {
  const std::string path = write_file("cov0.txt", "2 3 2\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(num_cov(path.c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "# of covariates = 0\n");
  EXPECT_EQ(build({3, 2}, 4, path.c_str()), build({3, 2}, 4, nullptr));
}

// Signs, exponents and hexadecimal are accepted, so 0x10 is 16. With a single tissue the columns
// are intercept, covariate and SNP, which puts the values in column 1.
TEST(InputCovariates, ValuesConvertLikeStrtod) {
  const std::string path = write_file("cov_num.txt", "1 3\n+1.5 -2e-1 0x10\n");
  std::vector<double> X = build({3}, 3, path.c_str());
  EXPECT_EQ(column(X, 3, 1), (Col{1.5, -0.2, 16.0}));
}

TEST(InputCovariates, GzipCovariateFile) {
  const std::string path = write_gz("cov.txt.gz", "2 3 2\n0.1 0.2 0.3 0.4 0.5\n");
  EXPECT_EQ(count_cov(path.c_str()), 1);
  std::vector<double> X = build({3, 2}, 6, path.c_str());
  EXPECT_EQ(column(X, 5, 3), (Col{0, 0, 0, 0.4, 0.5}));
}

// The count takes every line after the first, blank ones too, so a blank line is not dropped
// unnoticed: building the design from such a file ends with the "has 0 values" error of
// blank_cov.txt below.
TEST(InputCovariates, BlankLinesCountAsCovariates) {
  const std::string path = write_file("cov_blank.txt", "2 3 2\n1 2 3 4 5\n\n");
  EXPECT_EQ(count_cov(path.c_str()), 2);
}

TEST(InputCovariates, CopyDesignMatrixCopiesEverything) {
  std::vector<double> source(5 * 6);
  for (size_t i = 0; i < source.size(); ++i) source[i] = 0.5 * i;
  // The source runs from 0 to 14.5, so an element left at -1 shows that it was not copied.
  std::vector<double> destination(source.size(), -1.0);
  copyDesignMatrix(destination.data(), source.data(), 5, 6);
  EXPECT_EQ(destination, source);
}

// googletest runs suites whose names end in DeathTest before the others. Each case is built for
// tissues of 3 and 2 samples with 8 columns, room for two covariates, the most that a case has, so
// the content is refused and not the number of lines.
TEST(InputCovariatesDeathTest, CovariateFileErrorsAreFatal) {
  struct Case {
    const char* name;
    std::string content;
    // $F stands for the file's path, which is known only once the file has been written.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"t3.txt", "3 3 2\n",
       "The number of tissues in covariate file (3) is not same as that in tissue information file (2)"},
      {"t_more.txt", "2 3 2 5\n", "The number of tissues in covariate file is greater than 2"},
      {"t_less.txt", "2 3\n", "The number of tissues in covariate file is not 2"},
      {"n_diff.txt", "2 3 1\n",
       "The number of samples in covariate file (1) is not same as that in tissue information file (2)"},
      {"n_first.txt", "2 4 2\n",
       "The number of samples in covariate file (4) is not same as that in tissue information file (3)"},
      {"short.txt", "2 3 2\n1 2 3 4\n",
       "Expect more number in the covariate file, but encounter the end of line: line 2 of "
       "$F has 4 values, the tissue line gives 5 samples"},
      {"blank_cov.txt", "2 3 2\n1 2 3 4 5\n\n",
       "Expect more number in the covariate file, but encounter the end of line: line 3 of "
       "$F has 0 values, the tissue line gives 5 samples"},
      {"long.txt", "2 3 2\n1 2 3 4 5\n1 2 3 4 5 6 7\n",
       "Too many numbers in the covariate file: line 3 of $F has 7 values, the tissue line "
       "gives 5 samples"},
      // Every value a finite number: NA, text, inf, nan and partly numeric ones are refused.
      {"na.txt", "2 3 2\n1 2 NA 4 5\n", "The covariate file $F, line 2, column 3: 'NA' is not a finite number"},
      {"text.txt", "2 3 2\n1 2 3 4 5\nmale 1 2 3 4\n",
       "The covariate file $F, line 3, column 1: 'male' is not a finite number"},
      {"inf.txt", "2 3 2\n1 2 3 4 inf\n", "The covariate file $F, line 2, column 5: 'inf' is not a finite number"},
      {"nan.txt", "2 3 2\nnan 2 3 4 5\n1 2 3 4 5\n",
       "The covariate file $F, line 2, column 1: 'nan' is not a finite number"},
      {"partly.txt", "2 3 2\n1 2 0.5x 4 5\n", "The covariate file $F, line 2, column 3: '0.5x' is not a finite number"},
      {"huge.txt", "2 3 2\n1 2 1e999 4 5\n", "The covariate file $F, line 2, column 3: '1e999' is not a finite number"},
      // Row labels, as the common eQTL tools write them, would shift every sample by one.
      {"labels.txt", "2 3 2\nPC1 1 2 3 4 5\nPC2 5 4 3 2 1\n",
       "The covariate file $F, line 2, column 1: 'PC1' is not a finite number; the first field "
       "of every covariate line is text, so the file seems to have a label column: "
       "corvane-prep --cov converts such tables"},
      {"empty.txt", "", "covariate file is empty"},
  };
  for (const Case& c : cases) {
    const std::string path = write_file(c.name, c.content);
    std::string message = c.message;
    // Messages without $F are used as they stand. Only the first $F is replaced, so a message may
    // name the file once.
    if (const size_t at = message.find("$F"); at != std::string::npos) message.replace(at, 2, path);
    EXPECT_EXIT(
        {
          open_test_log();
          build({3, 2}, 8, path.c_str());
        },
        ::testing::ExitedWithCode(1), exactly("ERROR: " + message + "\n"))
        << c.name;
  }
}

TEST(InputCovariatesDeathTest, RefusedBeforeTheTemplateIsFilled) {
  const std::string missing = temp_path("no_cov.txt");
  const std::string empty = write_file("empty_cov.txt", "");
  const std::string blank = write_file("blank_first.txt", " \t\r\n1 2 3 4 5\n");
  // Two covariates need (2 + 2) * 2 = 8 columns of 5 rows, 40 values, while the template of 6
  // columns holds 30.
  const std::string extra = write_file("extra_cov.txt", "2 3 2\n1 2 3 4 5\n1 2 3 4 5\n");
  // Runs inside the child process of EXPECT_EXIT, so the log has to be opened there, before the
  // action that is expected to end the process.
  auto dies = [](auto&& action) {
    open_test_log();
    action();
  };
  // Both counting functions and the matrix builder must report a missing file with the same text.
  const std::string open_message = "ERROR: Cannot open file " + missing + " for reading\n";
  EXPECT_EXIT(dies([&] { num_cov(missing.c_str()); }), ::testing::ExitedWithCode(1),
              exactly(open_message));
  EXPECT_EXIT(dies([&] { count_cov(missing.c_str()); }), ::testing::ExitedWithCode(1),
              exactly(open_message));
  EXPECT_EXIT(dies([&] { build({3, 2}, 6, missing.c_str()); }), ::testing::ExitedWithCode(1),
              exactly(open_message));
  EXPECT_EXIT(dies([&] { num_cov(empty.c_str()); }), ::testing::ExitedWithCode(1),
              exactly("ERROR: covariate file is empty\n"));
  EXPECT_EXIT(dies([&] { build({3, 2}, 6, blank.c_str()); }), ::testing::ExitedWithCode(1),
              literal("ERROR: The first line of covariate file " + blank + " is blank"));
  // Two covariate lines in a template made for one would write past its end.
  EXPECT_EXIT(dies([&] { build({3, 2}, 6, extra.c_str()); }), ::testing::ExitedWithCode(1),
              literal("ERROR: covariate file " + extra + " has more covariate lines"));
}
