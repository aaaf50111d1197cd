// The work unit of the SNP loop: a block of consecutive SNP lines, turned by one worker into
// everything the run writes for them, in order, without writing any of it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cis_window.h"
#include "engine.h"
#include "format.h"
#include "gene_table.h"
#include "load.h"
#include "meta.h"
#include "meta_format.h"
#include "permute/permute_pass.h"
#include "run_settings.h"

// Bytes without the zero-filling of std::string's resize.
struct ByteBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0, capacity = 0;
  void reserve(size_t n) {
    if (n <= capacity) return;
    const size_t grown = std::max(n, 2 * capacity);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
  void append(const char* p, size_t n) {
    reserve(size + n);
    if (n > 0) std::memcpy(data.get() + size, p, n);
    size += n;
  }
  void push_back(char c) { append(&c, 1); }
};

// The SNP lines of one block: slot b holds SNP index first + b, when has_line[b]: the
// length[b] bytes at start[b] of `bytes`, followed by their line break or a NUL byte (the
// worker makes it a NUL).
struct SnpBlock {
  long long number = 0;  // position of the block in the run, from 0
  int first = 0;         // SNP index of slot 0, a multiple of the block size
  ByteBuffer bytes;
  std::vector<size_t> start, length;
  std::vector<char> has_line;
  // Read by position from a plain file (see pipeline.cpp): a NUL byte in a line is the
  // worker's to find, as read_line would report it; `unterminated` is the slot of the
  // file's last line when it has no line break (-1 otherwise).
  bool find_nul = false;
  int unterminated = -1;
  std::string path;  // the genotype file, for that message
  // A read error after the lines of the block: the run ends there, with this message.
  std::string read_error;
};

// What one SNP gives: the text of each channel in order (log lines go to the log and to
// stderr), a fatal error last, and for the timing lines and the end of the run its time and
// its counts. Its result lines are in the block's text.
struct SnpOutput {
  int index = 0;
  std::string out, err, log;
  std::string error;     // a fatal error (ERROR: on the log and stderr), after the rest
  double wall_seconds = 0.0;  // the worker's time on this SNP
  double cpu_seconds = 0.0;   // the worker's CPU time over the block, shared by wall time
  bool timed = false;    // reached the timing step (not skipped)
  bool skipped = false;
  bool gene_on_chromosome = false;
  long long pairs = 0;
  bool fatal = false;    // the run ends after this SNP's messages
};

struct BlockOutput {
  long long number = 0;
  std::vector<SnpOutput> snps;  // in index order; a fatal SNP is the last one
  ResultText text;              // the result lines of the block's SNPs, in order
  std::string log, err;         // the SNPs' log and stderr texts, joined in order
  BlockPermutation permutation;  // the gene-level pass's part (--permute; none at a fatal SNP)
};

// What every worker reads (the run), and what each one owns (its engine, its buffers).
struct SnpWorker {
  const RunSettings* settings = nullptr;
  const LoadedRun* run = nullptr;
  const GeneIndex* index = nullptr;
  ResultLines lines;
  std::unique_ptr<Engine> engine;
  std::vector<double> columns;  // block_size x N x T
  std::vector<char> present;
  std::vector<std::string> ids;
  std::vector<int> chr, pos;
  std::vector<int> genes;
  PairResults results;
  // The gene-level pass (null without --permute): per gene its place in the block's part
  // (-1: none yet), and per place the block's slots whose SNPs are its analysed cis SNPs.
  const PermutationRun* permutation = nullptr;
  PermutationScratch permutation_scratch;
  std::vector<int> gene_place;
  std::vector<char> gene_use;
  // --tbt_stats: per slot and tissue the minor allele frequency (b * T + k); per sample
  // whether the line being read has its call missing.
  std::vector<double> maf;
  std::vector<char> missing;
  // --meta: the table's layout, corvane-meta's default settings, the pair's label and
  // m-values, and the statistics' working arrays.
  meta::TableLayout meta_layout;
  meta::Settings meta_settings;
  meta::Scratch meta_scratch;
  meta::PairResult meta_result;
  std::string meta_label;
  std::vector<double> meta_m;
};

void process_block(SnpWorker& worker, SnpBlock& block, BlockOutput& out);
