// corvane-meta PREFIX [options]: the meta-analysis across tissues of a run's mixed-model
// effects (PREFIX.mm.beta.std.txt.gz, with PREFIX.mm.corr.txt.gz and PREFIX.mm.sigmag.txt.gz
// when they hold lines), one table line per pair in input order: PREFIX.meta.txt.gz.
//
// The main thread reads blocks of lines; workers parse, analyse and format them; the main
// thread writes the blocks in order. A pair's numbers depend on its own lines only (the
// Markov chain is seeded from its label), so the bytes are the same for any thread count.
// The first bad line in file order is reported, whatever the thread count.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blas_lapack.h"
#include "cores.h"
#include "gzip_writer.h"
#include "meta.h"
#include "meta_files.h"
#include "meta_format.h"

namespace {

constexpr int kBlockLines = 256;

const char* const kUsage =
    "Usage: corvane-meta PREFIX [options]\n"
    "Meta-analysis across tissues of the mixed-model effects of a CorvaneMM run. PREFIX is the\n"
    "run's <output>.SNP.<start index>; reads PREFIX.mm.beta.std.txt.gz and, when they hold\n"
    "lines, PREFIX.mm.corr.txt.gz and PREFIX.mm.sigmag.txt.gz; writes PREFIX.meta.txt.gz.\n"
    "  --out FILE                 the table (default PREFIX.meta.txt.gz); gzip when FILE ends in\n"
    "                             .gz, plain text otherwise\n"
    "  --n_digits N               significant digits of the numbers (default 7)\n"
    "  --nthreads N               worker threads (default 1; 0: every core this process may use);\n"
    "                             the table is the same for any N\n"
    "  --mvalue_prior_sigma S     prior standard deviation of the shared effect (default 0.4)\n"
    "  --mvalue_p_thres P         m-values for pairs with min(p_fe, p_lrt) <= P (default 1.0),\n"
    "                             NA for the others\n"
    "  --no_mvalue                no m-value columns\n"
    "  --tissue_names A,B,...     name the m-value columns m_A, m_B, ... (default m_1 ... m_T)\n"
    "  --help                     this text\n";

// Exits with status 2, while fail gives 1. It is reached from parse_options only, before a table
// is opened, so there is no temporary file to remove.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "corvane-meta: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// An empty out is filled in by parse_options. Empty names mean numbered m-value columns.
struct Options {
  std::string prefix, out;
  int n_digits = 7;
  int nthreads = 1;
  meta::Settings settings;
  std::vector<std::string> names;
};

// The end pointer must reach the terminator, so "7x" is refused, and errno is cleared first
// because strtoll sets it on overflow but never resets it. value is left alone on failure.
bool whole_number(const std::string& text, long long lo, long long hi, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  value = v;
  return true;
}

// errno is not needed here: an overflow comes back infinite and is refused together with "inf" and
// "nan". An underflow passes as zero or a tiny number, so a caller needing a positive value must
// test for it.
bool real_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // A lone "-" is too short to be an option and counts as PREFIX.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!o.prefix.empty()) usage_error("more than one PREFIX: '" + o.prefix + "' and '" + arg + "'");
      o.prefix = arg;
      continue;
    }
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "--out=a=b.txt" gives the value "a=b.txt".
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Without "=value" this moves the outer loop's i onto the next argument, so call it once per
    // option. That argument is taken even when it starts with '-', which lets "--n_digits -1"
    // work.
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--no_mvalue") {
      if (has_value) usage_error("--no_mvalue takes no value");
      o.settings.mvalues = false;
    } else if (arg == "--out") {
      o.out = take();
      if (o.out.empty()) usage_error("--out needs a file name");
    } else if (arg == "--n_digits") {
      long long v = 0;
      const std::string text = take();
      // Negative numbers and 0 are allowed because the number formatting gives them printf's
      // meaning: 6 digits and 1 digit.
      if (!whole_number(text, INT_MIN, INT_MAX, v)) usage_error("--n_digits takes a whole number, not '" + text + "'");
      o.n_digits = static_cast<int>(v);
    } else if (arg == "--nthreads") {
      long long v = 0;
      const std::string text = take();
      if (!whole_number(text, 0, 4096, v)) usage_error("--nthreads takes a whole number from 0 to 4096, not '" + text + "'");
      o.nthreads = static_cast<int>(v);
    } else if (arg == "--mvalue_prior_sigma") {
      const std::string text = take();
      if (!real_number(text, o.settings.prior_sigma) || !(o.settings.prior_sigma > 0.0))
        usage_error("--mvalue_prior_sigma takes a positive number, not '" + text + "'");
    } else if (arg == "--mvalue_p_thres") {
      const std::string text = take();
      if (!real_number(text, o.settings.p_threshold)) usage_error("--mvalue_p_thres takes a number, not '" + text + "'");
    } else if (arg == "--tissue_names") {
      const std::string text = take();
      // A repeated option replaces the earlier list instead of adding to it.
      o.names.clear();
      size_t start = 0;
      // For "A,B" the first pass takes "A" and moves start to 2; the second finds no comma, takes
      // the rest and stops. "A," leaves an empty last name and is refused.
      for (;;) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
          usage_error("--tissue_names takes names separated by commas, none empty or holding blanks: '" + text + "'");
        o.names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  if (o.prefix.empty()) usage_error("PREFIX is missing");
  // Done after the loop, since PREFIX may follow the options.
  if (o.out.empty()) o.out = o.prefix + ".meta.txt.gz";
  if (o.nthreads == 0) o.nthreads = usable_cores();
  return o;
}

