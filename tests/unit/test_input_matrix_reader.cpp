// Delimited matrix reader and the symmetry check of the sharing matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tokens.h"
#include "readers.h"
#include "test_input_util.h"

using namespace input_test;

namespace {

// Writes small and large text files, reads them back through read_matrix_with_col_headers and
// checks values, headers, shape, messages and failures; the symmetry check is run on matrices from
// files and from memory. There are two ways in: load ends the process on a failing Status, which
// suits both the plain tests and the death tests, while read_with_threads hands the Status back
// with the captured stderr so that thread counts can be compared. The threaded tests take the
// one-thread result as the reference and ask for the same bytes and the same first fault.
const char* const kDelimiters = " \t\r\n";

// The -1 defaults are no valid count, so a number the reader did not set stands out.
struct Loaded {
  int n_header_cols = -1;
  int n_value_cols = -1;
  int n_rows = -1;
  long long missing = -1;
  std::vector<double> values;
  std::vector<std::string> headers;
};

// The readers' failures end the process here, through the one fatal end, as in a run.
void or_end(const Status& status) {
  if (!status.ok()) end_with(status);
}

// A failure in opening or reading ends the process inside or_end, so the lines after it run on
// success only. The shape is taken from the handle, where the reader leaves it, and is still there
// after close_file.
Loaded load(const std::string& path, int n_header_cols, int transpose) {
  Loaded out;
  FileHandle handle;
  or_end(open_input_file(path.c_str(), handle));
  or_end(read_matrix_with_col_headers(handle, n_header_cols, kDelimiters, &out.missing,
                                      &out.values, &out.headers, transpose));
  close_file(handle);
  out.n_header_cols = handle.n_header_cols;
  out.n_value_cols = handle.n_value_cols;
  out.n_rows = handle.n_rows;
  return out;
}

Loaded load_text(const std::string& name, const std::string& content, int n_header_cols,
                 int transpose) {
  return load(write_file(name, content), n_header_cols, transpose);
}

// Runs the reader in a death test child, with the log open.
void load_and_die(const std::string& path, int n_header_cols) {
  // The log has to be open before the load, since the failure ends the process and the message
  // must reach the file on the way out.
  open_test_log();
  load(path, n_header_cols, 0);
}

// An n x n matrix of zeros as text. A row is n digits, n - 1 spaces and a line break, 2n
// characters in all, so the reserve fits exactly.
std::string square_matrix(int n) {
  std::string row;
  for (int c = 0; c < n; ++c) row += c ? " 0" : "0";
  row += "\n";
  std::string text;
  text.reserve(row.size() * n);
  for (int r = 0; r < n; ++r) text += row;
  return text;
}

}  // namespace

// 0.2 and 0.2000001 differ by 1e-7, within the tolerance of 1e-6, so both cells take their mean,
// 0.20000005. The diagonal is then raised by 1e-10.
TEST(InputMatrixReader, SharingMatrixIsSymmetrisedWithRaisedDiagonal) {
  Loaded k = load_text("k3.txt", "1 0.5 0\n0.5 1 0.2\n0 0.2000001 1\n", 0, 1);
  ASSERT_EQ(k.n_rows, 3);
  ASSERT_EQ(k.n_value_cols, 3);
  EXPECT_EQ(k.missing, 0);
  or_end(ensure_symmetry_and_relax_diag(k.values.data(), 3, 1e-6, 1e-10));
  EXPECT_DOUBLE_EQ(k.values[2 * 3 + 1], 0.20000005);
  EXPECT_DOUBLE_EQ(k.values[1 * 3 + 2], 0.20000005);
  EXPECT_DOUBLE_EQ(k.values[1 * 3 + 0], 0.5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k.values[i * 3 + i], 1.0 + 1e-10);
}

// The difference of NaN and 0.5 is NaN, and no ordered comparison with NaN holds, so the pair is
// not refused. Averaging then spreads the NaN to both cells.
TEST(InputMatrixReader, NanDifferenceDoesNotCountAsAsymmetry) {
  std::vector<double> K = {1, NAN, 0.5, 1};
  or_end(ensure_symmetry_and_relax_diag(K.data(), 2, 1e-6, 0.0));
  EXPECT_TRUE(std::isnan(K[1]) && std::isnan(K[2]));
}

