// The fast engine's REML search driven through the engine seam, pair by pair against the
// literal engine: the identities on the run's decomposition (individual-sized and
// sample-sized), the grid scan whose maximum lies at either end or inside the range, the
// bisections (alone in their grid interval, or sharing its expansion with other genes of
// the batch), both ways to the gene products (the whole block, a list of genes).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine.h"
#include "fast_model.h"
#include "test_engine_fast_world.h"

namespace {

using fast_test::make_world;
using fast_test::WorldShape;

constexpr int BLOCK = 4;

struct SnpResult {
  SnpStatus status = SnpStatus::skip;
  PairResults pairs;
};

std::vector<SnpResult> run_engine(Engine* engine, const fast_test::World& w,
                                  const std::vector<int>& genes, int snps) {
  Diagnostics d;
  std::vector<SnpResult> out;
  for (int first = 0; first < snps; first += BLOCK) {
    const int count = std::min(BLOCK, snps - first);
    const std::vector<double> cols = fast_test::snp_block(w, first, count, BLOCK);
    const std::vector<char> present(BLOCK, 1);
    engine->prepare_block(cols.data());
    for (int b = 0; b < count; ++b) {
      SnpResult r;
      r.status = engine->prepare_snp(b, d);
      if (r.status == SnpStatus::analyse)
        engine->fit_pairs(genes.data(), static_cast<int>(genes.size()), r.pairs, d);
      out.push_back(std::move(r));
    }
  }
  EXPECT_TRUE(d.fatal.ok());
  return out;
}

std::vector<SnpResult> run(EngineKind kind, const fast_test::World& w, const std::vector<int>& genes,
                           int snps) {
  Diagnostics d;
  std::unique_ptr<Engine> engine = prepare_run(kind, fast_test::run_inputs(w, BLOCK), d);
  EXPECT_NE(engine, nullptr);
  EXPECT_TRUE(d.fatal.ok());
  return run_engine(engine.get(), w, genes, snps);
}

// Within 1e-9 relative or 1e-12 absolute, not-a-numbers alike (the agreement of the
// result files, before their formatting).
::testing::AssertionResult agree(const std::vector<double>& fast, const std::vector<double>& literal,
                                 const std::string& what) {
  if (fast.size() != literal.size()) return ::testing::AssertionFailure() << what << ": sizes";
  for (size_t i = 0; i < fast.size(); ++i) {
    const double a = fast[i], b = literal[i];
    if (std::isnan(a) || std::isnan(b)) {
      if (std::isnan(a) != std::isnan(b)) return ::testing::AssertionFailure() << what << "[" << i << "]: NaN";
      continue;
    }
    const double d = std::fabs(a - b);
    if (d > 1e-12 && d > 1e-9 * std::max(std::fabs(a), std::fabs(b)))
      return ::testing::AssertionFailure() << what << "[" << i << "]: " << a << " against " << b;
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  const char* what;
  WorldShape shape;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"individual-sized, shared individuals", {{24, 20, 26}, 26, 2, 40, 8}});
  WorldShape dense{{22, 25}, 25, 1, 40, 8};
  dense.dense = true;
  dense.seed = 2;
  c.push_back({"individual-sized, dense relatedness", dense});
  WorldShape disjoint{{20, 18}, 0, 1, 40, 8};
  disjoint.disjoint = true;
  disjoint.dense = true;
  disjoint.seed = 3;
  c.push_back({"sample-sized, every individual in one tissue", disjoint});
  // (K proportional to the identity leaves the variance ratio unidentifiable: dense.)
  c.push_back({"sample-sized, one tissue", {{40}, 40, 2, 40, 8, true, false, 4}});
  return c;
}

TEST(FastSearch, AgreesWithTheLiteralEnginePairByPair) {
  double lowest = 1.0, highest = 0.0;
  int inside = 0;
  for (const Case& c : cases()) {
    const fast_test::World w = make_world(c.shape);
    std::vector<int> all(w.G), some;
    std::iota(all.begin(), all.end(), 0);
    for (int g = 0; g < w.G; g += 3) some.push_back(g);  // a list of genes, not every gene
    for (const std::vector<int>* genes : {&all, &some}) {
      const auto fast = run(EngineKind::fast, w, *genes, c.shape.snps);
      const auto literal = run(EngineKind::literal, w, *genes, c.shape.snps);
      ASSERT_EQ(fast.size(), literal.size());
      for (size_t s = 0; s < fast.size(); ++s) {
        const std::string what = std::string(c.what) + ", SNP " + std::to_string(s) +
                                 (genes == &all ? ", all genes" : ", some genes");
        ASSERT_EQ(fast[s].status, literal[s].status) << what;
        if (fast[s].status != SnpStatus::analyse) continue;
        const PairResults& f = fast[s].pairs;
        const PairResults& l = literal[s].pairs;
        EXPECT_TRUE(agree(f.p_tbt, l.p_tbt, what + " p_tbt"));
        EXPECT_TRUE(agree(f.beta, l.beta, what + " beta"));
        EXPECT_TRUE(agree(f.sigma, l.sigma, what + " sigma"));
        EXPECT_TRUE(agree(f.R, l.R, what + " R"));
        EXPECT_TRUE(agree(f.share, l.share, what + " share"));
        EXPECT_EQ(f.literal_pairs, 0) << what;
        for (double v : f.share) {
          lowest = std::min(lowest, v);
          highest = std::max(highest, v);
          inside += v > 1e-3 && v < 0.999;
        }
      }
    }
  }
  // The searches ended at the upper end of the grid (a share of 1 / (1 + e^10)), near its
  // lower end and inside it.
  EXPECT_LT(lowest, 1e-4);
  EXPECT_GT(highest, 0.999);
  EXPECT_GT(inside, 100);
}

