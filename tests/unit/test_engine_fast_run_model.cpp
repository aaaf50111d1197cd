// The fast engine's run model: samples grouped by identical rows of K, the choice between
// the individual-sized, sample-sized and literal run models, and the decomposition each
// makes, against the sample-sized one of the same projected matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fast_model.h"
#include "literal.h"
#include "test_engine_fast_world.h"

namespace {

using fast_test::make_world;
using fast_test::RIDGE;
using fast_test::WorldShape;

// K (column-major) of samples with the given individuals and relatedness K_ind; diagonal
// before the ridge in `diagonal`, the ridge added to K's.
std::vector<double> expanded(const std::vector<int>& ind, const std::vector<double>& K_ind, int M,
                             std::vector<double>& diagonal) {
  const int N = static_cast<int>(ind.size());
  std::vector<double> K(static_cast<size_t>(N) * N);
  diagonal.resize(N);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) K[i + static_cast<size_t>(j) * N] = K_ind[ind[i] + static_cast<size_t>(ind[j]) * M];
  for (int i = 0; i < N; ++i) {
    diagonal[i] = K[i + static_cast<size_t>(i) * N];
    K[i + static_cast<size_t>(i) * N] += RIDGE;
  }
  return K;
}

TEST(FastRunModel, GroupsSamplesByIdenticalRowsBeforeTheRidge) {
  struct Case {
    const char* what;
    std::vector<int> individual;
    std::vector<double> K_ind;  // 3 x 3
    std::vector<int> expected_of;
  };
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<double> related = {1.02, 0.25, -0.1, 0.25, 0.97, 0.4, -0.1, 0.4, 1.0};
  const std::vector<Case> cases = {
      {"shared individuals", {0, 1, 0, 2, 1, 0}, identity, {0, 1, 0, 2, 1, 0}},
      {"dense relatedness, groups numbered by first sample", {2, 0, 2, 1, 0, 1}, related, {0, 1, 0, 2, 1, 2}},
      {"every individual once", {0, 1, 2}, related, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<double> diagonal;
    const std::vector<double> K = expanded(c.individual, c.K_ind, 3, diagonal);
    const int N = static_cast<int>(c.individual.size());
    const SampleGroups g = group_identical_rows(K.data(), diagonal.data(), N);
    EXPECT_EQ(g.of, c.expected_of) << c.what;
    for (int a = 0; a < g.r; ++a) {
      EXPECT_EQ(g.of[g.first[a]], a) << c.what;
      EXPECT_EQ(std::count(g.of.begin(), g.of.end(), a), g.size[a]) << c.what;
    }
  }
}

TEST(FastRunModel, RowsThatDifferAnywhereAreApart) {
  // Samples 0 and 1 of one individual, and sample 2 alike but for one entry: its diagonal
  // (0.9 before the ridge), or its relation to sample 3. -0 equals 0.
  const int N = 4;
  std::vector<double> K0 = {1, 1, 1, 0,  //
                            1, 1, 1, 0,  //
                            1, 1, 1, 0,  //
                            0, 0, 0, 1};
  std::vector<double> d = {1, 1, 1, 1};
  auto groups_of = [&](std::vector<double> K, std::vector<double> diag) {
    for (int i = 0; i < N; ++i) K[i * (N + 1)] += RIDGE;
    return group_identical_rows(K.data(), diag.data(), N).of;
  };
  EXPECT_EQ(groups_of(K0, d), (std::vector<int>{0, 0, 0, 1}));
  std::vector<double> diag = d;
  diag[2] = 0.9;
  EXPECT_EQ(groups_of(K0, diag), (std::vector<int>{0, 0, 1, 2})) << "diagonal before the ridge";
  std::vector<double> K = K0;
  K[2 + 3 * N] = K[3 + 2 * N] = 1e-300;
  EXPECT_EQ(groups_of(K, d), (std::vector<int>{0, 0, 1, 2})) << "an off-diagonal entry";
  K = K0;
  K[0 + 3 * N] = K[3 + 0 * N] = -0.0;
  EXPECT_EQ(groups_of(K, d), (std::vector<int>{0, 0, 0, 1})) << "-0 and 0";
}

TEST(FastRunModel, TheGroupsGiveBackTheLoadersMatrixBitForBit) {
  // Values whose sum with the ridge rounds: the rebuilt diagonal must round the same way.
  const std::vector<double> K_ind = {1.0 / 3, 0.1, 0.1, 7.0 / 9};
  const std::vector<int> ind = {0, 1, 1, 0, 1};
  std::vector<double> diagonal;
  const std::vector<double> K = expanded(ind, K_ind, 2, diagonal);
  const SampleGroups g = group_identical_rows(K.data(), diagonal.data(), 5);
  ASSERT_EQ(g.r, 2);
  const std::vector<double> Kr = group_matrix(g, K.data(), diagonal.data(), 5);
  EXPECT_EQ(Kr, (std::vector<double>{1.0 / 3, 0.1, 0.1, 7.0 / 9}));
  const std::vector<double> rebuilt = expand_groups(g, Kr, RIDGE, 5);
  ASSERT_EQ(rebuilt.size(), K.size());
  EXPECT_EQ(std::memcmp(rebuilt.data(), K.data(), K.size() * sizeof(double)), 0);
}

TEST(FastRunModel, DecisionAndItsLogLine) {
  struct Case {
    int N, r;
    bool semidefinite;
    RunModelKind kind;
    const char* line;
  };
  const Case cases[] = {
      {10, 5, true, RunModelKind::individual_sized, "Run model: individual-sized, r = 5"},
      {11, 5, true, RunModelKind::individual_sized, "Run model: individual-sized, r = 5"},
      {9, 5, true, RunModelKind::sample_sized,
       "Run model: sample-sized (r = 5 groups of identical rows among N = 9 samples, more than N/2)"},
      {10, 5, false, RunModelKind::literal,
       "Run model: sample-sized (the sharing matrix is not positive semi-definite)"},
      {10, 10, false, RunModelKind::literal,
       "Run model: sample-sized (the sharing matrix is not positive semi-definite)"},
  };
  for (const Case& c : cases) {
    const RunModelChoice choice = choose_run_model(c.N, c.r, c.semidefinite);
    EXPECT_EQ(choice.kind, c.kind) << c.line;
    EXPECT_EQ(run_model_line(choice, c.r), c.line);
  }
}

TEST(FastRunModel, SemidefinitenessIsThatOfKWithItsGroupSizes) {
  // [[1, 1 + e], [1 + e, 1]] has the eigenvalue -e; K, with s samples per group, has -s e:
  // that of D^1/2 K_r D^1/2. The test of K allows -1e-6.
  SampleGroups one_each;
  one_each.r = 2;
  one_each.size = {1, 1};
  SampleGroups four_each = one_each;
  four_each.size = {4, 4};
  auto Kr = [](double e) { return std::vector<double>{1, 1 + e, 1 + e, 1}; };
  const double shift = 1e-6 + RIDGE;
  EXPECT_TRUE(group_matrix_positive_definite(one_each, Kr(5e-7), shift));
  EXPECT_FALSE(group_matrix_positive_definite(one_each, Kr(2e-6), shift));
  EXPECT_FALSE(group_matrix_positive_definite(four_each, Kr(5e-7), shift));
  EXPECT_TRUE(group_matrix_positive_definite(four_each, Kr(2e-7), shift));
}

// The run model a world gets, and what the log says of it.
struct Built {
  std::shared_ptr<const FastRun> run;
  std::unique_ptr<Engine> literal;
  std::vector<std::string> lines;
};
Built build(const fast_test::World& w) {
  Built b;
  Diagnostics d;
  b.run = build_fast_run(fast_test::run_inputs(w, 4), d, &b.literal);
  b.lines = fast_test::log_only_lines(d);
  return b;
}

TEST(FastRunModel, TheRunsModelAndTheLinesThatNameIt) {
  fast_test::World shared = make_world({{12, 10, 14}, 14, 2});
  Built b = build(shared);
  ASSERT_NE(b.run, nullptr);
  EXPECT_EQ(b.run->model, RunModelKind::individual_sized);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"Run model: individual-sized, r = " +
                                               std::to_string(b.run->groups.r)}));
  // No N x N matrix is kept for the literal computation: it is rebuilt on first need.
  EXPECT_TRUE(b.run->literal->K.empty());
  ASSERT_TRUE(b.run->ensure_literal());
  EXPECT_EQ(b.run->literal->K, expand_groups(b.run->groups, b.run->Kr, RIDGE, shared.layout.N));

  WorldShape disjoint{{12, 10}, 0, 1};
  disjoint.disjoint = true;
  disjoint.dense = true;
  b = build(make_world(disjoint));
  ASSERT_NE(b.run, nullptr);
  EXPECT_EQ(b.run->model, RunModelKind::sample_sized);
  EXPECT_EQ(b.lines, (std::vector<std::string>{
                         "Run model: sample-sized (r = 22 groups of identical rows among N = 22 "
                         "samples, more than N/2)"}));

  fast_test::World indefinite = make_world({{12, 10, 14}, 14, 1});
  indefinite.K_ind[0 + 1 * 14] = indefinite.K_ind[1 + 0 * 14] = 1.5;
  b = build(indefinite);
  EXPECT_EQ(b.run, nullptr);
  ASSERT_NE(b.literal, nullptr);
  ASSERT_FALSE(b.lines.empty());
  EXPECT_EQ(b.lines[0], "Run model: sample-sized (the sharing matrix is not positive semi-definite)");
}

