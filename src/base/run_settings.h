// Run settings filled from the command line, read-only once the start-up checks pass.
#pragma once

#include <limits>
#include <string>

// --nthreads never above this, nor above 4 x the cores the process may use.
constexpr int MAX_THREADS = 1024;
// --permute at most this: the permutations and the bests are held in memory.
constexpr int MAX_PERMUTATIONS = 1000000;

struct RunSettings {
  const char* expr = nullptr;
  const char* geno = nullptr;
  const char* matrix = nullptr;
  const char* cov = nullptr;
  const char* output = nullptr;
  const char* corvane_bin_path = nullptr;
  const char* java_path = "java";
  const char* bash_path = "/bin/bash";
  const char* mvalue_args = "-mvalue -mvalue_prior_sigma 0.4 -mvalue_p_thres 1.0";
  int start_snp_index = 0;
  // Every SNP line by default (an end of 20,000,000 dropped the SNPs of larger files
  // without a word).
  int end_snp_index = 2147483647;
  int tbtonly = 0;
  int cisonly = 0;
  int cis_region = 0;
  int new_random_effects = 1;
  int n_digits = 7;
  int java_memory = 1;
  int savebeta = 0;
  int dosage = 0;
  int heuristic = 0;
  int literal = 0;   // the literal engine instead of the fast one
  int nthreads = 1;  // worker threads; 0: every core this process may use
  // The gene-level pass: permutations per gene and tissue (0: none), their seed, π₀ of the
  // q-values (NaN: estimated), and whether --seed or --pi0 was given.
  int permute = 0;
  long long seed = 1;
  double pi0 = std::numeric_limits<double>::quiet_NaN();
  bool seed_given = false, pi0_given = false;
  int tbt_stats = 0;  // the per-tissue effects file
  int meta = 0;       // the meta-analysis table of the pairs (--meta)
  std::string prefix;  // "<output>.SNP.<start_snp_index>"
};
