// The run in stages: load inputs -> per-run model -> SNP blocks (reader) -> per SNP its
// model and pairs (workers) -> writer, in SNP order. With one thread the main thread does
// all of it in turn; with more, the main thread reads and writes and the workers compute
// the blocks and deflate the result files' blocks (those first, so the writer keeps up).
#include "pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cores.h"
#include "corvane_main.h"
#include "empty_run.h"
#include "helper_threads.h"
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
//
// A plain file is read by position (pread) in pieces sized to the block: one reader at a
// time finds the ends of the block's lines and hands the bytes on; the worker that takes
// the block ends its lines and looks for NUL bytes (see settle_lines), so that the part of
// the reading done one at a time is little more than a copy and a search for line breaks.
// Other inputs (gzip, pipes) go through read_line, line by line.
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
  // Reading by position: the descriptor (-1: read_line), the position after the bytes
  // read, those of them after the last line handed out, the mean line length so far.
  int fd = -1;
  off_t offset = 0;
  ByteBuffer carry;
  bool at_end = false;
  long long bytes_given = 0, lines_given = 0;
  std::string line;  // read_line's line

  // Reads by position when the genotype file is a plain file, from where read_line left it.
  void start() {
    FILE* fp = geno->fp;
    if (geno->pipe || geno->gzfp != nullptr || geno->is_gz == 1 || fp == nullptr) return;
    struct stat st {};
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const long at = ftell(fp);
    if (at < 0) return;
    fd = fileno(fp);
    offset = static_cast<off_t>(at);
  }

  // The next block; false at the end of the range or of the file.
  bool read(SnpBlock& block) {
    if (done) return false;
    const int B = block_size;
    const int slot0 = static_cast<int>(next_line % B);
    block.number = number;
    block.first = next_index - slot0;
    block.bytes.size = 0;
    block.start.assign(B, 0);
    block.length.assign(B, 0);
    block.has_line.assign(B, 0);
    block.read_error.clear();
    block.find_nul = fd >= 0;
    block.unterminated = -1;
    block.path = geno->path;
    const int got = fd >= 0 ? read_by_position(block, slot0) : read_lines(block, slot0);
    if (geno_size > 0.0) {
      const double at = fd >= 0 ? std::min(1.0, static_cast<double>(offset) / geno_size)
                                : share_read(*geno, geno_size);
      share.store(at, std::memory_order_relaxed);
    }
    if (got == 0) return false;
    ++number;
    return true;
  }

 private:
  // The slot's line is the `length` bytes at `at`.
  void give(SnpBlock& block, int b, size_t at, size_t length) {
    block.start[b] = at;
    block.length[b] = length;
    block.has_line[b] = 1;
    ++next_index;
    ++next_line;
  }

  int read_lines(SnpBlock& block, int slot0) {
    int got = 0;
    for (int b = slot0; b < block_size; ++b) {
      Status read;
      if (next_index >= settings->end_snp_index || !read_line(*geno, line, read)) {
        done = true;
        block.read_error = read.text;
        if (!read.ok()) ++got;  // the block carries the error to its turn
        break;
      }
      const size_t at = block.bytes.size;
      block.bytes.append(line.data(), line.size());
      block.bytes.push_back('\0');
      give(block, b, at, line.size());
      ++got;
    }
    return got;
  }

  // More bytes of the file after those of the block, about enough for `lines` lines; false
  // at a read error (in the block, with read_line's message).
  bool read_more(SnpBlock& block, int lines) {
    // Lines vary in length: a few more than the mean, so that one read nearly always does.
    const long long mean = lines_given > 0 ? bytes_given / lines_given + 1 : 4096;
    const size_t want = static_cast<size_t>(std::min<long long>(
        std::max<long long>(mean * lines + mean * lines / 16 + 4096, 1 << 14), 1LL << 26));
    ByteBuffer& bytes = block.bytes;
    bytes.reserve(bytes.size + want + 1);  // + 1: the NUL after a last line without break
    for (;;) {
      const ssize_t n = pread(fd, bytes.data.get() + bytes.size, want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        block.read_error = "Cannot read file " + geno->path + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) at_end = true;
      bytes.size += static_cast<size_t>(n);
      offset += n;
      return true;
    }
  }

  int read_by_position(SnpBlock& block, int slot0) {
    ByteBuffer& bytes = block.bytes;
    bytes.append(carry.data.get(), carry.size);
    carry.size = 0;
    size_t scan = 0;  // start of the next line in bytes
    int got = 0;
    for (int b = slot0; b < block_size; ++b) {
      if (next_index >= settings->end_snp_index) {
        done = true;
        break;
      }
      const char* line_break = nullptr;
      size_t searched = scan;
      for (;;) {
        if (searched < bytes.size)  // (an empty buffer may have no room yet)
          line_break = static_cast<const char*>(
              std::memchr(bytes.data.get() + searched, '\n', bytes.size - searched));
        if (line_break != nullptr || at_end) break;
        searched = bytes.size;
        if (!read_more(block, block_size - b)) {
          done = true;
          return got + 1;  // the block carries the error to its turn
        }
      }
      if (line_break == nullptr) {
        done = true;
        if (scan == bytes.size) break;  // the end of the file
        // The last line, without a line break.
        bytes.reserve(bytes.size + 1);
        bytes.data[bytes.size] = '\0';
        block.unterminated = b;
        give(block, b, scan, bytes.size - scan);
        scan = bytes.size;
        ++got;
        break;
      }
      const size_t length = static_cast<size_t>(line_break - (bytes.data.get() + scan));
      give(block, b, scan, length);
      bytes_given += static_cast<long long>(length) + 1;
      ++lines_given;
      scan += length + 1;
      ++got;
    }
    carry.append(bytes.data.get() + scan, bytes.size - scan);
    bytes.size = scan;
    return got;
  }
};

