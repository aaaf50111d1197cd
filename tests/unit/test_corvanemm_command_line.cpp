// Defaults of the settings the option loop leaves alone.
#include <gtest/gtest.h>
#include <getopt.h>

#include <climits>
#include <string>
#include <vector>

#include "corvane_main.h"

namespace {

TEST(CommandLine, EveryLineOfTheGenotypeFileByDefault) {
  std::vector<std::string> words = {"CorvaneMM", "--output", "x", "--start_snp_index", "5"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  RunSettings s;
  optind = 0;
  parse_options(static_cast<int>(words.size()), argv.data(), s);
  EXPECT_EQ(s.start_snp_index, 5);
  EXPECT_EQ(s.end_snp_index, INT_MAX);  // once 20,000,000: larger files lost their tail
  EXPECT_EQ(s.nthreads, 1);
  EXPECT_EQ(s.literal, 0);
}

}  // namespace