// For a pair (i,j) the message prints K[i * 3 + j] first and K[j * 3 + i] second, with six
// decimals. In the second case these are K[3] = 0 and K[1] = 0.001.
TEST(InputMatrixReaderDeathTest, AsymmetryNamesFirstOffendingPairLargerIndexFirst) {
  struct Case {
    std::vector<double> K;  // column-major 3 x 3
    std::string message;
  };
  const std::vector<Case> cases = {
      // Column 2 row 0 is 0.5, column 0 row 2 is 0.25: pair (2,0), a = 0.5.
      {{1, 0, 0.25, 0, 1, 0, 0.5, 0, 1},
       "FATAL ERROR : Kinship matrix (2,0) and (0,2) must be the same, but actually different "
       "as 0.500000 and 0.250000\n"},
      // Both (1,0) and (2,1) differ: i runs first, so (1,0) is reported.
      {{1, 0.001, 0, 0, 1, 0.3, 0, 0, 1},
       "FATAL ERROR : Kinship matrix (1,0) and (0,1) must be the same, but actually different "
       "as 0.000000 and 0.001000\n"},
      // Both (2,0) and (2,1) differ: within i = 2, j = 0 comes first.
      {{1, 0, 0.002, 0, 1, 0.003, 0, 0, 1},
       "FATAL ERROR : Kinship matrix (2,0) and (0,2) must be the same, but actually different "
       "as 0.000000 and 0.002000\n"},
  };
  for (const Case& c : cases) {
    // The check writes into its matrix, and the case itself is const.
    std::vector<double> K = c.K;
    EXPECT_EXIT(or_end(ensure_symmetry_and_relax_diag(K.data(), 3, 1e-6, 1e-10)),
                ::testing::ExitedWithCode(1), exactly(c.message));
  }
}

