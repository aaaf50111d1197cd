// The run in stages: load inputs -> per-run model -> SNP blocks (reader) -> per SNP its
// model and pairs (workers) -> writer, in SNP order. With one thread the main thread does
// all of it in turn; with more, the main thread reads and writes and the workers compute
// the blocks and deflate the result files' blocks (those first, so the writer keeps up).
#include "pipeline.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cores.h"
#include "corvane_main.h"
#include "empty_run.h"
#include "messages.h"
#include "results.h"
#include "snp_work.h"
#include "writer.h"

namespace {

// Share of the genotype file read: its bytes, or the compressed bytes of a gzip file; < 0
// for a stream of unknown length.
double share_read(const FileHandle& geno, double size) {
  if (!(size > 0.0)) return -1.0;
  double at = -1.0;
  if (geno.gzfp != nullptr)
    at = static_cast<double>(gzoffset(geno.gzfp));
  else if (geno.fp != nullptr && !geno.pipe)
    at = static_cast<double>(ftell(geno.fp));
  return at < 0.0 ? -1.0 : std::min(1.0, at / size);
}

// The genotype file from the start index on, block by block: slots of B consecutive file
// lines, aligned to multiples of B counted from the first SNP line.
struct BlockReader {
  const RunSettings* settings = nullptr;
  FileHandle* geno = nullptr;
  int block_size = 1;
  int next_index = 0;        // SNP index of the next line
  long long next_line = 0;   // SNP lines before it in the file
  long long number = 0;
  bool done = false;
  double geno_size = -1.0;             // for `share`, when set (before any read)
  std::atomic<double> share{-1.0};     // share of the file read after the last block

  // The next block; false at the end of the range or of the file.
  bool read(SnpBlock& block) {
    if (done) return false;
    const int B = block_size;
    const int slot0 = static_cast<int>(next_line % B);
    block.number = number;
    block.first = next_index - slot0;
    // The block is the worker's own from block to block: its lines keep their room.
    block.lines.resize(B);
    for (std::string& line : block.lines) line.clear();
    block.has_line.assign(B, 0);
    block.read_error.clear();
    int got = 0;
    for (int b = slot0; b < B; ++b) {
      Status read;
      if (next_index >= settings->end_snp_index || !read_line(*geno, block.lines[b], read)) {
        done = true;
        block.read_error = read.text;
        if (!read.ok()) ++got;  // the block carries the error to its turn
        break;
      }
      block.has_line[b] = 1;
      ++got;
      ++next_index;
      ++next_line;
    }
    if (geno_size > 0.0) share.store(share_read(*geno, geno_size), std::memory_order_relaxed);
    if (got == 0) return false;
    ++number;
    return true;
  }
};

// Worker threads taking tasks: deflating a result block comes first, then reading the
// next SNP block and computing it. The reader is one at a time, taken by whichever worker
// is free, so the main thread only writes; at most `in_flight` blocks are read and not yet
// written.
class WorkPool {
 public:
  WorkPool(std::vector<SnpWorker>& workers, BlockReader& reader, long long in_flight)
      : workers_(workers), reader_(reader), in_flight_(in_flight) {
    for (size_t t = 0; t < workers.size(); ++t) {
      try {
        threads_.emplace_back([this, t] { work(t); });
      } catch (const std::system_error& e) {
        plexa_error("Cannot start worker thread %zu of %zu: %s (fewer threads, --nthreads, "
                    "may help)",
                    t + 1, workers.size(), e.what());
      }
    }
  }
  ~WorkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void compress(std::shared_ptr<CompressionJob> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void wait(CompressionJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&job] { return job.done.load(std::memory_order_acquire); });
  }