// The individual-sized decomposition: orthonormal vectors in the complement of the
// intercepts and covariates, eigenvectors of P_c K P_c there, and with the cluster (eps
// times the rest of the complement) the spectrum of the sample-sized decomposition.
TEST(FastRunModel, IndividualSizedDecompositionIsTheProjectedSpectrum) {
  for (bool dense : {false, true}) {
    WorldShape shape{{14, 11, 16}, 16, 2};
    shape.dense = dense;
    shape.seed = dense ? 5 : 6;
    const fast_test::World w = make_world(shape);
    const Built b = build(w);
    ASSERT_NE(b.run, nullptr);
    const FastRun& r = *b.run;
    ASSERT_EQ(r.model, RunModelKind::individual_sized);
    const int N = w.layout.N, nk = r.nk, Sc = r.Sc;
    EXPECT_EQ(r.mz + nk, N - Sc);
    EXPECT_EQ(r.lambda_z, RIDGE);
    const std::vector<double> K0 = fast_test::sample_matrix(w);
    for (int a = 0; a < nk; ++a) {
      const double* u = r.U.data() + static_cast<size_t>(a) * N;
      for (int b2 = 0; b2 <= a; ++b2) {
        const double* v = r.U.data() + static_cast<size_t>(b2) * N;
        double dot = 0.0;
        for (int i = 0; i < N; ++i) dot += u[i] * v[i];
        EXPECT_NEAR(dot, a == b2 ? 1.0 : 0.0, 1e-12);
      }
      // Orthogonal to the design columns, and K u = (lambda - eps) u there.
      for (int c = 0; c < Sc; ++c) {
        double dot = 0.0;
        for (int i = 0; i < N; ++i) dot += w.design[i + static_cast<size_t>(c) * N] * u[i];
        EXPECT_NEAR(dot, 0.0, 1e-11);
      }
      // P_c K u = (lambda - eps) u: K u less its part in each tissue's basis.
      std::vector<double> Ku(N, 0.0);
      for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) Ku[i] += K0[i + static_cast<size_t>(j) * N] * u[j];
      for (int k = 0; k < w.layout.T; ++k) {
        const int nk_ = w.layout.n[k], o = r.offset[k], q = r.C + 1;
        for (int c = 0; c < q; ++c) {
          const double* Q = r.basis[k].data() + static_cast<size_t>(c) * nk_;
          double coef = 0.0;
          for (int i = 0; i < nk_; ++i) coef += Q[i] * Ku[o + i];
          for (int i = 0; i < nk_; ++i) Ku[o + i] -= coef * Q[i];
        }
      }
      for (int i = 0; i < N; ++i)
        EXPECT_NEAR(Ku[i], (r.lambda_k[a] - RIDGE) * u[i], 1e-10 * std::max(1.0, r.lambda_k[a]));
    }
    // The sample-sized spectrum of the same matrix.
    std::vector<double> K = K0;
    for (int i = 0; i < N; ++i) K[i + static_cast<size_t>(i) * N] += RIDGE;
    std::vector<double> lambda(N - Sc), U(static_cast<size_t>(N) * (N - Sc));
    ASSERT_EQ(eigen_R_wo_Z(N, Sc, K.data(), w.design.data(), lambda.data(), U.data()), 0);
    std::vector<double> ours(r.lambda_k);
    ours.insert(ours.end(), r.mz, r.lambda_z);
    std::sort(ours.begin(), ours.end());
    std::sort(lambda.begin(), lambda.end());
    ASSERT_EQ(ours.size(), lambda.size());
    for (size_t i = 0; i < ours.size(); ++i)
      EXPECT_NEAR(ours[i], lambda[i], 1e-11 * std::max(1.0, lambda.back())) << "eigenvalue " << i;
  }
}

