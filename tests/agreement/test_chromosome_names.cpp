// Chromosome names: CorvaneMM's reader (read_chromosome) and corvane-prep's mapping
// (prep::chrom_code) against one table, so that a name prep writes or drops reads the
// same way in CorvaneMM. Prep writes codes only; CorvaneMM reads them and the names a VCF
// or BED carries.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "chromosome.h"
#include "prep.h"

namespace {

constexpr int kRefused = INT_MIN;  // CorvaneMM ends the run on this name

struct Name {
  const char* text;
  int corvane;  // read_chromosome's code, or kRefused
  int prep;     // chrom_code's code; 0: prep drops the SNP or gene
};

const Name kNames[] = {
    // What prep maps, CorvaneMM maps alike.
    {"1", 1, 1},          {"chr1", 1, 1},       {"22", 22, 22},      {"chr22", 22, 22},
    {"Chr7", 7, 7},       {"CHR7", 7, 7},       {"cHr9", 9, 9},      {"X", 23, 23},
    {"x", 23, 23},        {"chrX", 23, 23},     {"chrx", 23, 23},    {"Y", 24, 24},
    {"chrY", 24, 24},     {"y", 24, 24},        {"M", 25, 25},       {"m", 25, 25},
    {"MT", 25, 25},       {"Mt", 25, 25},       {"mt", 25, 25},      {"chrM", 25, 25},
    {"chrMT", 25, 25},    {"CHRmt", 25, 25},
    // Plain integers prep does not write keep their value in CorvaneMM, as before.
    {"23", 23, 0},        {"24", 24, 0},        {"25", 25, 0},       {"26", 26, 0},
    {"0", 0, 0},          {"01", 1, 0},         {"+3", 3, 0},        {"-1", -1, 0},
    {"2147483647", INT_MAX, 0},
    // Everything else is refused by CorvaneMM and dropped by prep.
    {"2147483648", kRefused, 0}, {"-2147483649", kRefused, 0}, {"", kRefused, 0},
    {"chr", kRefused, 0},        {"chrUn", kRefused, 0},       {"chrUn_KI270302v1", kRefused, 0},
    {"GL000192.1", kRefused, 0}, {"chr1_random", kRefused, 0}, {"1a", kRefused, 0},
    {"1e3", kRefused, 0},        {"XY", kRefused, 0},          {"mT", kRefused, 0},
    {"chrmT", kRefused, 0},      {"chrchr1", kRefused, 0},     {"chr23", kRefused, 0},
    {"chr0", kRefused, 0},       {"chr01", kRefused, 0},       {"chr+1", kRefused, 0},
    {"chr-1", kRefused, 0},      {"chr100", kRefused, 0},      {"NA", kRefused, 0},
    {"+", kRefused, 0},          {"-", kRefused, 0},           {"+-1", kRefused, 0},
    {"++1", kRefused, 0},        {" 1", kRefused, 0},
};

}  // namespace

TEST(ChromosomeNames, CorvaneReadsTheTable) {
  for (const Name& n : kNames) {
    int code = -7;
    const bool read = read_chromosome(n.text, code);
    if (n.corvane == kRefused) {
      EXPECT_FALSE(read) << "'" << n.text << "' read as " << code;
    } else {
      EXPECT_TRUE(read) << "'" << n.text << "' refused";
      EXPECT_EQ(code, n.corvane) << "'" << n.text << "'";
    }
  }
}

TEST(ChromosomeNames, PrepMapsTheTable) {
  for (const Name& n : kNames) EXPECT_EQ(prep::chrom_code(n.text), n.prep) << "'" << n.text << "'";
}

TEST(ChromosomeNames, EveryNamePrepKeepsReadsAsPrepWritesIt) {
  for (const Name& n : kNames)
    if (n.prep != 0) {
      EXPECT_EQ(n.corvane, n.prep) << "'" << n.text << "'";
      // What prep writes for it reads back as the same code.
      int code = -7;
      EXPECT_TRUE(read_chromosome(std::to_string(n.prep), code));
      EXPECT_EQ(code, n.prep);
    }
}
