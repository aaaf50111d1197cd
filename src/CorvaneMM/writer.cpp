/*
 * Takes finished blocks of SNPs and turns them into the run's output: messages to stdout, stderr
 * and the log, and result text to compressed files. start_writer sets the state that the other
 * functions share, and emit_block then handles one block per call, in run order. Result text is
 * cut into jobs for the compressor, and the deflated blocks go to each file in queue order,
 * whichever job ends first. finish_writer drains these queues before it closes the files, and the
 * gene-level tables use totals folded in by emit_block.
 */
#include "writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "messages.h"

namespace {

// Null for a result file that is not open. queue_text drops text for such a file, so its queue
// stays empty and write_blocks never uses the null handle.
FileHandle* result_file(ResultFiles& f, int id) { return f.open[id] ? &f.handle[id] : nullptr; }

// Writes the deflated blocks at the front of each file's queue: those done, or all of them.
void write_blocks(ResultWriter& w, bool all) {
  for (int i = 0; i < RESULT_FILE_COUNT; ++i) {
    FileHandle* h = result_file(*w.files, i);
    auto& queue = w.queued[i];
    while (!queue.empty()) {
      CompressionJob& job = *queue.front();
      if (!job.done.load(std::memory_order_acquire)) {
        // An unfinished front job holds back the finished ones behind it, to keep the file in
        // order. Above queued_limit the writer waits instead, which bounds the queue: with a limit
        // of 8 and 10 queued, it takes at least two before it may stop.
        if (!all && queue.size() <= w.queued_limit) break;
        w.compressor.wait(job);
      }
      gzip_writer_put_block(*h->gzw, job.block);
      if (h->gzw->failed) h->write_failed = 1;
      gzip_writer_recycle(*h->gzw, std::move(job.text));
      // The job reference must not be used after this step: the queue's pointer is moved away or
      // dropped, and popping may free the job.
      if (w.spare_jobs.size() < 64) w.spare_jobs.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
}

void queue_text(ResultWriter& w, int i, const std::string& text) {
  if (text.empty()) return;
  FileHandle* h = result_file(*w.files, i);
  if (h == nullptr) return;
  std::vector<std::string> full;
  gzip_writer_cut(*h->gzw, text.data(), text.size(), full);
  for (std::string& block : full) {
    std::shared_ptr<CompressionJob> job;
    if (w.spare_jobs.empty()) {
      job = std::make_shared<CompressionJob>();
    } else {
      job = std::move(w.spare_jobs.back());
      w.spare_jobs.pop_back();
      // A reused job still has done set from its last round. Without the reset, write_blocks could
      // take its old block as the new one.
      job->done.store(false, std::memory_order_relaxed);
    }
    job->text = std::move(block);
    w.queued[i].push_back(job);
    w.compressor.submit(job);
  }
}

std::string duration_text(double seconds) {
  char buffer[64];
  // Rounds to the nearest second before choosing the form: 125.4 gives "2m05s", and 3599.6 gives
  // "1h00m".
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ldh%02ldm", s / 3600, (s / 60) % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ldm%02lds", s / 60, s % 60);
  return buffer;
}

void clear_progress(ResultWriter& w) {
  if (!w.progress_shown) return;
  std::fputs("\r\033[K", stderr);
  w.progress_shown = false;
}

void draw_progress(ResultWriter& w, bool force) {
  if (!w.progress) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - w.last_drawn < std::chrono::milliseconds(500)) return;
  w.last_drawn = now;
  const double elapsed = std::chrono::duration<double>(now - w.started).count();
  // -1 stands for an unknown share, and leaves out both the percentage and the time left.
  const double share = w.share_read ? w.share_read() : -1.0;
  // Appended piece by piece: "\r" + std::to_string(...) trips a false -Wrestrict of GCC 12.
  std::string line = "\r";
  line += std::to_string(w.tally.snps_read);
  line += " SNPs done";
  char buffer[160];
  if (share >= 0.0) {
    std::snprintf(buffer, sizeof buffer, ", %.1f%% of the genotype file read", 100.0 * share);
    line += buffer;
  }
  std::snprintf(buffer, sizeof buffer, ", %.0f pairs/s",
                elapsed > 0.0 ? static_cast<double>(w.tally.pairs_tested) / elapsed : 0.0);
  line += buffer;
  // Assumes a steady rate: 60 s for a share of 0.25 leaves 60 * 0.75 / 0.25 = 180 s, "3m00s". A
  // share of 0 would divide by zero.
  if (share > 0.0 && share < 1.0) line += ", " + duration_text(elapsed * (1.0 - share) / share) + " left";
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  w.progress_shown = true;
}

}  // namespace