// The temporary table, removed when a signal ends the process.
char g_temp_path[4096];

// Only async-signal-safe calls are made here, which is why the path sits in a plain char array and
// not in a std::string. Raising the signal again under its default action lets the parent see that
// the process died from it.
void on_signal(int sig) {
  if (g_temp_path[0] != '\0') unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The lines of one file in a block: each ends in a line break, line i ending at ends[i].
struct Lines {
  std::string text;
  std::vector<size_t> ends;
  void clear() {
    text.clear();
    ends.clear();
  }
  void add(const std::string& line) {
    text += line;
    text += '\n';
    ends.push_back(text.size());
  }
  char* begin(int i) { return text.data() + (i == 0 ? 0 : ends[static_cast<size_t>(i) - 1]); }
  char* end(int i) { return text.data() + ends[static_cast<size_t>(i)] - 1; }
};

struct Block {
  int n = 0;
  long long first_line = 0;  // line number of the block's first line
  Lines beta, corr, sigmag;
  std::string text;
  long long not_pd = 0;
  std::string error;
  bool done = false;  // guarded by the pipeline's mutex
};

// A block of the table's text to compress (gzip output with worker threads).
struct Deflate {
  std::string text;
  DeflatedBlock out;
  bool done = false;  // guarded by the pipeline's mutex
};

// Shared by all workers, which only read it. It owns neither pointer: the options, the input files
// and the Context itself must outlive the threads.
struct Context {
  const Options* options;
  const meta::InputFiles* in;
  meta::TableLayout layout;
  int T = 0;
};

// Buffers of one thread, reused from pair to pair and never shared.
struct Worker {
  meta::Scratch scratch;
  std::vector<double> beta, sigma, R, m;
};

void process_block(Block& b, const Context& c, Worker& w) {
  const int T = c.T;
  w.beta.resize(static_cast<size_t>(T));
  w.sigma.resize(static_cast<size_t>(T));
  w.R.resize(static_cast<size_t>(T) * T);
  w.m.resize(static_cast<size_t>(T));
  b.text.clear();
  b.not_pd = 0;
  b.error.clear();
  std::string why;
  auto fail = [&](const std::string& path, int i) {
    b.error = path + ": line " + std::to_string(b.first_line + i) + ": " + why;
  };
  for (int i = 0; i < b.n; ++i) {
    std::string_view snp, gene;
    if (!meta::parse_effect_line(b.beta.begin(i), b.beta.end(i), T, snp, gene, w.beta.data(),
                                 w.sigma.data(), why))
      return fail(c.in->beta_path, i);
    if (c.in->corr_used && !meta::parse_corr_line(b.corr.begin(i), b.corr.end(i), T, w.R.data(), why))
      return fail(c.in->corr_path, i);
    double share = NAN;
    if (c.in->sigmag_used && !meta::parse_sigmag_line(b.sigmag.begin(i), b.sigmag.end(i), share, why))
      return fail(c.in->sigmag_path, i);
    meta::PairResult r;
    meta::analyse_pair(w.beta.data(), w.sigma.data(), c.in->corr_used ? w.R.data() : nullptr, T,
                       snp, gene, c.options->settings, r, w.m.data(), w.scratch);
    if (r.not_positive_definite) ++b.not_pd;
    meta::append_line(b.text, c.layout, snp, gene, r, share, w.m.data());
  }
}

// Workers taking jobs (a block of lines to analyse, or a block of text to compress) from a
// queue; the main thread reads, queues and writes in order.
struct Pipeline {
  // Exactly one pointer is set, and it does not own its target: the deques in run keep the object
  // alive until the job is done.
  struct Job {
    Block* block = nullptr;
    Deflate* deflate = nullptr;
  };
  std::mutex mu;
  std::condition_variable job_ready, job_done;
  std::deque<Job> jobs;
  bool stop = false;
  std::vector<std::thread> threads;

  // The threads hold references to this Pipeline and to c, so neither may move or go away before
  // finish has joined them.
  void start(int n, const Context& c) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, &c] {
        Worker w;
        for (;;) {
          Job job;
          {
            std::unique_lock<std::mutex> lock(mu);
            job_ready.wait(lock, [this] { return stop || !jobs.empty(); });
            // stop is tested before the queue, so jobs still waiting are dropped. That ends a
            // failed run quickly, but a successful one must be drained before finish.
            if (stop) return;
            job = jobs.front();
            jobs.pop_front();
          }
          if (job.block != nullptr) {
            process_block(*job.block, c, w);
          } else {
            deflate_block(job.deflate->text.data(), job.deflate->text.size(), job.deflate->out);
          }
          {
            // Setting done under the mutex makes the results written before it visible to the main
            // thread once it has seen the flag. The worker must not touch the object afterwards,
            // as it may be reused or freed.
            std::lock_guard<std::mutex> lock(mu);
            if (job.block != nullptr) job.block->done = true;
            if (job.deflate != nullptr) job.deflate->done = true;
          }
          job_done.notify_all();
        }
      });
  }
  void submit(Job job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.push_back(job);
    }
    job_ready.notify_one();
  }
  // Must run on every path out of run once threads were started: destroying a joinable std::thread
  // ends the process. With no threads it does nothing.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    job_ready.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// run's outcome when the quick reader met something it leaves to zlib's reader.