// Without transpose the values follow the file row by row. With it, row r of column c lands at c *
// n_rows + r, so the 4 that opens line two moves to index 1. The headers are laid out the same
// way, all names first.
TEST(InputMatrixReader, LayoutOfValuesAndHeadersWithAndWithoutTranspose) {
  const std::string text = "g1 1 100 1 2 3\ng2 2 200 4 5 6\n";
  Loaded plain = load_text("expr.txt", text, 3, 0);
  EXPECT_EQ(plain.n_header_cols, 3);
  EXPECT_EQ(plain.n_value_cols, 3);
  EXPECT_EQ(plain.n_rows, 2);
  EXPECT_EQ(plain.values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(plain.headers, (std::vector<std::string>{"g1", "1", "100", "g2", "2", "200"}));

  Loaded t = load_text("expr_t.txt", text, 3, 1);
  EXPECT_EQ(t.values, (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(t.headers, (std::vector<std::string>{"g1", "g2", "1", "2", "100", "200"}));
}

// Null pointers for the missing count and the headers mean they are not wanted. The seven old
// values must be gone afterwards, not overwritten in part or appended to.
TEST(InputMatrixReader, DestinationsAreOptionalAndReplaced) {
  const std::string path = write_file("opt.txt", "a 1 2\nb 3 4\n");
  FileHandle handle;
  or_end(open_file(path.c_str(), 0, 0, handle));
  std::vector<double> values = {99, 98, 97, 96, 95, 94, 93};
  or_end(read_matrix_with_col_headers(handle, 1, kDelimiters, nullptr, &values, nullptr, 0));
  close_file(handle);
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(handle.n_rows, 2);
}

// NA, N and ? count as missing and store MISSING_MARKER. NaN and nan are converted as numbers, so
// the missing count stays at 3.
TEST(InputMatrixReader, MissingTokensAndStrtodConversions) {
  Loaded m = load_text("missing.txt", "NA N ? 1.5x\nNaN nan 0x10 -inf\n1e3 +2 .5 -0\n", 0, 0);
  ASSERT_EQ(m.values.size(), 12u);
  EXPECT_EQ(m.missing, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.values[i], MISSING_MARKER);
  EXPECT_EQ(m.values[3], 1.5);  // only the leading numeric part counts
  EXPECT_TRUE(std::isnan(m.values[4]));
  EXPECT_TRUE(std::isnan(m.values[5]));
  EXPECT_EQ(m.values[6], 16.0);
  EXPECT_EQ(m.values[7], -INFINITY);
  EXPECT_EQ(m.values[8], 1000.0);
  EXPECT_EQ(m.values[9], 2.0);
  EXPECT_EQ(m.values[10], 0.5);
}

// Leading, trailing and repeated separators must not yield empty fields, or the second file would
// show extra columns or shifted headers.
TEST(InputMatrixReader, SeparatorsRunsTabsAndWindowsLineEndsReadAlike) {
  Loaded one = load_text("sep1.txt", "g 1 2\nh 3 4\n", 1, 0);
  Loaded many = load_text("sep2.txt", "  g \t\t1   2  \r\nh\t3\t4\r\n", 1, 0);
  EXPECT_EQ(one.values, many.values);
  EXPECT_EQ(one.headers, many.headers);
  EXPECT_EQ(many.n_rows, 2);
  EXPECT_EQ(many.n_value_cols, 2);
}

TEST(InputMatrixReader, EmptyFileIsNoError) {
  Loaded e = load_text("empty.txt", "", 3, 0);
  EXPECT_EQ(e.n_rows, 0);
  EXPECT_EQ(e.n_value_cols, 0);
  EXPECT_EQ(e.missing, 0);
  EXPECT_TRUE(e.values.empty());
  EXPECT_TRUE(e.headers.empty());
}

// load gets no hint that the second file is compressed, so opening it must cope with both kinds.
TEST(InputMatrixReader, GzipMatrixReadsLikePlain) {
  const std::string text = "1 2 3\n4 5 6\n7 8 9\n";
  Loaded plain = load_text("m.txt", text, 0, 1);
  Loaded zipped = load(write_gz("m.txt.gz", text), 0, 1);
  EXPECT_EQ(zipped.n_rows, 3);
  EXPECT_EQ(zipped.values, plain.values);
}

TEST(InputMatrixReaderDeathTest, FormatErrorsAreFatalWithLineAndColumn) {
  struct Case {
    const char* name;
    std::string content;
    int n_header_cols;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"abc.txt", "g0 1 1 0 0\ng1 1 1 0 0\ng2 1 1 0 0\ng3 1 1 0 0\ng4 1 1 0 abc\n", 3,
       "Numeric value is expected at line 4 and column 4, but observed abc"},
      {"na_lower.txt", "1 na\n", 0, "Numeric value is expected at line 0 and column 1, but observed na"},
      {"blank_matrix.txt", "1 0 0\n\n0 0 1\n", 0, "The column size 0 do not match to 3 at line 2\n"},
      {"blank_expr.txt", "g 1 1 5\n\ng 1 1 5\n", 3,
       "Number of header columns are 3, but only 0 columns were observed\n"},
      {"short_expr.txt", "g 1 1 5\ng 1\n", 3,
       "Number of header columns are 3, but only 2 columns were observed\n"},
      {"wide.txt", "1 2\n3 4\n5 6 7\n", 0, "The column size 3 do not match to 2 at line 3\n"},
  };
  for (const Case& c : cases) {
    const std::string path = write_file(c.name, c.content);
    // The message ends the process with status 1, "ERROR: " in front, and (as the
    // fatal routine adds its own line break) an empty line after a message ending in "\n".
    EXPECT_EXIT(load_and_die(path, c.n_header_cols), ::testing::ExitedWithCode(1),
                exactly("ERROR: " + c.message + "\n"))
        << c.name;
  }
}

TEST(InputMatrixReaderDeathTest, FatalMessageReachesTheLog) {
  const std::string path = write_file("log_abc.txt", "1 x\n");
  EXPECT_EXIT(load_and_die(path, 0), ::testing::ExitedWithCode(1), "ERROR: Numeric");
  // The child process wrote this log, so it can be read only after EXPECT_EXIT has returned. The
  // whole text is compared here, while the pattern above needs to match only part of stderr.
  EXPECT_EQ(read_file(temp_path("death.log")),
            "ERROR: Numeric value is expected at line 0 and column 1, but observed x\n");
}

TEST(InputMatrixReader, DoublingMessagesForSquareMatrices) {
  struct Case {
    int n;
    std::string stderr_text;
  };
  // 999 * 999 = 998,001 values stay below the starting capacity of 1,000,000. 1000 * 1000 reach it
  // exactly, and that is already enough to double.
  const std::vector<Case> cases = {
      {999, ""},
      {1000, "Matrix size is doubled to 2000000\n"},
  };
  for (const Case& c : cases) {
    const std::string path = write_file("square.txt", square_matrix(c.n));
    ::testing::internal::CaptureStderr();
    Loaded m = load(path, 0, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.n;
    EXPECT_EQ(m.n_rows, c.n);
    EXPECT_EQ(m.n_value_cols, c.n);
    EXPECT_EQ(m.values.size(), static_cast<size_t>(c.n) * c.n);
  }
}

// The file holds 4,000,000 values and 120,000 header fields. Values reach 1,000,000 at row 10,000,
// 2,000,000 at row 20,000 and 4,000,000 at the last row. Headers pass 100,000 at row 33,334, so
// their message falls between the second and third for the matrix.
TEST(InputMatrixReader, DoublingMessagesOfLongExpressionFileInOrder) {
  std::string values;
  for (int c = 0; c < 100; ++c) values.append(" ").append(std::to_string(c % 7));
  std::string text;
  text.reserve(40000 * (values.size() + 24));
  for (int r = 0; r < 40000; ++r) {
    text.append("gene").append(std::to_string(r)).append(" 1 ").append(std::to_string(r));
    text.append(values).append("\n");
  }
  const std::string path = write_file("expr40k.txt", text);
  ::testing::internal::CaptureStderr();
  Loaded e = load(path, 3, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Matrix size is doubled to 2000000\n"
            "Matrix size is doubled to 4000000\n"
            "Header size is doubled to 200000\n"
            "Matrix size is doubled to 8000000\n");
  ASSERT_EQ(e.n_rows, 40000);
  ASSERT_EQ(e.values.size(), 4000000u);
  // The last cell, index 3,999,999, shows that the data survived every doubling.
  EXPECT_EQ(e.values[39999 * 100 + 99], 99 % 7);
  EXPECT_EQ(e.headers[3 * 39999], "gene39999");
  EXPECT_EQ(e.headers[3 * 39999 + 2], "39999");
}

TEST(InputMatrixReader, LinesBeyondAMillionCharactersStayOneLine) {
  // 600,000 values a line: once split at 999,999 characters, now one line each, and the
  // line is wider than the starting capacity.
  std::string row;
  row.reserve(1200001);
  // Each value takes two characters, so a row is 1,200,000 long plus its line break. The space
  // before the line break must not count as one more column.
  for (int c = 0; c < 600000; ++c) row += (c % 2) ? "1 " : "2 ";
  row += "\n";
  const std::string path = write_gz("wide_lines.gz", row + row);
  ::testing::internal::CaptureStderr();
  Loaded w = load(path, 0, 0);
  // The first row's 600,000 values fit the starting capacity. The second brings the total to
  // 1,200,000, which calls for one doubling.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Matrix size is doubled to 2000000\n");
  EXPECT_EQ(w.n_rows, 2);
  EXPECT_EQ(w.n_value_cols, 600000);
  ASSERT_EQ(w.values.size(), 1200000u);
  EXPECT_EQ(w.values[600000 + 599999], 1.0);
}

TEST(InputMatrixReader, SplitTokensInPlace) {
  std::string line = "\t rs1  1\t100\r";
  // Starts with a stale entry to show that split_tokens replaces the list instead of adding to it.
  std::vector<char*> tokens = {nullptr};
  split_tokens(line, kDelimiters, tokens);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_STREQ(tokens[0], "rs1");
  EXPECT_STREQ(tokens[1], "1");
  EXPECT_STREQ(tokens[2], "100");
  // The tokens point into line itself, which is cut up in place, so they are usable only while
  // that string lives unchanged.
  EXPECT_GE(tokens[0], line.data());
  std::string blank = " \t\r\n";
  split_tokens(blank, kDelimiters, tokens);
  EXPECT_TRUE(tokens.empty());
}

// The fast conversion must agree with strtod to the bit and in what it consumes.
TEST(InputMatrixReader, FastConversionAgreesWithStrtod) {
  // Picked for the edges: signed zeros, overflow and underflow, subnormals, hex, infinities and
  // NaN spellings, broken exponents, and 9007199254740993, which is 2^53 + 1 and lies halfway
  // between two doubles.
  std::vector<std::string> tokens = {
      "0", "-0", "+1", "1.", ".5", "1e5", "1E-5", "1e400", "-1e400", "1e-400", "4.9e-324",
      "2.2250738585072011e-308", "0x1p-3", "0X1A", "inf", "-Infinity", "INF", "nan", "-nan",
      "nan(123)", "1.5x", "12abc", "e5", "-", ".", "1e", "1e+", "0.1000000000000000055511151231257827",
      "9007199254740993", "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.9999999999"};
  // A fixed seed makes a failing token come back on the next run.
  std::mt19937_64 random(20240611);
  char text[64];
  for (int i = 0; i < 20000; ++i) {
    double v;
    uint64_t bits = random();
    // Random bits taken as a double spread over the whole exponent range, which drawing from an
    // interval would not do. memcpy is the defined way to reinterpret them.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const char* formats[] = {"%.17g", "%.6f", "%.3e", "%g"};
    // With %.6f a huge value needs over 300 characters and is cut to 63. What remains is a long
    // run of digits, still a fair input for both conversions.
    snprintf(text, sizeof text, formats[i % 4], v);
    tokens.push_back(text);
    // The shift leaves 53 random bits, and scaling by 2^-53 gives a value from 0 up to but not
    // including 1.
    snprintf(text, sizeof text, "%.9g", std::ldexp(static_cast<double>(bits >> 11), -53));
    tokens.push_back(text);
  }
  for (std::string token : tokens) {
    char* slow_end = nullptr;
    const double slow = strtod(token.c_str(), &slow_end);
    char* fast_end = nullptr;
    const double fast = parse_double(token.data(), token.data() + token.size(), &fast_end);
    // The offsets show where each conversion stopped: for 1e+ that is after the 1, and for a lone
    // minus sign at the start.
    EXPECT_EQ(fast_end - token.data(), slow_end - token.c_str()) << token;
    // NaN differs even from itself and can carry different payloads, so only its kind and sign are
    // compared.
    if (std::isnan(slow)) {
      EXPECT_TRUE(std::isnan(fast)) << token;
      EXPECT_EQ(std::signbit(fast), std::signbit(slow)) << token;
    } else {
      // Comparing bytes tells -0 from 0, which == would not.
      EXPECT_EQ(std::memcmp(&fast, &slow, sizeof fast), 0) << token << " " << fast << " " << slow;
    }
  }
}

namespace {

// What a reading gives: the arrays, the shape, the text on stderr and the status.
struct Reading {
  std::vector<double> values;
  std::vector<std::string> headers;
  long long missing = -1;
  int rows = -1, cols = -1;
  std::string err;
  Status status;
};

// Unlike load, this keeps the status of the read, so a failed reading can be compared too.
// Capturing stderr only around the read keeps other output out of err.
Reading read_with_threads(const std::string& path, int n_header_cols, int transpose, int threads) {
  Reading out;
  FileHandle handle;
  or_end(open_input_file(path.c_str(), handle));
  ::testing::internal::CaptureStderr();
  out.status = read_matrix_with_col_headers(handle, n_header_cols, kDelimiters, &out.missing,
                                            &out.values, &out.headers, transpose, threads);
  out.err = ::testing::internal::GetCapturedStderr();
  close_file(handle);
  out.rows = handle.n_rows;
  out.cols = handle.n_value_cols;
  return out;
}

// Lines of 3 header fields and `cols` values (some missing), many more than one batch of
// a thread holds.
std::vector<std::string> expression_lines(int rows, int cols) {
  // The fixed seed gives the same lines on each call.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<std::string> lines;
  for (int r = 0; r < rows; ++r) {
    std::string line = "g";
    line += std::to_string(r);
    line += " 1 ";
    line += std::to_string(1000 + r);
    for (int c = 0; c < cols; ++c) {
      char number[32];
      // 17 significant digits are enough to bring a double back bit for bit.
      std::snprintf(number, sizeof number, " %.17g", u(rng));
      // Every 997th value in file order, starting with the very first, is missing. The random
      // number is drawn either way, so the other values do not shift.
      if ((r * cols + c) % 997 == 0)
        line += " NA";
      else
        line += number;
    }
    lines.push_back(line);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

// The lines are parsed on threads in batches; the arrays, the doubling messages and, for a
// file with faults, the first fault in file order are those of one thread.
TEST(InputMatrixReader, ThreadsReadTheSameBytesAndReportTheFirstFault) {
  const std::vector<std::string> lines = expression_lines(3000, 400);
  const std::string path = write_file("threads_expr.txt", joined(lines));
  const Reading one = read_with_threads(path, 3, 0, 1);
  ASSERT_TRUE(one.status.ok()) << one.status.text;
  ASSERT_EQ(one.rows, 3000);
  // 3000 * 400 = 1,200,000 values pass the starting capacity. Without a doubling message the
  // comparison of err below would only compare empty texts.
  ASSERT_NE(one.err.find("Matrix size is doubled"), std::string::npos);
  for (int threads : {2, 7, 15}) {
    const Reading t = read_with_threads(path, 3, 0, threads);
    ASSERT_TRUE(t.status.ok()) << t.status.text;
    EXPECT_EQ(t.rows, one.rows);
    EXPECT_EQ(t.cols, one.cols);
    EXPECT_EQ(t.missing, one.missing);
    EXPECT_EQ(t.err, one.err);
    EXPECT_EQ(t.headers, one.headers);
    EXPECT_EQ(0, std::memcmp(t.values.data(), one.values.data(), 8 * one.values.size()));
    EXPECT_EQ(t.values.size(), one.values.size());
  }

  struct Fault {
    const char* name;
    std::vector<std::pair<int, std::string>> edits;  // line (from 0), its new text
    std::string message;
  };
  const std::string short_line = "g 1 1 2 3";
  const std::vector<Fault> faults = {
      {"late token", {{2901, "g 1 1 x"}, {2950, short_line}},
       "Numeric value is expected at line 2901 and column 3, but observed x"},
      {"count before token", {{1500, short_line}, {2800, "g 1 1 x"}},
       "The column size 2 do not match to 400 at line 1501\n"},
      {"first line", {{0, "g 1 1 1 y"}, {2999, short_line}},
       "Numeric value is expected at line 0 and column 4, but observed y"},
      {"last line", {{2999, short_line}}, "The column size 2 do not match to 400 at line 3000\n"},
  };
  for (const Fault& f : faults) {
    std::vector<std::string> edited = lines;
    for (const auto& [line, text] : f.edits) edited[line] = text;
    const std::string faulty = write_file("threads_fault.txt", joined(edited));
    // One thread gives the reference, and it is itself held to the expected text, so the threaded
    // runs cannot agree on a wrong message.
    const Reading ref = read_with_threads(faulty, 3, 0, 1);
    EXPECT_EQ(ref.status.text, f.message) << f.name;
    for (int threads : {2, 15}) {
      const Reading t = read_with_threads(faulty, 3, 0, threads);
      EXPECT_EQ(t.status.exit_status, ref.status.exit_status) << f.name;
      EXPECT_EQ(t.status.text, ref.status.text) << f.name << ", " << threads << " threads";
      EXPECT_EQ(t.err, ref.err) << f.name << ", " << threads << " threads";
    }
  }

  // A NUL byte late in the file: the read failure after the lines before it.
  std::string text = joined(lines);
  // 40 bytes before the end falls inside the last line, as a line holds 400 values.
  text[text.size() - 40] = '\0';
  const std::string nul = write_file("threads_nul.txt", text);
  const Reading ref = read_with_threads(nul, 3, 0, 1);
  ASSERT_FALSE(ref.status.ok());
  for (int threads : {2, 15})
    EXPECT_EQ(read_with_threads(nul, 3, 0, threads).status.text, ref.status.text);
}

// A square matrix is transposed in place, the symmetry check runs in bands, and both give
// one thread's values and its first refused pair (i, then j < i).
TEST(InputMatrixReader, SharingMatrixOnThreadsIsOneThreadsAndNamesTheFirstPair) {
  const int n = 300;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> a(static_cast<size_t>(n) * n);
  for (double& v : a) v = u(rng);
  std::string text;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      char number[32];
      // Written with 17 digits so that the exact comparison with a below holds.
      std::snprintf(number, sizeof number, "%s%.17g", c ? " " : "", a[r * n + c]);
      text += number;
    }
    text += "\n";
  }
  const std::string path = write_file("threads_k.txt", text);
  const Reading one = read_with_threads(path, 0, 1, 1);
  ASSERT_TRUE(one.status.ok());
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) ASSERT_EQ(one.values[c * n + r], a[r * n + c]);
  const Reading seven = read_with_threads(path, 0, 1, 7);
  EXPECT_EQ(0, std::memcmp(seven.values.data(), one.values.data(), 8 * one.values.size()));

  // Symmetric but for three pairs; (140, 120) comes first though (141, 3), in the same
  // band of rows, is met earlier there.
  std::vector<double> K(static_cast<size_t>(n) * n);
  // One draw fills both cells of a pair, so the matrix starts out exactly symmetric.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) K[i * n + j] = K[j * n + i] = u(rng);
  // Raising one cell of each pair by 0.5 goes far beyond the tolerance of 1e-6.
  for (auto [i, j] : {std::pair{200, 5}, std::pair{141, 3}, std::pair{140, 120}})
    K[i * n + j] += 0.5;
  std::vector<std::string> messages;
  for (int threads : {1, 2, 7}) {
    // A fresh copy for each run, since the check changes the matrix and an earlier run would spoil
    // the next.
    std::vector<double> copy = K;
    const Status s = ensure_symmetry_and_relax_diag(copy.data(), n, 1e-6, 0.0, threads);
    messages.push_back(s.text);
  }
  // rfind with position 0 tests for a prefix, which leaves out the two random values that end the
  // message.
  EXPECT_EQ(messages[0].rfind("FATAL ERROR : Kinship matrix (140,120) and (120,140)", 0), 0u)
      << messages[0];
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[2], messages[0]);
  std::vector<double> once = K, banded = K;
  // Copies the mirror cell back instead of subtracting 0.5, which could leave a rounding
  // difference behind.
  for (auto [i, j] : {std::pair{200, 5}, std::pair{141, 3}, std::pair{140, 120}})
    once[i * n + j] = banded[i * n + j] = K[j * n + i];
  or_end(ensure_symmetry_and_relax_diag(once.data(), n, 1e-6, 1e-10, 1));
  or_end(ensure_symmetry_and_relax_diag(banded.data(), n, 1e-6, 1e-10, 7));
  EXPECT_EQ(0, std::memcmp(once.data(), banded.data(), 8 * once.size()));

  // The NaN has the higher index and may be met first when the range is shared among threads, yet
  // the answer must be the lowest index, 3000001.
  std::vector<double> values(5000000, 1.0);
  values[4999990] = NAN;
  values[3000001] = INFINITY;
  EXPECT_EQ(first_non_finite(values.data(), values.size(), 1), 3000001u);
  EXPECT_EQ(first_non_finite(values.data(), values.size(), 15), 3000001u);
}

// A sharing matrix is reserved square from its first line only when the file can hold that
// many values: a first line of 200,000 values is a fault to report, not 320 GB to reserve.
TEST(InputMatrixReader, MalformedFirstLineOfASharingMatrixReservesNothing) {
  // The text is only about 400 kB, far too short for the 200,000 * 200,000 values its first line
  // promises.
  std::string text;
  for (int c = 0; c < 200000; ++c) text += c ? " 0" : "0";
  text += "\n1 2 3\n";
  const std::string path = write_file("wide_k.txt", text);
  for (int threads : {1, 15}) {
    const Reading r = read_with_threads(path, 0, 1, threads);
    EXPECT_EQ(r.status.text, "The column size 3 do not match to 200000 at line 2\n");
  }
}
