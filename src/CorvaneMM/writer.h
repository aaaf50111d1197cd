// The writer: the only code that writes result files, the log, stdout and stderr during the
// SNP loop. It emits the SNPs strictly in order, whatever order their blocks were computed
// in, so a run writes the same with any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "empty_run.h"
#include "results.h"
#include "run_settings.h"
#include "snp_work.h"

// A block of result text being deflated somewhere; ready once done is set (release by the
// thread that deflated it, acquire by the writer, so the block is complete when seen done).
struct CompressionJob {
  std::string text;
  DeflatedBlock block;
  std::atomic<bool> done{false};
};

// Hands a job to be deflated (by a worker thread; inline when there are none) and waits for
// one to be done.
struct Compressor {
  std::function<void(std::shared_ptr<CompressionJob>)> submit;
  std::function<void(CompressionJob&)> wait;
};

struct ResultWriter {
  const RunSettings* settings = nullptr;
  ResultFiles* files = nullptr;
  Compressor compressor;
  // Per result file of the table: blocks handed out, in file order.
  std::deque<std::shared_ptr<CompressionJob>> queued[RESULT_FILE_COUNT];
  // Jobs written, kept with their rooms for the next blocks (the deflating thread no longer
  // touches a job once it is done).
  std::vector<std::shared_ptr<CompressionJob>> spare_jobs;
  size_t queued_limit = 8;
  double cpu_since_timing = 0.0;  // CPU seconds of the SNPs since the last timing line
  RunTally tally;
  long long snps_analysed = 0;
  // Progress on a terminal.
  bool progress = false;
  bool progress_shown = false;
  std::chrono::steady_clock::time_point started, last_drawn;
  std::function<double()> share_read;  // share of the genotype file read, or < 0
  std::string out;                     // stdout text of the block being emitted
  // With threads: the main thread's time spent emitting, and waiting for the next block.
  double busy_seconds = 0.0, waiting_seconds = 0.0;
  // The gene-level pass's totals, folded from the blocks as they are emitted (--permute).
  PermutationTotals* permutations = nullptr;
};

void start_writer(ResultWriter& w, const RunSettings& settings, ResultFiles& files,
                  Compressor compressor);
// Emits a block: its SNPs' messages and timing lines, its result text; ends the run at a
// fatal SNP, with every result block before it written, as a one-thread run leaves them.
void emit_block(ResultWriter& w, BlockOutput& block);
// Writes what is left, closes the result files (a failed write is fatal).
void finish_writer(ResultWriter& w);
// Once the result files are complete: the permutation bests and the gene table, their
// statistics on `threads` threads (a failed write is fatal).
void write_gene_level_files(ResultWriter& w, int threads);
// The terminal's summary line (nothing when stderr is not a terminal).
void print_summary(ResultWriter& w);