// Worker threads taking tasks: deflating a result block comes first, then computing a
// block read ahead, or reading one. The reader is one at a time, taken by whichever worker
// is free; it reads a few blocks ahead of the workers, so that a worker done with a block
// finds the next one read rather than waiting for another's read (a handoff between
// threads costs more than the read itself). The main thread only writes; at most
// `in_flight` blocks are read and not yet written.
class WorkPool {
 public:
  WorkPool(std::vector<SnpWorker>& workers, BlockReader& reader, long long in_flight)
      : workers_(workers),
        reader_(reader),
        in_flight_(in_flight),
        read_ahead_(2 + workers.size() / 4) {
    try {
      threads_.start(static_cast<int>(workers.size()), [this](int t) { work(static_cast<size_t>(t)); });
    } catch (const std::system_error& e) {
      plexa_error("Cannot start worker thread %d of %zu: %s (fewer threads, --nthreads, "
                  "may help)",
                  threads_.started() + 1, workers.size(), e.what());
    }
  }
  ~WorkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.wait();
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
    const bool room = may_read();
    lock.unlock();
    if (room) wake_.notify_one();  // room for one more block
    return true;
  }

 private:
  bool may_read() const { return !read_all_ && !reading_ && read_ - written_ < in_flight_; }

  SnpBlock* spare_block() {
    if (spare_.empty()) {
      blocks_.push_back(std::make_unique<SnpBlock>());
      return blocks_.back().get();
    }
    SnpBlock* b = spare_.back();
    spare_.pop_back();
    return b;
  }

  // Reads blocks (the caller holds the lock and has set reading_) until `mine` has one and
  // the read-ahead queue is full, or no more may be read.
  void read_blocks(std::unique_lock<std::mutex>& lock, SnpBlock*& mine) {
    while (mine == nullptr || (ready_.size() < read_ahead_ && read_ - written_ < in_flight_)) {
      SnpBlock* block = spare_block();
      lock.unlock();
      const bool got = reader_.read(*block);
      lock.lock();
      if (!got) {
        spare_.push_back(block);
        read_all_ = true;
        done_.notify_all();
        wake_.notify_all();
        break;
      }
      ++read_;
      if (mine == nullptr) {
        mine = block;
      } else {
        ready_.push_back(block);
        wake_.notify_one();
      }
    }
    reading_ = false;
  }

  void work(size_t t) {
    std::unique_lock<std::mutex> lock(mutex_);
    BlockOutput out;
    for (;;) {
      wake_.wait(lock, [this] {
        return stopping_ || !jobs_.empty() || !ready_.empty() || may_read();
      });
      if (!jobs_.empty()) {
        std::shared_ptr<CompressionJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        deflate_block(job->text.data(), job->text.size(), job->block);
        job->done.store(true, std::memory_order_release);  // the writer's from here on
        job.reset();
        lock.lock();
        done_.notify_all();
      } else if (!ready_.empty() || may_read()) {
        SnpBlock* mine = nullptr;
        if (!ready_.empty()) {
          mine = ready_.front();
          ready_.pop_front();
        }
        if (may_read() && (mine == nullptr || ready_.size() < read_ahead_)) {
          reading_ = true;
          read_blocks(lock, mine);
        }
        if (mine == nullptr) continue;
        lock.unlock();
        process_block(workers_[t], *mine, out);
        lock.lock();
        spare_.push_back(mine);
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
  const size_t read_ahead_;  // blocks read ahead of the workers
  HelperGroup threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<CompressionJob>> jobs_;
  std::vector<std::unique_ptr<SnpBlock>> blocks_;  // every block's room, reused
  std::vector<SnpBlock*> spare_;
  std::deque<SnpBlock*> ready_;                    // read, in file order, not yet taken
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
// own sharing its model, made side by side (an engine's buffers are zeroed, page by page:
// one after another they were most of the start-up of a many-thread run).
std::vector<SnpWorker> make_workers(const RunSettings& s, const LoadedRun& run,
                                    const GeneIndex& index, std::unique_ptr<Engine> engine,
                                    const PermutationRun* permutation, int threads) {
  std::vector<SnpWorker> workers(threads);
  workers[0].engine = std::move(engine);
  parallel_for(threads - 1, static_cast<size_t>(threads - 1), [&workers](size_t i) {
    workers[i + 1].engine = workers[0].engine->worker();
  });
  for (int t = 0; t < threads; ++t) {
    SnpWorker& w = workers[t];
    w.settings = &s;
    w.run = &run;
    w.index = &index;
    w.lines = result_lines(s);
    if (permutation) {
      w.permutation = permutation;
      w.gene_place.assign(permutation->G, -1);
    }
  }
  return workers;
}

// The genotype file's size, for the share read (-1 for a stream).
double geno_file_size(const RunSettings& s, const LoadedRun& run) {
  struct stat st {};
  return (run.geno.pipe == nullptr && stat(s.geno, &st) == 0 && S_ISREG(st.st_mode))
             ? static_cast<double>(st.st_size)
             : -1.0;
}

// The writer of the run, its result blocks deflated by the given compressor. The share of
// the genotype file read is the one the reader noted after its last block (the file's
// position moves under other threads, and a file read by position does not move).
void start_run_writer(ResultWriter& writer, const RunSettings& s, ResultFiles& files,
                      Compressor compressor, BlockReader& reader) {
  start_writer(writer, s, files, std::move(compressor));
  writer.share_read = [&reader] { return reader.share.load(std::memory_order_relaxed); };
}

// One thread: the main thread reads, computes and writes every block in turn.
void run_blocks_inline(const RunSettings& s, ResultFiles& files,
                       BlockReader& reader, SnpWorker& worker, ResultWriter& writer) {
  start_run_writer(writer, s, files,
                   Compressor{[](std::shared_ptr<CompressionJob> job) {
                                deflate_block(job->text.data(), job->text.size(), job->block);
                                job->done.store(true, std::memory_order_release);
                              },
                              [](CompressionJob&) {}},
                   reader);
  SnpBlock block;
  BlockOutput out;
  while (reader.read(block)) {
    process_block(worker, block, out);
    emit_block(writer, out);
  }
}

// Threads: the workers read the blocks, compute them and deflate the result files' blocks,
// the main thread writes; at most four blocks per thread are in flight (read, computed or
// waiting to be written).
void run_blocks_threaded(const RunSettings& s, ResultFiles& files,
                         BlockReader& reader, std::vector<SnpWorker>& workers,
                         ResultWriter& writer) {
  const int threads = static_cast<int>(workers.size());
  WorkPool pool(workers, reader, 4LL * threads);
  start_run_writer(writer, s, files,
                   Compressor{[&pool](std::shared_ptr<CompressionJob> job) { pool.compress(job); },
                              [&pool](CompressionJob& job) { pool.wait(job); }},
                   reader);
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
      snp_block_size(run.inputs.n_genes, s.cisonly == 1, layout.N, layout.T,
                     run.inputs.mixed_model, s.permute > 0);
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
  reader.geno_size = geno_file_size(s, run);
  reader.start();
  ResultWriter writer;
  if (permutation) writer.permutations = &totals;
  if (threads == 1)
    run_blocks_inline(s, files, reader, workers[0], writer);
  else
    run_blocks_threaded(s, files, reader, workers, writer);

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
