// Result-line text and shell quoting of the launch script.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "results.h"

namespace {

std::string read_gz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[4096];
  int got;
  while ((got = gzread(f, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  gzclose(f);
  return text;
}

TEST(ResultLines, NumberFormatAndFieldLayout) {
  auto dir = std::filesystem::temp_directory_path() / "corvane_test_output";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "lines.gz").string();
  FileHandle h = open_file(path.c_str(), 1, 1);
  const double p[2] = {0.5, 1.2e-5};
  write_label(h, "rs1:g1");
  write_value_list(h, 3, p, 2);
  const double beta[2] = {0.123456789, -2.0}, sigma[2] = {std::numeric_limits<double>::quiet_NaN(),
                                                          std::numeric_limits<double>::infinity()};
  write_label(h, "rs1:g1");
  write_effect_pairs(h, 7, beta, sigma, 2);
  const double R[4] = {1, 0.25, 0.5, 1};  // column-major: R(0,1) = 0.5, R(1,0) = 0.25
  write_correlation_line(h, 7, R, 2);
  write_share_line(h, 0, 0.4567);   // precision 0 behaves as 1
  write_share_line(h, -3, 1.0 / 3);  // negative precision behaves as the default 6
  ASSERT_EQ(close_file(h), 0);
  EXPECT_EQ(read_gz(path),
            "rs1:g1 0.5 1.2e-05\n"
            "rs1:g1 0.1234568 nan -2 inf\n"
            "1 0.5 0.25 1\n"
            "0.5\n"
            "0.333333\n");
  std::filesystem::remove_all(dir);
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