// The grid's basis: every column of Dgrid (D and D^2 at the 101 ratios) is its combination
// of the basis functions to within half its bound, entry by entry, relative; the last four
// functions are the grid's ends themselves.
TEST(FastRunModel, TheGridsBasisFitsEveryColumnWithinItsBound) {
  for (bool dense : {false, true}) {
    WorldShape shape{{24, 20, 26}, 26, 2};
    shape.dense = dense;
    shape.seed = dense ? 8 : 9;
    const Built b = build(make_world(shape));
    ASSERT_NE(b.run, nullptr);
    const FastRun& r = *b.run;
    ASSERT_GT(r.kb, 0) << dense;
    const int mr = r.mr, kb = r.kb;
    for (int col = 0; col < 2 * GRID_POINTS; ++col) {
      EXPECT_GT(r.grid_eps[col], 0.0);
      EXPECT_LE(r.grid_eps[col], 1e-8);
      for (int i = 0; i < mr; ++i) {
        double v = 0.0;
        for (int k = 0; k < kb; ++k)
          v += r.Dbasis[i + static_cast<size_t>(k) * mr] * r.Xgrid[k + static_cast<size_t>(col) * kb];
        const double d = r.Dgrid[i + static_cast<size_t>(col) * mr];
        EXPECT_LE(std::fabs(v / d - 1.0), 0.5 * r.grid_eps[col]) << col << " row " << i;
      }
    }
    int e = kb;
    for (int c : {0, GRID_POINTS - 1, GRID_POINTS, 2 * GRID_POINTS - 1}) {
      EXPECT_TRUE(std::equal(r.Dgrid.begin() + static_cast<size_t>(c) * mr,
                             r.Dgrid.begin() + static_cast<size_t>(c + 1) * mr,
                             r.Dbasis.begin() + static_cast<size_t>(e) * mr));
      ++e;
    }
    EXPECT_EQ(r.dmax[0], *std::max_element(r.Dgrid.begin(), r.Dgrid.begin() + mr));
  }
}

}  // namespace
