// Result-line text and shell quoting of the launch script.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "results.h"

namespace {

// Formats one small hand-filled PairResults and compares each kind of result line with its exact
// text, then checks which words shell_quote leaves bare and which it wraps.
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
  ResultLines all{true, true, true};
  ResultText text;
  // A default ResultLines still yields the tbt line but leaves beta empty.
  format_pair(r, 0, "rs1", "g1", 3, ResultLines{}, text);
  EXPECT_EQ(text.tbt, "rs1:g1 0.5 1.2e-05\n");
  EXPECT_EQ(text.beta, "");
  text.clear();
  format_pair(r, 0, "rs1", "g1", 7, all, text);
  // Beta and sigma alternate: beta 0, sigma 0, beta 1, sigma 1.
  EXPECT_EQ(text.beta, "rs1:g1 0.1234568 nan -2 inf\n");
  EXPECT_EQ(text.corr, "1 0.5 0.25 1\n");
  EXPECT_EQ(text.sigmag, "0.4567\n");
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
  // Inside single quotes a quote cannot be escaped, so it's closes the quoting, adds an escaped
  // quote and reopens it. An empty word needs '' or it would vanish.
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

}  // namespace
