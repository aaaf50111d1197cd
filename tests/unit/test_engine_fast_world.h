// Small seeded data sets for the fast engine's tests: tissues whose samples come from a pool
// of individuals, the sharing matrix the loader would make of them, genes and SNPs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <cblas.h>

#include "engine.h"

namespace fast_test {

constexpr double RIDGE = 1e-10;  // the loader's addition to the diagonal

struct World {
  TissueLayout layout;
  int C = 0, M = 0;
  std::vector<int> individual;     // N: the individual of each sample
  std::vector<double> K_ind;       // M x M: the relatedness of the individuals
  std::vector<double> design;      // N x S, SNP block zero
  std::vector<double> expression;  // G x N
  std::vector<double> genotypes;   // SNPs x M: one value per individual
  int G = 0;
};

struct WorldShape {
  std::vector<int> n;          // samples per tissue
  int individuals = 0;
  int covariates = 1;
  int genes = 5;
  int snps = 4;
  bool dense = false;          // dense relatedness among individuals, else the identity
  bool disjoint = false;       // every individual in one tissue only
  std::uint64_t seed = 1;
};

inline World make_world(const WorldShape& s) {
  // As the program holds it: OpenBLAS's threads cost more than they give on these sizes.
  openblas_set_num_threads(1);
  World w;
  std::mt19937_64 rng(s.seed);
  std::normal_distribution<double> normal;
  w.layout.T = static_cast<int>(s.n.size());
  w.layout.n = s.n;
  for (int v : s.n) w.layout.N += v;
  const int T = w.layout.T, N = w.layout.N;
  w.C = s.covariates;
  w.M = s.disjoint ? N : s.individuals;
  // Each tissue samples a subset of the pool (or its own individuals).
  for (int k = 0, next = 0; k < T; ++k) {
    std::vector<int> pool(w.M);
    for (int i = 0; i < w.M; ++i) pool[i] = i;
    if (s.disjoint) {
      for (int j = 0; j < s.n[k]; ++j) w.individual.push_back(next++);
      continue;
    }
    std::shuffle(pool.begin(), pool.end(), rng);
    std::sort(pool.begin(), pool.begin() + s.n[k]);
    w.individual.insert(w.individual.end(), pool.begin(), pool.begin() + s.n[k]);
  }
  w.K_ind.assign(static_cast<size_t>(w.M) * w.M, 0.0);
  if (s.dense) {
    const int p = 2 * w.M;
    std::vector<double> z(static_cast<size_t>(w.M) * p);
    for (double& v : z) v = normal(rng);
    for (int a = 0; a < w.M; ++a)
      for (int b = 0; b <= a; ++b) {
        double sum = 0.0;
        for (int m = 0; m < p; ++m) sum += z[a + static_cast<size_t>(m) * w.M] * z[b + static_cast<size_t>(m) * w.M];
        w.K_ind[a + static_cast<size_t>(b) * w.M] = w.K_ind[b + static_cast<size_t>(a) * w.M] = sum / p;
      }
  } else {
    for (int a = 0; a < w.M; ++a) w.K_ind[a + static_cast<size_t>(a) * w.M] = 1.0;
  }
  const int S = (w.C + 2) * T;
  w.design.assign(static_cast<size_t>(N) * S, 0.0);
  for (int k = 0, o = 0; k < T; o += s.n[k], ++k)
    for (int i = 0; i < s.n[k]; ++i) {
      w.design[o + i + static_cast<size_t>(k) * N] = 1.0;
      for (int c = 0; c < w.C; ++c) w.design[o + i + static_cast<size_t>((c + 1) * T + k) * N] = normal(rng);
    }
  // Genes: tissue means, an individual effect and noise in proportions that vary by gene,
  // so that the variance ratio's maximum lies at either end of the search or inside it.
  w.G = s.genes;
  w.expression.resize(static_cast<size_t>(w.G) * N);
  for (int g = 0; g < w.G; ++g) {
    const double share = (g % 5) / 4.0;  // 0, 0.25, 0.5, 0.75, 1
    std::vector<double> effect(w.M);
    for (double& v : effect) v = normal(rng);
    for (int k = 0, o = 0; k < T; o += s.n[k], ++k) {
      const double mean = 3.0 + normal(rng);
      for (int i = 0; i < s.n[k]; ++i)
        w.expression[static_cast<size_t>(g) * N + o + i] =
            mean + std::sqrt(share) * effect[w.individual[o + i]] + std::sqrt(1.0 - share) * normal(rng);
    }
  }
  w.genotypes.resize(static_cast<size_t>(s.snps) * w.M);
  for (double& v : w.genotypes) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    v = u < 0.36 ? 0.0 : (u < 0.84 ? 1.0 : 2.0);
  }
  return w;
}

// K of the samples before the loader's ridge, and its diagonal.
inline std::vector<double> sample_matrix(const World& w) {
  const int N = w.layout.N;
  std::vector<double> K(static_cast<size_t>(N) * N);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i)
      K[i + static_cast<size_t>(j) * N] = w.K_ind[w.individual[i] + static_cast<size_t>(w.individual[j]) * w.M];
  return K;
}

// The engine's inputs, as the loader hands them over: K symmetrised with the ridge added,
// its diagonal before the ridge apart.
inline RunInputs run_inputs(const World& w, int block_size, bool mixed_model = true) {
  RunInputs in;
  in.layout = &w.layout;
  in.n_covariates = w.C;
  in.design = w.design;
  in.expression = w.expression;
  in.n_genes = w.G;
  in.mixed_model = mixed_model;
  in.block_size = block_size;
  if (mixed_model) {
    const int N = w.layout.N;
    in.K = sample_matrix(w);
    in.K_diagonal.resize(N);
    for (int i = 0; i < N; ++i) {
      in.K_diagonal[i] = in.K[i + static_cast<size_t>(i) * N];
      in.K[i + static_cast<size_t>(i) * N] += RIDGE;
    }
    in.K_ridge = RIDGE;
  }
  return in;
}

// The block's SNP columns: slot b at b N T, column k holding tissue k's values in its rows.
inline std::vector<double> snp_block(const World& w, int first_snp, int count, int block_size) {
  const int N = w.layout.N, T = w.layout.T;
  std::vector<double> cols(static_cast<size_t>(block_size) * N * T, 0.0);
  for (int b = 0; b < count; ++b)
    for (int k = 0, o = 0; k < T; o += w.layout.n[k], ++k)
      for (int i = 0; i < w.layout.n[k]; ++i)
        cols[static_cast<size_t>(b) * N * T + static_cast<size_t>(k) * N + o + i] =
            w.genotypes[static_cast<size_t>(first_snp + b) * w.M + w.individual[o + i]];
  return cols;
}

// The log-only lines of the diagnostics.
inline std::vector<std::string> log_only_lines(const Diagnostics& d) {
  std::vector<std::string> lines;
  for (const Message& m : d.messages)
    if (m.channel == Channel::log_only) lines.push_back(m.text);
  return lines;
}

}  // namespace fast_test
