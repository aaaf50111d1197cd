// The gene-level pass's totals: folding in any order, the permutation file, the gene table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gene_table.h"

namespace {

constexpr int T = 2, COUNT = 24;
const std::vector<int> SAMPLES = {30, 41};
const std::vector<std::string> GENES = {"gA", "gB", "gC", "gD"};

PermutationTotals empty_totals() {
  PermutationTotals t;
  start_totals(t, T, 3, COUNT, 77, SAMPLES, GENES);
  return t;
}

// Blocks of SNPs 10 b ... 10 b + 9: random genes, leads (p on a coarse grid, so that blocks
// tie) and bests. Gene gD never has a cis SNP.
std::vector<BlockPermutation> random_blocks(int count, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 0.6f);
  std::uniform_int_distribution<int> grid(1, 4);
  std::vector<BlockPermutation> blocks(count);
  for (int b = 0; b < count; ++b) {
    BlockPermutation& p = blocks[b];
    for (int g = 0; g < 3; ++g) {
      if ((b + g) % 3 == 0) continue;
      p.genes.push_back(g);
      p.n_snps.push_back(1 + (b + g) % 5);
      for (int k = 0; k < T; ++k) {
        const bool has = (b + k) % 4 != 0;
        p.has_lead.push_back(has ? 1 : 0);
        GeneLead lead;
        lead.snp_index = 10 * b + g;
        lead.snp = "rs" + std::to_string(lead.snp_index);
        lead.distance = 1000 - 37 * b;
        lead.beta = -0.5 + 0.1 * b;
        lead.se = 0.2;
        lead.p = 0.001 * grid(rng);
        lead.abs_r = 0.3;
        p.leads.push_back(lead);
        for (int j = 0; j <= COUNT; ++j) p.bests.push_back(u(rng));
      }
    }
  }
  return blocks;
}

