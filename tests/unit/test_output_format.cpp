// Result-line text and shell quoting of the launch script.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "results.h"

namespace {

// Checks the text of result lines, the quoting of shell words and the formatting of numbers. The
// first two compare hand-made input with fixed strings; append_number is instead compared with
// snprintf over a large set of doubles and precisions, built from special values, powers of ten
// and random numbers. printf_number supplies the reference text and from_bits turns random
// integers into doubles.
TEST(ResultLines, NumberFormatAndFieldLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  PairResults r;
  r.resize(2, 1, true);
  r.p_tbt = {0.5, 1.2e-5};
  r.beta = {0.123456789, -2.0};
  r.sigma = {nan, inf};
  r.R = {1, 0.25, 0.5, 1};  // column-major: R(0,1) = 0.5, R(1,0) = 0.25
  r.share = {0.4567};
  ResultLines all;
  for (bool& in : all.in) in = true;
  ResultText text;
  format_pair(r, 0, "rs1", "g1", 3, ResultLines{}, text);
  EXPECT_EQ(text.of[TBT], "rs1:g1 0.5 1.2e-05\n");
  EXPECT_EQ(text.of[BETA], "");
  text.clear();
  format_pair(r, 0, "rs1", "g1", 7, all, text);
  EXPECT_EQ(text.of[BETA], "rs1:g1 0.1234568 nan -2 inf\n");
  // Written row by row although R is stored by column: R(0,1) is element 0 + 2 * 1 = 2, which
  // holds 0.5.
  EXPECT_EQ(text.of[CORR], "1 0.5 0.25 1\n");
  EXPECT_EQ(text.of[SIGMAG], "0.4567\n");
  std::string number;
  append_number(number, 0, 0.4567);  // precision 0 behaves as 1
  number += ' ';
  append_number(number, -3, 1.0 / 3);  // negative precision behaves as the default 6
  EXPECT_EQ(number, "0.5 0.333333");
}

TEST(ShellQuote, SafeWordsStayAsTheyAreOthersAreSingleQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"res.SNP.0.mm.beta.std.txt.gz", "res.SNP.0.mm.beta.std.txt.gz"},
      {"/opt/m/Ombrant.jar", "/opt/m/Ombrant.jar"},
      {"a-b_c,d:e=f+g@h%i", "a-b_c,d:e=f+g@h%i"},
      {"my dir/x", "'my dir/x'"},
      {"a;rm -rf ~", "'a;rm -rf ~'"},
      {"$HOME/x", "'$HOME/x'"},
      {"it's", "'it'\\''s'"},
      {"`cmd`", "'`cmd`'"},
      {"", "''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

}  // namespace

namespace {

// In C a negative precision passed through the asterisk counts as absent, giving 6, and 0 counts
// as 1. The returned size is used as the length, so the text must fit the buffer; 800 digits with
// sign, point and exponent do.
std::string printf_number(int n_digits, double value) {
  char buffer[2048];
  int size = std::snprintf(buffer, sizeof buffer, "%-.*lg", n_digits, value);
  return std::string(buffer, size);
}

double from_bits(uint64_t bits) {
  double v;
  // Copying the bytes keeps the bit pattern without breaking the aliasing rules.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Numbers are written as "%-.*lg" writes them, byte for byte: random bit patterns (every
// exponent, subnormals), values next to every power of ten and to the rounding points of
// each precision, the special values; every precision 1-17, 0 and negative ones, and the
// 800-digit cap.
TEST(NumberFormat, EqualsPrintfByteForByte) {
  // The fixed seed repeats the same bit patterns in each run.
  std::mt19937_64 random(20261221);
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, 9.5, 0.05, 1e-5, 9.9999995e-5,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest()};
  for (int e = -324; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // The factors sit where rounding carries into a new digit: 9.5 at one digit becomes 10, so the
    // exponent grows by one. At the ends of the range p itself is 0 for -324, and 5 * p overflows
    // to infinity for 308.
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 5 * p, 9.5 * p,
                     9.95 * p, 9.9999999999 * p, -p})
      values.push_back(v);
  }
  for (int i = 0; i < 200000; ++i) values.push_back(from_bits(random()));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 100000; ++i) values.push_back(unit(random));  // p-values
  for (double v : values) {
    for (int digits = -2; digits <= 17; ++digits) {
      std::string ours;
      append_number(ours, digits, v);
      // The bits identify the failing value exactly, which a printed NaN would not.
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      ASSERT_EQ(ours, printf_number(digits, v)) << "digits " << digits << " bits " << std::hex
                                               << bits;
    }
  }
  // Long precisions run on every 97th value only, about 3,100 of them.
  for (size_t i = 0; i < values.size(); i += 97) {
    for (int digits : {30, 400, 767, 800}) {
      std::string ours;
      append_number(ours, digits, values[i]);
      ASSERT_EQ(ours, printf_number(digits, values[i])) << "digits " << digits;
    }
    std::string capped;
    // A double has at most 767 significant decimal digits and this format drops trailing zeros, so
    // 800 digits already give the exact value.
    append_number(capped, 5000, values[i]);  // beyond 800 nothing changes
    ASSERT_EQ(capped, printf_number(800, values[i]));
  }
  // And the texts themselves where printf's rules are easy to get wrong.
  const struct {
    int digits;
    double value;
    const char* text;
  } known[] = {{7, 0.123456789, "0.1234568"}, {3, 1.2e-5, "1.2e-05"}, {7, 1e-5, "1e-05"},
               {7, 100000.0, "100000"},    {7, 1e7, "1e+07"},     {1, 9.5, "1e+01"},
               {3, 0.000123456, "0.000123"}, {7, -0.0, "-0"},     {17, 0.1, "0.10000000000000001"}};
  // Exponent form is used when the decimal exponent is below -4 or not less than the precision:
  // 1e7 at 7 digits gives 1e+07, 100000 stays plain, and 0.000123456, with exponent -4, stays
  // plain too.
  for (const auto& k : known) {
    std::string ours;
    append_number(ours, k.digits, k.value);
    EXPECT_EQ(ours, k.text) << k.digits << " " << k.value;
  }
}

}  // namespace