void start_writer(ResultWriter& w, const RunSettings& settings, ResultFiles& files,
                  Compressor compressor) {
  w.settings = &settings;
  w.files = &files;
  w.compressor = std::move(compressor);
  w.progress = isatty(STDERR_FILENO) == 1;
  w.started = w.last_drawn = std::chrono::steady_clock::now();
}

void emit_block(ResultWriter& w, BlockOutput& block) {
  const RunSettings& s = *w.settings;
  clear_progress(w);
  w.out.clear();
  char line[96];
  for (SnpOutput& snp : block.snps) {
    w.out += snp.out;
    // The fatal SNP is the block's last, so the joined log and stderr texts end with its messages.
    // Its error text may be empty when the fatal message went to another channel; end_process then
    // ends the run.
    if (snp.fatal) {
      std::fwrite(w.out.data(), 1, w.out.size(), stdout);
      write_log_text(block.log, block.err);
      // The result lines of the SNPs before it, in the files as a one-thread run leaves them.
      for (int i = 0; i < RESULT_FILE_COUNT; ++i) queue_text(w, i, block.text.of[i]);
      write_blocks(w, true);
      if (!snp.error.empty()) plexa_error("%s", snp.error.c_str());
      end_process(1);
    }
    ++w.tally.snps_read;
    if (snp.skipped) ++w.tally.snps_skipped;
    // The CPU time of the SNPs since the previous timing line, skipped ones included.
    w.cpu_since_timing += snp.cpu_seconds;
    if (!snp.timed) continue;
    ++w.snps_analysed;
    tally_snp_pairs(w.tally, snp.gene_on_chromosome, static_cast<size_t>(snp.pairs));
    if (s.tbtonly) {
      // If SNP 200 is skipped, no line is printed for it and its time carries over to the line of
      // SNP 300.
      if (snp.index % 100 == 0) {
        std::snprintf(line, sizeof line, "Finished %d SNP: elapsed CPU time is  %.6lf\n",
                      snp.index, w.cpu_since_timing);
        w.out += line;
        w.cpu_since_timing = 0.0;
      }
    } else {
      std::snprintf(line, sizeof line, "elapsed CPU time is  %.6lf\n", w.cpu_since_timing);
      w.out += line;
      w.cpu_since_timing = 0.0;
    }
  }
  std::fwrite(w.out.data(), 1, w.out.size(), stdout);
  write_log_text(block.log, block.err);
  for (int i = 0; i < RESULT_FILE_COUNT; ++i) queue_text(w, i, block.text.of[i]);
  write_blocks(w, false);
  if (w.permutations != nullptr) fold_block(*w.permutations, block.permutation);
  if (Status files = check_result_files(*w.files); !files.ok()) end_with(files);
  draw_progress(w, false);
}

void finish_writer(ResultWriter& w) {
  write_blocks(w, true);
  clear_progress(w);
  if (Status closed = close_result_files(*w.files); !closed.ok()) end_with(closed);
}

void write_gene_level_files(ResultWriter& w, int threads) {
  const RunSettings& s = *w.settings;
  const PermutationTotals& totals = *w.permutations;
  if (Status written = write_permutation_file(run_file(s.prefix, PERMUTATIONS), totals);
      !written.ok())
    end_with(written);
  if (Status written = write_gene_table(s.prefix.c_str(), result_file_info(GENE_TABLE).suffix,
                                        totals, s.pi0, s.n_digits, threads);
      !written.ok())
    end_with(written);
}

void print_summary(ResultWriter& w) {
  if (!w.progress) return;
  clear_progress(w);
  // Covers user and system time of all the process's threads, so CPU can exceed wall time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w.started).count();
  std::fprintf(stderr,
               "SNPs read %lld, skipped %lld, analysed %lld; pairs tested %lld; wall %.1f s, "
               "CPU %.1f s",
               w.tally.snps_read, w.tally.snps_skipped, w.snps_analysed, w.tally.pairs_tested,
               wall, cpu);
  if (w.busy_seconds + w.waiting_seconds > 0.0)
    std::fprintf(stderr, "; writer busy %.2f s, waiting %.2f s", w.busy_seconds,
                 w.waiting_seconds);
  std::fputc('\n', stderr);
}