  // The output of block `number` once computed, or false when the file held no more.
  bool take(long long number, BlockOutput& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] {
      return finished_.count(number) > 0 || (read_all_ && !reading_ && number >= read_);
    });
    auto at = finished_.find(number);
    if (at == finished_.end()) return false;
    out = std::move(at->second);
    finished_.erase(at);
    written_ = number + 1;
    lock.unlock();
    wake_.notify_one();  // room for one more block
    return true;
  }

 private:
  bool may_read() const { return !read_all_ && !reading_ && read_ - written_ < in_flight_; }

  void work(size_t t) {
    std::unique_lock<std::mutex> lock(mutex_);
    SnpBlock block;
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || may_read(); });
      if (!jobs_.empty()) {
        std::shared_ptr<CompressionJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        deflate_block(job->text.data(), job->text.size(), job->block);
        std::string().swap(job->text);
        job->done.store(true, std::memory_order_release);
        lock.lock();
        done_.notify_all();
      } else if (may_read()) {
        reading_ = true;
        lock.unlock();
        const bool got = reader_.read(block);
        lock.lock();
        reading_ = false;
        if (!got) {
          read_all_ = true;
          done_.notify_all();
          continue;
        }
        ++read_;
        lock.unlock();
        wake_.notify_one();  // the reader is free again
        BlockOutput out;
        process_block(workers_[t], block, out);
        lock.lock();
        finished_[out.number] = std::move(out);
        done_.notify_all();
      } else if (stopping_) {
        return;
      }
    }
  }

  std::vector<SnpWorker>& workers_;
  BlockReader& reader_;
  const long long in_flight_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<CompressionJob>> jobs_;
  std::map<long long, BlockOutput> finished_;
  long long read_ = 0, written_ = 0;  // blocks read, and written by the main thread
  bool reading_ = false, read_all_ = false;
  bool stopping_ = false;
};

}  // namespace

void emit_diagnostics(const Diagnostics& d) {
  for (const Message& m : d.messages) {
    switch (m.channel) {
      case Channel::out: std::fputs(m.text.c_str(), stdout); break;
      case Channel::err: std::fputs(m.text.c_str(), stderr); break;
      case Channel::log: plexa_log("%s", m.text.c_str()); break;
      case Channel::log_only: write_log_text(m.text + "\n", ""); break;
      case Channel::error: plexa_error("%s", m.text.c_str());
    }
  }
  if (!d.fatal.ok()) end_with(d.fatal);
}

namespace {

// The workers of the run: the first takes the run's engine, the others engines of their
// own sharing its model.
std::vector<SnpWorker> make_workers(const RunSettings& s, const LoadedRun& run,
                                    const GeneIndex& index, std::unique_ptr<Engine> engine,
                                    const PermutationRun* permutation, int threads) {
  std::vector<SnpWorker> workers(threads);
  for (int t = 0; t < threads; ++t) {
    SnpWorker& w = workers[t];
    w.settings = &s;
    w.run = &run;
    w.index = &index;
    w.lines = result_lines(s);
    w.engine = t == 0 ? std::move(engine) : workers[0].engine->worker();
    if (permutation) {
      w.permutation = permutation;
      w.gene_place.assign(permutation->G, -1);
    }
  }
  return workers;
}

// The writer of the run, its result blocks deflated by the given compressor.
// With workers reading the genotype file, the share read is the one the reader noted
// after its last block (the file's position moves under another thread).
// The genotype file's size, for the share read (-1 for a stream).
double geno_file_size(const RunSettings& s, const LoadedRun& run) {
  struct stat st {};
  return (run.geno.pipe == nullptr && stat(s.geno, &st) == 0 && S_ISREG(st.st_mode))
             ? static_cast<double>(st.st_size)
             : -1.0;
}

void start_run_writer(ResultWriter& writer, const RunSettings& s, LoadedRun& run,
                      ResultFiles& files, Compressor compressor, BlockReader* reader = nullptr) {
  const double geno_size = geno_file_size(s, run);
  start_writer(writer, s, files, std::move(compressor));
  if (reader != nullptr) {
    writer.share_read = [reader] { return reader->share.load(std::memory_order_relaxed); };
  } else {
    writer.share_read = [&run, geno_size] { return share_read(run.geno, geno_size); };
  }
}

// One thread: the main thread reads, computes and writes every block in turn.
void run_blocks_inline(const RunSettings& s, LoadedRun& run, ResultFiles& files,
                       BlockReader& reader, SnpWorker& worker, ResultWriter& writer) {
  start_run_writer(writer, s, run, files,
                   Compressor{[](std::shared_ptr<CompressionJob> job) {
                                deflate_block(job->text.data(), job->text.size(), job->block);
                                job->done.store(true, std::memory_order_release);
                              },
                              [](CompressionJob&) {}});
  SnpBlock block;
  BlockOutput out;
  while (reader.read(block)) {
    process_block(worker, block, out);
    emit_block(writer, out);
  }
}

// Threads: the workers read the blocks, compute them and deflate the result files' blocks,
// the main thread writes; at most two blocks per thread are in flight (read, computed or
// waiting to be written).
void run_blocks_threaded(const RunSettings& s, LoadedRun& run, ResultFiles& files,
                         BlockReader& reader, std::vector<SnpWorker>& workers,
                         ResultWriter& writer) {
  const int threads = static_cast<int>(workers.size());
  reader.geno_size = geno_file_size(s, run);  // before the workers read
  WorkPool pool(workers, reader, 2LL * threads);
  start_run_writer(writer, s, run, files,
                   Compressor{[&pool](std::shared_ptr<CompressionJob> job) { pool.compress(job); },
                              [&pool](CompressionJob& job) { pool.wait(job); }},
                   &reader);
  writer.queued_limit = 2 * static_cast<size_t>(threads);
  BlockOutput out;
  for (long long emitted = 0;; ++emitted) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!pool.take(emitted, out)) break;
    const auto t1 = std::chrono::steady_clock::now();
    emit_block(writer, out);
    writer.waiting_seconds += std::chrono::duration<double>(t1 - t0).count();
    writer.busy_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
}

}  // namespace