// A gene's results do not depend on the other genes of its batch (whether its bisection
// shares an interval's expansion with them or not): alone, it gets the same numbers to
// rounding.
TEST(FastSearch, AGenesResultsDoNotDependOnItsCompany) {
  const fast_test::World w = make_world({{24, 20, 26}, 26, 2, 40, 4, false, false, 7});
  std::vector<int> all(w.G);
  std::iota(all.begin(), all.end(), 0);
  const auto together = run(EngineKind::fast, w, all, 4);
  for (int g : {0, 2, 17, 33}) {
    const auto alone = run(EngineKind::fast, w, {g}, 4);
    for (size_t s = 0; s < alone.size(); ++s) {
      if (alone[s].status != SnpStatus::analyse) continue;
      const int T = w.layout.T;
      const PairResults& a = alone[s].pairs;
      const PairResults& t = together[s].pairs;
      const std::vector<double> beta(t.beta.begin() + g * T, t.beta.begin() + (g + 1) * T);
      const std::vector<double> sigma(t.sigma.begin() + g * T, t.sigma.begin() + (g + 1) * T);
      EXPECT_TRUE(agree(a.beta, beta, "beta of gene " + std::to_string(g)));
      EXPECT_TRUE(agree(a.sigma, sigma, "sigma of gene " + std::to_string(g)));
      EXPECT_TRUE(agree(a.share, {t.share[g]}, "share of gene " + std::to_string(g)));
    }
  }
}

// The grid tables from the run's basis tell the grid scan the signs the full tables give:
// the same results as with every column in full, and as with bounds so wide that most
// points between the ends are computed in full.
TEST(FastSearch, TheGridsBasisGivesTheResultsOfTheFullTables) {
  for (bool dense : {false, true}) {
    WorldShape shape{{24, 20, 26}, 26, 2, 40, 8};
    shape.dense = dense;
    shape.seed = dense ? 12 : 13;
    const fast_test::World w = make_world(shape);
    std::vector<int> all(w.G);
    std::iota(all.begin(), all.end(), 0);
    std::vector<std::vector<SnpResult>> results;
    for (int variant = 0; variant < 3; ++variant) {
      Diagnostics d;
      std::unique_ptr<Engine> literal;
      std::shared_ptr<const FastRun> run = build_fast_run(fast_test::run_inputs(w, BLOCK), d, &literal);
      ASSERT_NE(run, nullptr);
      ASSERT_GT(run->kb, 0);
      // The run is the test's own: made mutable here to take its basis away or widen its bounds.
      FastRun& r = const_cast<FastRun&>(*run);
      if (variant == 1) r.kb = 0;
      if (variant == 2)
        for (double& e : r.grid_eps) e = 1e-2;
      std::unique_ptr<Engine> engine = fast_engine(run);
      results.push_back(run_engine(engine.get(), w, all, shape.snps));
    }
    for (int variant : {1, 2})
      for (size_t s = 0; s < results[0].size(); ++s) {
        const std::string what = std::string(dense ? "dense" : "sharing") + ", variant " +
                                 std::to_string(variant) + ", SNP " + std::to_string(s);
        const SnpResult& a = results[0][s];
        const SnpResult& b = results[variant][s];
        ASSERT_EQ(a.status, b.status) << what;
        if (a.status != SnpStatus::analyse) continue;
        EXPECT_TRUE(agree(a.pairs.beta, b.pairs.beta, what + " beta"));
        EXPECT_TRUE(agree(a.pairs.sigma, b.pairs.sigma, what + " sigma"));
        EXPECT_TRUE(agree(a.pairs.R, b.pairs.R, what + " R"));
        EXPECT_TRUE(agree(a.pairs.share, b.pairs.share, what + " share"));
        EXPECT_EQ(a.pairs.literal_pairs, b.pairs.literal_pairs) << what;
      }
  }
}

}  // namespace