std::string temporary_path(const char* name) {
  return testing::TempDir() + "/gene_table_" + std::to_string(getpid()) + "_" + name;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(GeneTable, TotalsFoldInAnyOrderAndThroughTheFile) {
  // One run folds its blocks in SNP order; any other order, and chunks written to their
  // files, read back and folded, give the same totals and the same table. Among leads of
  // equal p the smaller SNP index wins.
  std::mt19937 rng(5);
  const std::vector<BlockPermutation> blocks = random_blocks(9, rng);
  PermutationTotals in_order = empty_totals(), reversed = empty_totals();
  for (const BlockPermutation& b : blocks) fold_block(in_order, b);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) fold_block(reversed, *it);
  PermutationTotals merged;
  for (int chunk = 0; chunk < 3; ++chunk) {
    PermutationTotals part = empty_totals();
    for (int b = 3 * chunk; b < 3 * chunk + 3; ++b) fold_block(part, blocks[b]);
    const std::string path = temporary_path(("chunk" + std::to_string(chunk)).c_str());
    ASSERT_TRUE(write_permutation_file(path, part).ok());
    PermutationTotals read;
    const Status got = read_permutation_file(path, chunk == 0 ? merged : read);
    ASSERT_TRUE(got.ok()) << got.text;
    if (chunk > 0) {
      ASSERT_TRUE(fold_chunk(merged, read, path.c_str()).ok());
    }
    std::remove(path.c_str());
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string table = gene_table_text(in_order, nan, 7, 1);
  EXPECT_EQ(gene_table_text(reversed, nan, 7, 1), table);
  EXPECT_EQ(gene_table_text(merged, nan, 7, 3), table);
  for (size_t c = 0; c < in_order.of.size(); ++c) {
    const GeneTissueTotals &a = in_order.of[c], &b = merged.of[c];
    EXPECT_EQ(a.n_snps, b.n_snps);
    EXPECT_EQ(a.has_lead, b.has_lead);
    EXPECT_EQ(a.bests, b.bests);
    if (a.has_lead) {
      EXPECT_EQ(a.lead.snp_index, b.lead.snp_index);
      EXPECT_EQ(a.lead.snp, reversed.of[c].lead.snp);
      // The lead is the first SNP of the smallest p over all blocks.
      long long want = -1;
      double best = 2.0;
      for (const BlockPermutation& blk : blocks)
        for (size_t i = 0; i < blk.genes.size(); ++i) {
          const size_t at = i * T + c % T;
          if (static_cast<size_t>(blk.genes[i]) != c / T || !blk.has_lead[at]) continue;
          if (blk.leads[at].p < best) {
            best = blk.leads[at].p;
            want = blk.leads[at].snp_index;
          }
        }
      EXPECT_EQ(a.lead.snp_index, want) << "cell " << c;
    }
  }
  EXPECT_EQ(in_order.of[3 * T].n_snps, 0);  // gD
}

TEST(GeneTable, FileRefusesWhatIsNotOneItWrote) {
  std::mt19937 rng(9);
  PermutationTotals t = empty_totals();
  for (const BlockPermutation& b : random_blocks(4, rng)) fold_block(t, b);
  const std::string path = temporary_path("file");
  ASSERT_TRUE(write_permutation_file(path, t).ok());
  const std::string bytes = file_bytes(path);
  PermutationTotals back;
  ASSERT_TRUE(read_permutation_file(path, back).ok());
  EXPECT_EQ(back.genes, GENES);
  EXPECT_EQ(back.seed, 77u);
  EXPECT_EQ(gene_table_text(back, 0.5, 15, 1), gene_table_text(t, 0.5, 15, 1));
  // Every cut is refused as cut short (or, within the magic bytes, as no such file).
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 7) {
    put_bytes(path, bytes.substr(0, cut));
    const Status got = read_permutation_file(path, back);
    EXPECT_FALSE(got.ok()) << "cut at " << cut;
    EXPECT_TRUE(got.text.find(cut < 8 ? "is not a permutation file" : "is cut short") !=
                std::string::npos)
        << cut << ": " << got.text;
  }
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x10;
  put_bytes(path, flipped);
  EXPECT_NE(read_permutation_file(path, back).text.find("its checksum does not match"),
            std::string::npos);
  put_bytes(path, bytes + "x");
  EXPECT_FALSE(read_permutation_file(path, back).ok());
  std::remove(path.c_str());
  EXPECT_NE(read_permutation_file(path, back).text.find("Cannot read file"), std::string::npos);

  // Totals of another run are refused by name.
  PermutationTotals other = empty_totals();
  other.seed = 78;
  EXPECT_NE(fold_chunk(t, other, "x.perm").text.find("under seed 78, but this run has 24 under seed 77"),
            std::string::npos);
  other = empty_totals();
  other.n = {30, 40};
  EXPECT_NE(check_same_run(t, other, "x.perm").text.find("tissues of other sizes"), std::string::npos);
  other = empty_totals();
  other.genes[1] = "gX";
  EXPECT_NE(check_same_run(t, other, "x.perm").text.find("other genes"), std::string::npos);
}

TEST(GeneTable, RowsOfGenesWithoutSnpsLeadsOrEnoughPermutations) {
  // gA: a lead in tissue 1, none in tissue 2 (constant there); gB: no cis SNP. Nine
  // permutations: p_empirical, but no beta fit and no q.
  PermutationTotals t;
  start_totals(t, T, 3, 9, 1, SAMPLES, {"gA", "gB"});
  BlockPermutation b;
  b.genes = {0};
  b.n_snps = {4};
  b.has_lead = {1, 0};
  b.leads.resize(2);
  b.leads[0] = GeneLead{12, "rs12", -250, 0.75, 0.25, 0.004, 0.5};
  b.bests.assign(2 * 10, 0.0f);
  for (int j = 0; j < 10; ++j) b.bests[j] = j == 0 ? 0.5f : 0.1f * j;  // 5 of 9 at least 0.5
  fold_block(t, b);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(gene_table_text(t, nan, 7, 2),
            std::string(GENE_TABLE_HEADER) + "\n" +
                "gA\t1\t4\trs12\t-250\t0.75\t0.25\t0.004\t25\tNA\tNA\tNA\t0.6\tNA\tNA\n"
                "gA\t2\t4\tNA\tNA\tNA\tNA\tNA\t36\tNA\tNA\tNA\tNA\tNA\tNA\n"
                "gB\t1\t0\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\n"
                "gB\t2\t0\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\n");
}

}  // namespace