int run_pipeline(const RunSettings& s, LoadedRun& run) {
  const TissueLayout& layout = run.layout;
  const int threads = s.nthreads == 0 ? usable_cores() : s.nthreads;
  run.inputs.block_size =
      snp_block_size(run.inputs.n_genes, s.cisonly == 1, layout.N, layout.T);
  const int B = run.inputs.block_size;  // run.inputs moves into the engine

  // The gene-level pass takes the expression values as read, before the engine turns them
  // into its own.
  std::shared_ptr<const PermutationRun> permutation;
  if (s.permute > 0)
    permutation = permute_prepare_run(run.inputs, s.permute, static_cast<std::uint64_t>(s.seed));

  // The per-run model, then the result files: every input problem ends the run before them.
  Diagnostics diagnostics;
  std::unique_ptr<Engine> engine =
      prepare_run(s.literal ? EngineKind::literal : EngineKind::fast, std::move(run.inputs),
                  diagnostics);
  emit_diagnostics(diagnostics);
  ResultFiles files;
  if (Status opened = open_result_files(files, s, layout.T); !opened.ok()) end_with(opened);

  // The SNP loop.
  const GeneIndex index = index_genes(run);
  std::vector<SnpWorker> workers =
      make_workers(s, run, index, std::move(engine), permutation.get(), threads);
  PermutationTotals totals;
  if (permutation)
    start_totals(totals, layout.T, permutation->C, s.permute, static_cast<std::uint64_t>(s.seed),
                 layout.n, run.gene_ids);
  BlockReader reader;
  reader.settings = &s;
  reader.geno = &run.geno;
  reader.block_size = B;
  reader.next_index = s.start_snp_index;
  reader.next_line = s.start_snp_index > 0 ? s.start_snp_index : 0;
  ResultWriter writer;
  if (permutation) writer.permutations = &totals;
  if (threads == 1)
    run_blocks_inline(s, run, files, reader, workers[0], writer);
  else
    run_blocks_threaded(s, run, files, reader, workers, writer);

  // The end: the files closed, the summary, and the launch script only for a run whose
  // every output reached its file.
  finish_writer(writer);
  if (permutation) write_gene_level_files(writer, threads);
  close_file(run.geno);
  print_summary(writer);
  warn_if_no_pair_tested(s, writer.tally);
  finish_log();
  if (!s.tbtonly)
    if (Status written = write_launch_script(s, layout); !written.ok()) end_with(written);
  return 0;
}

int run_driver(const RunSettings& s) {
  LoadedRun run;
  load_run(s, run);
  return run_pipeline(s, run);
}