constexpr int kReadAgain = -1;

// quiet: the quick reader's run, which reports nothing (the run through zlib's reader does).
int fail(const std::string& message, meta::OutputFile* out, bool quiet) {
  if (out != nullptr) meta::discard_output(*out);
  g_temp_path[0] = '\0';
  if (quiet) return kReadAgain;
  std::fprintf(stderr, "corvane-meta: error: %s\n", message.c_str());
  return 1;
}

// With fast, the files are read through GzipLines (ISA-L): any fault, in the files or
// elsewhere, ends the run quietly with kReadAgain, and the caller runs again through zlib's
// reader (read_lines), whose messages and line numbers are the reference. A table written
// either way has the same bytes.
int run(const Options& o, bool fast) {
  meta::InputFiles in;
  meta::FastInputs quick;
  std::string error;
  const meta::InputPaths paths = meta::input_paths(o.prefix);
  auto fail = [fast](const std::string& message, meta::OutputFile* out) {
    return ::fail(message, out, fast);
  };
  std::unique_ptr<Block> pending;  // the quick reader's first block
  std::string beta, corr, sigmag;  // zlib's reader: the lines read
  int first = 0;
  if (fast) {
    if (!meta::open_fast_inputs(paths, quick)) return kReadAgain;
    in.beta_path = paths.beta;
    in.corr_path = paths.corr;
    in.sigmag_path = paths.sigmag;
    in.corr_used = quick.corr_used;
    in.sigmag_used = quick.sigmag_used;
  } else {
    if (!meta::open_inputs(paths, in, error)) return fail(error, nullptr);
    // The first line fixes the number of tissues.
    first = meta::read_lines(in, beta, corr, sigmag, error);
    if (first < 0) return fail(error, nullptr);
  }
  Context c;
  c.options = &o;
  c.in = &in;
  c.T = static_cast<int>(o.names.size());

  std::vector<std::unique_ptr<Block>> spare;
  bool more = true;
  auto new_block = [&spare] {
    std::unique_ptr<Block> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    } else {
      b = std::make_unique<Block>();
    }
    b->n = 0;
    b->done = false;
    b->beta.clear();
    b->corr.clear();
    b->sigmag.clear();
    return b;
  };
  // The quick reader's next block; false at a fault or at files of different lengths.
  auto fill_quick = [&](Block& b) {
    b.n = quick.beta.take(kBlockLines, b.beta.text, b.beta.ends);
    if (quick.beta.failed) return false;
    const bool end = b.n < kBlockLines;
    auto companion = [&](bool used, meta::GzipLines& lines, Lines& to) {
      if (!used) return true;
      const int got = lines.take(b.n, to.text, to.ends);
      return !lines.failed && got == b.n && (!end || lines.at_end());
    };
    if (!companion(in.corr_used, quick.corr, b.corr) || !companion(in.sigmag_used, quick.sigmag, b.sigmag))
      return false;
    if (end) more = false;
    return true;
  };

  std::string_view first_line;
  if (fast) {
    pending = new_block();
    if (!fill_quick(*pending)) return kReadAgain;
    first = pending->n > 0 ? 1 : 0;
    if (first == 1)
      first_line = std::string_view(pending->beta.begin(0),
                                    static_cast<size_t>(pending->beta.end(0) - pending->beta.begin(0)));
  } else {
    first_line = beta;
  }
  if (first == 1) {
    std::string why;
    c.T = meta::effect_tissues(first_line, why);
    if (c.T == 0) return fail(in.beta_path + ": line 1: " + why, nullptr);
    if (!o.names.empty() && static_cast<int>(o.names.size()) != c.T)
      return fail("--tissue_names names " + std::to_string(o.names.size()) + " tissues, but " +
                      in.beta_path + " has " + std::to_string(c.T),
                  nullptr);
  }
  c.layout.T = c.T;
  c.layout.sigmag = in.sigmag_used;
  c.layout.mvalues = o.settings.mvalues;
  c.layout.names = o.names;
  c.layout.n_digits = o.n_digits;

  meta::OutputFile out;
  if (!meta::open_output(o.out, out, error)) return fail(error, nullptr);
  if (out.temp.size() < sizeof g_temp_path) std::memcpy(g_temp_path, out.temp.c_str(), out.temp.size() + 1);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  std::string header;
  meta::append_header(header, c.layout);
  meta::write_output(out, header);

  const int threads = o.nthreads;
  // With worker threads, gzip text is compressed by them too, block by block.
  const bool parallel_gzip = threads > 1 && out.gz;
  Pipeline pipe;
  if (threads > 1) pipe.start(threads, c);
  Worker inline_worker;
  std::deque<std::unique_ptr<Block>> in_flight;
  std::deque<std::unique_ptr<Deflate>> deflating;
  std::vector<std::string> full_blocks;
  long long pairs = 0, not_pd = 0;
  std::string read_error;
  more = first == 1;
  bool have_line = !fast && first == 1;

  // The table's text of a finished block: written, or cut into blocks for the workers.
  auto emit = [&](const std::string& text) {
    if (!parallel_gzip) {
      meta::write_output(out, text);
      return;
    }
    full_blocks.clear();
    meta::cut_output(out, text, full_blocks);
    for (std::string& block : full_blocks) {
      deflating.push_back(std::make_unique<Deflate>());
      deflating.back()->text = std::move(block);
      pipe.submit({nullptr, deflating.back().get()});
    }
  };
  // Writes what is finished at the front, in order, waiting while more than max_pending
  // jobs are under way; false at a bad line or a failed write.
  auto drain = [&](size_t max_pending) -> bool {
    for (;;) {
      bool block_ready = false, deflate_ready = false;
      if (threads > 1) {
        std::unique_lock<std::mutex> lock(pipe.mu);
        auto ready = [&] {
          block_ready = !in_flight.empty() && in_flight.front()->done;
          deflate_ready = !deflating.empty() && deflating.front()->done;
          return block_ready || deflate_ready;
        };
        if (!ready()) {
          if (in_flight.size() + deflating.size() <= max_pending) return true;
          pipe.job_done.wait(lock, ready);
        }
      } else {
        block_ready = !in_flight.empty();
      }
      if (deflate_ready) {
        meta::put_deflated(out, deflating.front()->out);
        deflating.pop_front();
      }
      if (block_ready) {
        Block* b = in_flight.front().get();
        if (!b->error.empty()) {
          error = b->error;
          return false;
        }
        emit(b->text);
        pairs += b->n;
        not_pd += b->not_pd;
        spare.push_back(std::move(in_flight.front()));
        in_flight.pop_front();
      }
      if (out.failed) {
        error = "cannot write to " + out.temp;
        return false;
      }
      if (threads <= 1 && in_flight.empty()) return true;
    }
  };

  long long next_line = 1;
  bool quick_fault = false;
  while (more) {
    std::unique_ptr<Block> b;
    if (pending) {
      b = std::move(pending);
    } else if (fast) {
      b = new_block();
      if (!fill_quick(*b)) {
        quick_fault = true;
        break;
      }
    } else {
      b = new_block();
      while (b->n < kBlockLines) {
        if (!have_line) {
          const int got = meta::read_lines(in, beta, corr, sigmag, error);
          if (got < 0) read_error = error;
          if (got <= 0) {
            more = false;
            break;
          }
        }
        have_line = false;
        b->beta.add(beta);
        if (in.corr_used) b->corr.add(corr);
        if (in.sigmag_used) b->sigmag.add(sigmag);
        ++b->n;
      }
    }
    b->first_line = next_line;
    next_line += b->n;
    if (b->n == 0) break;
    Block* raw = b.get();
    in_flight.push_back(std::move(b));
    if (threads > 1) {
      pipe.submit({raw, nullptr});
    } else {
      process_block(*raw, c, inline_worker);
      raw->done = true;
    }
    if (!drain(static_cast<size_t>(2 * threads - 1))) {
      pipe.finish();
      close_inputs(in);
      return fail(error, &out);
    }
  }
  const bool ok = drain(0);
  pipe.finish();
  close_inputs(in);
  if (quick_fault) return fail("", &out);
  if (!ok) return fail(error, &out);
  if (!read_error.empty()) return fail(read_error, &out);
  if (!meta::finish_output(out, error)) {
    g_temp_path[0] = '\0';
    return fail(error, nullptr);
  }
  g_temp_path[0] = '\0';
  std::fprintf(stderr,
               "corvane-meta: %lld pairs written to %s; %lld with a covariance matrix that is not "
               "positive definite (NA)\n",
               pairs, o.out.c_str(), not_pd);
  return 0;
}

}  // namespace

// The pthread build of OpenBLAS starts a thread pool when it is loaded, which only spins
// here: each worker makes its own (rare) LAPACK calls. Weak, as other builds have no pool.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  const Options o = parse_options(argc, argv);
  const int status = run(o, true);
  return status == kReadAgain ? run(o, false) : status;
}
