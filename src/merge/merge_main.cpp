// corvane-merge: joins the outputs of a run split into chunks by SNP index
// (--start_snp_index / --end_snp_index) into the files that one run over all the SNPs
// writes: each result file is the chunks' decompressed text in chunk order, compressed the
// way CorvaneMM compresses it; the log is the chunk logs in order; the launch script is
// written as CorvaneMM writes it.
//
//   corvane-merge --chunks P1 P2 ... -- <CorvaneMM arguments of the whole run>
//   corvane-merge --suffixes -- <further CorvaneMM options>
//   corvane-merge --chunk-multiple -- <further CorvaneMM options>
//
// Pi is the output prefix of chunk i with its start index, "<chunk output>.SNP.<start>".
// --suffixes prints the suffixes of the files a run with those options writes, one a line,
// and refuses options the workflow sets itself. --chunk-multiple prints the number of SNP
// lines every chunk but the run's first must start at a multiple of: 1, or with --permute
// the largest block of SNPs, so that no chunk cuts a block. The permutation products of a
// block are matrix products whose size depends on the block's SNPs, and BLAS libraries
// round a product's elements differently for products of other sizes (small products take
// other kernels): a block cut in two would give the same bests only to rounding.
//
// Before anything is written, the chunks are checked against each other and against the
// run: every result file is a gzip stream (a chunk without result lines has an empty gzip
// member, never a 0-byte file); chunk i + 1 starts where chunk i ends, its SNP count being
// the "Processing SNP" lines of its log (one per SNP line read, skipped SNPs included);
// and while the text is copied, every result line has the field count that the tissue
// line of --geno gives, and the result files of a chunk have as many lines per pair as each
// other (a table's header line is checked, and written once).
//
// With --permute the chunks' permutation bests are combined (the best of the chunks' bests
// per permutation, the lead of the smallest p, gene_table.h) into the single run's, and the
// gene table is made from them again, as the single run makes it.
#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cores.h"
#include "corvane_main.h"
#include "file_handle.h"
#include "gene_table.h"
#include "messages.h"
#include "readers.h"
#include "result_table.h"
#include "results.h"
#include "run_settings.h"

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr char kSnpLine[] = "Processing SNP = ";

[[noreturn]] void usage_error(const char* why) {
  std::fprintf(stderr,
               "corvane-merge: %s\n"
               "usage: corvane-merge --chunks PREFIX... -- CORVANE_ARGUMENTS...\n"
               "       corvane-merge --suffixes -- CORVANE_OPTIONS...\n"
               "       corvane-merge --chunk-multiple -- CORVANE_OPTIONS...\n",
               why);
  end_process(2);
}

// The merged files while they are written (<name>.part), removed on every failure, also
// on SIGINT, SIGTERM and SIGHUP, so that a merge that fails leaves nothing behind. The
// paths live in a fixed table for the signal handler.
constexpr int kMaxTemporary = RESULT_FILE_COUNT + 1;  // the result files and the log
std::string g_temporary[kMaxTemporary];
const char* volatile g_temporary_path[kMaxTemporary];
volatile sig_atomic_t g_temporary_count = 0;

void remove_temporary_files() {
  for (int i = 0; i < g_temporary_count; ++i)
    if (g_temporary_path[i] != nullptr) unlink(g_temporary_path[i]);
}

extern "C" void on_fatal_signal(int signal_number) {
  remove_temporary_files();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void add_temporary(const std::string& path) {
  const int i = g_temporary_count;
  g_temporary[i] = path;
  g_temporary_path[i] = g_temporary[i].c_str();
  g_temporary_count = i + 1;
}

void keep_temporary(const std::string& path) {
  for (int i = 0; i < g_temporary_count; ++i)
    if (g_temporary_path[i] != nullptr && g_temporary[i] == path) g_temporary_path[i] = nullptr;
}

// "ERROR: <message>" on stderr and status 1, once the merged files begun are removed.
[[noreturn]] __attribute__((format(printf, 1, 2))) void merge_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat(format, args);
  va_end(args);
  remove_temporary_files();
  plexa_error("%s", message.c_str());
}

// A failure of the project's readers and writers, after the merge's own files are gone.
void merge_check(const Status& status) {
  if (status.ok()) return;
  remove_temporary_files();
  end_with(status);
}

// The result files a run writes (result_table.h), in the order CorvaneMM opens them.
std::vector<int> written_files(const RunSettings& s) {
  std::vector<int> ids;
  for (int id = 0; id < RESULT_FILE_COUNT; ++id)
    if (result_file_info(id).written(s)) ids.push_back(id);
  return ids;
}

// Runs CorvaneMM's own option loop over the arguments, as if they followed the program name.
void parse_corvane_arguments(std::vector<char*> arguments, RunSettings& s) {
  static char program[] = "CorvaneMM";
  arguments.insert(arguments.begin(), program);
  arguments.push_back(nullptr);
  parse_options(static_cast<int>(arguments.size()) - 1, arguments.data(), s);
}

struct Chunk {
  std::string prefix;   // "<chunk output>.SNP.<start>"
  long long start = 0;  // the start index in the name
  long long first = 0;  // the first SNP line it holds (a negative start reads from line 0)
  long long snps = 0;   // SNP lines it read: the "Processing SNP" lines of its log
  long long end() const { return first + snps; }
};

// The start index at the end of a chunk prefix.
Chunk parse_chunk(const std::string& prefix) {
  Chunk chunk;
  chunk.prefix = prefix;
  const size_t at = prefix.rfind(".SNP.");
  bool named = at != std::string::npos;
  if (named) {
    const char* last = prefix.data() + prefix.size();
    const auto [end, ec] = std::from_chars(prefix.data() + at + 5, last, chunk.start);
    named = ec == std::errc() && end == last;
  }
  if (!named)
    merge_error("The chunk prefix %s does not end in .SNP.<start index> (the --output of the "
                "chunk's run, then .SNP. and its --start_snp_index)",
                prefix.c_str());
  chunk.first = chunk.start > 0 ? chunk.start : 0;
  return chunk;
}

// Every result file of every chunk starts with the gzip magic bytes. gzread would take any
// other file as plain text, and a 0-byte file as an empty chunk.
void check_gzip_magic(const std::string& path) {
  unsigned char magic[2] = {0, 0};
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) merge_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  const size_t n = std::fread(magic, 1, 2, in);
  const bool failed = std::ferror(in) != 0;
  const int saved = errno;
  std::fclose(in);
  if (failed) merge_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(saved));
  if (n == 0)
    merge_error("Chunk file %s is empty (0 bytes): a chunk without result lines has an empty "
                "gzip member there, so the chunk is not complete",
                path.c_str());
  if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b)
    merge_error("Chunk file %s is not a gzip stream (it does not start with the gzip magic bytes)",
                path.c_str());
}

// The "Processing SNP" lines of a chunk's log.
long long count_log_snps(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) merge_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  char* line = nullptr;
  size_t capacity = 0;
  long long snps = 0;
  const size_t n = sizeof kSnpLine - 1;
  ssize_t length;
  while ((length = getline(&line, &capacity, in)) >= 0)
    if (static_cast<size_t>(length) >= n && std::memcmp(line, kSnpLine, n) == 0) ++snps;
  std::free(line);
  const bool failed = std::ferror(in) != 0;
  const int saved = errno;
  std::fclose(in);
  if (failed) merge_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(saved));
  return snps;
}

// The chunks in the order given follow each other without gap, overlap or repeat, from the
// run's first SNP on. Repeats and the order come first: a chunk given too early otherwise
// shows as a gap.
void check_chunk_sequence(const std::vector<Chunk>& chunks, long long run_first) {
  std::map<long long, const Chunk*> by_first;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    auto [seen, is_new] = by_first.emplace(c.first, &c);
    if (!is_new)
      merge_error("Chunk %s repeats chunk %s: both start at SNP index %lld", c.prefix.c_str(),
                  seen->second->prefix.c_str(), c.first);
  }
  for (size_t i = 1; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const Chunk& p = chunks[i - 1];
    if (c.first < p.first)
      merge_error("Chunk %s (from SNP index %lld) is given after chunk %s (from SNP index %lld): "
                  "the chunks must be given in the order of their SNPs",
                  c.prefix.c_str(), c.first, p.prefix.c_str(), p.first);
  }
  if (chunks[0].first < run_first)
    merge_error("The first chunk, %s, starts at SNP index %lld, before the run's first SNP "
                "(%lld, --start_snp_index)",
                chunks[0].prefix.c_str(), chunks[0].first, run_first);
  if (chunks[0].first > run_first)
    merge_error("The first chunk, %s, starts at SNP index %lld, but the run starts at %lld: SNP "
                "indices %lld to %lld are in no chunk",
                chunks[0].prefix.c_str(), chunks[0].first, run_first, run_first,
                chunks[0].first - 1);
  for (size_t i = 1; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const Chunk& p = chunks[i - 1];
    if (c.first < p.end())
      merge_error("Chunk %s starts at SNP index %lld, inside chunk %s (SNP indices %lld to %lld "
                  "by the %lld SNPs of its log): the chunks overlap",
                  c.prefix.c_str(), c.first, p.prefix.c_str(), p.first, p.end() - 1, p.snps);
    if (c.first > p.end())
      merge_error("Chunk %s starts at SNP index %lld, but chunk %s before it ends at %lld (%lld "
                  "SNPs in its log): SNP indices %lld to %lld are in no chunk",
                  c.prefix.c_str(), c.first, p.prefix.c_str(), p.end(), p.snps, p.end(),
                  c.first - 1);
  }
}

// Counts the lines of a result file's text and checks that each has its field count. The
// writer puts one separator (a space, a tab in the tables) between two fields and none
// elsewhere, so a line's fields are its separators plus one (an empty line has none).
struct LineCheck {
  const char* path = nullptr;
  char separator = ' ';
  long long fields_wanted = 0;
  const char* why = nullptr;  // where fields_wanted comes from, for the message
  long long lines = 0;        // complete lines so far
  long long spaces = 0;       // spaces of the line being read
  bool line_open = false;     // bytes read since the last line break
};

void check_lines(LineCheck& c, const char* data, size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = line_end != nullptr ? line_end : end;
    long long spaces = 0;
    const char separator = c.separator;
    for (const char* q = p; q < stop; ++q) spaces += *q == separator;  // vectorised
    c.spaces += spaces;
    if (stop > p) c.line_open = true;
    if (line_end == nullptr) return;
    ++c.lines;
    const long long fields = c.line_open ? c.spaces + 1 : 0;
    if (fields != c.fields_wanted)
      merge_error("Chunk file %s, line %lld has %lld fields, but this run's lines there have "
                  "%lld (%s): the chunk is not of this run",
                  c.path, c.lines, fields, c.fields_wanted, c.why);
    c.spaces = 0;
    c.line_open = false;
    p = line_end + 1;
  }
}

// Appends the decompressed content of a chunk's result file, checking its lines; a table's
// header line must be the first and is not copied. A chunk file that is not a complete gzip
// stream (a chunk killed while writing) is refused, never merged in part. Returns its
// number of lines after the header.
long long append_result_file(const std::string& path, LineCheck check, const char* header,
                             FileHandle& out, std::vector<char>& buffer) {
  check.path = path.c_str();
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) merge_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  if (header != nullptr) {
    const std::string want = std::string(header) + "\n";
    std::string got(want.size(), '\0');
    const int n = gzread(in, got.data(), static_cast<unsigned>(got.size()));
    if (n != static_cast<int>(want.size()) || got != want)
      merge_error("Chunk file %s does not start with the header line of its table (%s): the "
                  "chunk is not complete, or not of this run",
                  path.c_str(), header);
  }
  for (;;) {
    int n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      int err = Z_OK;
      std::string why = gzerror(in, &err);
      if (err == Z_ERRNO) why = std::strerror(errno);
      merge_error("Cannot read chunk file %s: %s", path.c_str(), why.c_str());
    }
    if (n == 0) break;
    check_lines(check, buffer.data(), static_cast<size_t>(n));
    handle_write(out, buffer.data(), static_cast<size_t>(n));
    if (out.write_failed) merge_error("Cannot write to file %s", out.path.c_str());
  }
  // gzclose_r reports a stream that ended in the middle of a member.
  int status = gzclose_r(in);
  if (status == Z_BUF_ERROR)
    merge_error("Cannot read chunk file %s: unexpected end of file", path.c_str());
  if (status != Z_OK) merge_error("Cannot read chunk file %s", path.c_str());
  if (check.line_open)
    merge_error("Chunk file %s, line %lld has no line break: the chunk is not complete",
                path.c_str(), check.lines + 1);
  return check.lines;
}

void append_plain_file(const std::string& path, FILE* out, const std::string& out_path,
                       std::vector<char>& buffer) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) merge_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
    if (std::fwrite(buffer.data(), 1, n, out) != n)
      merge_error("Cannot write to file %s: %s", out_path.c_str(), std::strerror(errno));
  if (std::ferror(in))
    merge_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(errno));
  std::fclose(in);
}

// A chunk's log after the first: every line but the "Run model:" line that each chunk's log
// holds, so that the merged log names the run model once, as a single run's does.
void append_later_log(const std::string& path, FILE* out, const std::string& out_path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) merge_error("Cannot open chunk file %s: %s", path.c_str(), std::strerror(errno));
  static const char kRunModel[] = "Run model: ";
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, in)) >= 0) {
    if (static_cast<size_t>(length) >= sizeof kRunModel - 1 &&
        std::memcmp(line, kRunModel, sizeof kRunModel - 1) == 0)
      continue;
    if (std::fwrite(line, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
      std::free(line);
      merge_error("Cannot write to file %s: %s", out_path.c_str(), std::strerror(errno));
    }
  }
  std::free(line);
  const bool failed = std::ferror(in) != 0;
  const int saved = errno;
  std::fclose(in);
  if (failed) merge_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(saved));
}

// Creates a merged file's .part name (registered first, so that any failure removes it).
void create_temporary(const std::string& path) {
  add_temporary(path);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fclose(f) != 0)
    merge_error("Cannot open file %s for writing: %s", path.c_str(), std::strerror(errno));
}

void rename_into_place(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    merge_error("Cannot rename %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno));
  keep_temporary(from);
}

// The chunks' permutation bests combined, then written with the gene table made from them
// under .part names (added to finished).
void merge_gene_level(const std::vector<Chunk>& chunks, const RunSettings& s,
                      const TissueLayout& layout,
                      std::vector<std::pair<std::string, std::string>>& finished) {
  PermutationTotals totals, chunk;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string path = run_file(chunks[i].prefix, PERMUTATIONS);
    merge_check(read_permutation_file(path, i == 0 ? totals : chunk));
    if (i == 0) {
      // The first chunk against the run: its tissues, permutations and seed.
      PermutationTotals run;
      run.T = layout.T;
      run.n = layout.n;
      run.count = s.permute;
      run.seed = static_cast<std::uint64_t>(s.seed);
      run.C = totals.C;
      run.genes = totals.genes;
      merge_check(check_same_run(run, totals, path.c_str()));
      continue;
    }
    merge_check(fold_chunk(totals, chunk, path.c_str()));
  }
  const std::string bests_part = run_file(s.prefix, PERMUTATIONS) + ".part";
  add_temporary(bests_part);
  merge_check(write_permutation_file(bests_part, totals));
  finished.emplace_back(bests_part, run_file(s.prefix, PERMUTATIONS));
  const std::string table_suffix = std::string(result_file_info(GENE_TABLE).suffix) + ".part";
  const std::string table_part = run_file(s.prefix, table_suffix.c_str());
  create_temporary(table_part);
  const int threads = s.nthreads > 0 ? s.nthreads : usable_cores();
  merge_check(write_gene_table(s.prefix.c_str(), table_suffix.c_str(), totals, s.pi0, s.n_digits,
                               threads));
  finished.emplace_back(table_part, run_file(s.prefix, GENE_TABLE));
}

// The multiple of SNP lines that chunks start at (after the run's first).
long long chunk_multiple(const RunSettings& s) { return s.permute > 0 ? MAX_SNP_BLOCK : 1; }

// --suffixes: the options must leave the inputs, the output, the SNP range and the thread
// count to the workflow, which sets them per chunk.
int print_suffixes(const std::vector<char*>& options, bool multiple) {
  RunSettings s;
  const int unset = -1234567;
  s.start_snp_index = s.end_snp_index = s.nthreads = unset;
  parse_corvane_arguments(options, s);
  const std::pair<bool, const char*> reserved[] = {
      {s.expr != nullptr, "--expr"},
      {s.geno != nullptr, "--geno"},
      {s.matrix != nullptr, "--matrix"},
      {s.cov != nullptr, "--cov"},
      {s.output != nullptr, "--output"},
      {s.corvane_bin_path != nullptr, "--corvane_bin_path"},
      {s.start_snp_index != unset, "--start_snp_index"},
      {s.end_snp_index != unset, "--end_snp_index"},
      {s.nthreads != unset, "--nthreads"},
  };
  for (const auto& [given, name] : reserved) {
    if (given) {
      std::fprintf(stderr,
                   "corvane-merge: the options may not contain %s: the workflow sets it "
                   "(a configuration key of its own, or per chunk)\n",
                   name);
      return 1;
    }
  }
  if (multiple) {
    std::printf("%lld\n", chunk_multiple(s));
    return 0;
  }
  for (int id : written_files(s)) std::printf("%s\n", result_file_info(id).suffix);
  std::printf("mm.log\n");
  if (!s.tbtonly) std::printf("ombrant.sh\n");
  return 0;
}

int merge(const std::vector<std::string>& prefixes, const std::vector<char*>& arguments) {
  RunSettings s;
  parse_corvane_arguments(arguments, s);
  if (s.output == nullptr) usage_error("the CorvaneMM arguments lack --output");
  if (s.geno == nullptr) usage_error("the CorvaneMM arguments lack --geno");
  if (!s.tbtonly && s.corvane_bin_path == nullptr)
    usage_error("the CorvaneMM arguments lack --corvane_bin_path");
  s.prefix = run_prefix(s.output, s.start_snp_index);
  const std::vector<int> files = written_files(s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_fatal_signal);

  std::vector<Chunk> chunks;
  for (const std::string& prefix : prefixes) chunks.push_back(parse_chunk(prefix));
  // Every chunk file must be there before anything is written.
  for (const Chunk& chunk : chunks) {
    std::vector<std::string> names;
    for (int id : files) names.push_back(run_file(chunk.prefix, id));
    names.push_back(run_file(chunk.prefix, LOG_SUFFIX));
    for (const std::string& path : names) {
      if (access(path.c_str(), R_OK) != 0)
        merge_error("Cannot read chunk file %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  // The tissue line gives the fields of the result lines and, with --heuristic, the sample
  // counts that the launch script names.
  FileHandle geno;
  merge_check(open_input_file(s.geno, geno));
  std::string line;
  TissueLayout layout;
  merge_check(read_tissue_line(geno, line, layout));
  close_file(geno);
  const std::string fields_why = std::to_string(layout.T) + " tissues by the first line of " + s.geno;

  for (const Chunk& chunk : chunks)
    for (int id : files)
      if (result_file_info(id).kind != ResultKind::permutation_bests)
        check_gzip_magic(run_file(chunk.prefix, id));
  for (Chunk& chunk : chunks) chunk.snps = count_log_snps(run_file(chunk.prefix, LOG_SUFFIX));
  check_chunk_sequence(chunks, s.start_snp_index > 0 ? s.start_snp_index : 0);
  const long long multiple = chunk_multiple(s);
  for (size_t i = 1; i < chunks.size(); ++i)
    if (chunks[i].first % multiple != 0)
      merge_error("Chunk %s starts at SNP index %lld, which is not a multiple of %lld: with "
                  "--permute every chunk but the first starts at a multiple of %lld SNP lines, "
                  "so that no chunk cuts a block of SNPs of the gene-level pass (whose bests "
                  "would then agree with one run's only to rounding); the workflow's chunks do",
                  chunks[i].prefix.c_str(), chunks[i].first, multiple, multiple);

  // Merged files are written under .part names and renamed once all are complete, so that
  // a merge that is killed leaves nothing that looks like a finished result.
  std::vector<char> buffer(kCopyBuffer);
  std::vector<std::pair<std::string, std::string>> finished;
  std::vector<long long> lines_of(chunks.size(), -1);  // result lines of each chunk
  for (int id : files) {
    const ResultFileInfo& info = result_file_info(id);
    if (!streamed(info)) continue;
    // A --tbtonly run opens the correlation and variance-share files but writes no lines.
    const bool has_lines = info.has_lines(s);
    const long long per_pair = info.lines_per_pair(layout.T);
    const std::string part = std::string(info.suffix) + ".part";
    const std::string part_path = s.prefix + "." + part;
    create_temporary(part_path);
    FileHandle out;
    merge_check(open_result_file(s.prefix.c_str(), part.c_str(), out));
    const std::string header = info.header(s, layout.T);
    if (!header.empty()) {
      const std::string line = header + "\n";
      handle_write(out, line.data(), line.size());
    }
    LineCheck check;
    check.separator = field_separator(info);
    check.fields_wanted = info.fields(s, layout.T);
    check.why = fields_why.c_str();
    for (size_t i = 0; i < chunks.size(); ++i) {
      const std::string path = run_file(chunks[i].prefix, id);
      const long long lines =
          append_result_file(path, check, header.empty() ? nullptr : header.c_str(), out, buffer);
      // The same number of pairs in every result file of a chunk that has lines.
      if (!has_lines && lines != 0)
        merge_error("Chunk file %s has %lld lines, but a run with these options writes none "
                    "there: the chunk is not of this run",
                    path.c_str(), lines);
      if (has_lines && lines_of[i] >= 0 && lines != lines_of[i] * per_pair) {
        const std::string per = per_pair > 1 ? " (" + std::to_string(per_pair) + " lines a pair here)" : "";
        merge_error("Chunk file %s has %lld lines, but %s.%s has %lld%s: the chunk's files are "
                    "not of one run",
                    path.c_str(), lines, chunks[i].prefix.c_str(), result_file_info(files[0]).suffix,
                    lines_of[i], per.c_str());
      }
      if (has_lines && lines_of[i] < 0) lines_of[i] = lines / per_pair;
    }
    if (close_file(out) != 0 || out.write_failed)
      merge_error("Cannot write to file %s", part_path.c_str());
    // Writes into a file whose directory was removed succeed, and are lost.
    if (access(part_path.c_str(), F_OK) != 0)
      merge_error("Cannot write to file %s: it was removed during the merge", part_path.c_str());
    finished.emplace_back(part_path, run_file(s.prefix, id));
  }
  if (s.permute > 0) merge_gene_level(chunks, s, layout, finished);
  const std::string log_part = run_file(s.prefix, LOG_SUFFIX) + ".part";
  add_temporary(log_part);
  FILE* log = std::fopen(log_part.c_str(), "wb");
  if (log == nullptr)
    merge_error("Cannot open file %s for writing: %s", log_part.c_str(), std::strerror(errno));
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (c == 0)
      append_plain_file(run_file(chunks[c].prefix, LOG_SUFFIX), log, log_part, buffer);
    else
      append_later_log(run_file(chunks[c].prefix, LOG_SUFFIX), log, log_part);
  }
  if (std::fclose(log) != 0) merge_error("Cannot write to file %s: %s", log_part.c_str(), std::strerror(errno));
  finished.emplace_back(log_part, run_file(s.prefix, LOG_SUFFIX));

  for (const auto& [from, to] : finished) rename_into_place(from, to);
  // As in a run, the launch script comes last, once every result file is complete.
  if (!s.tbtonly) merge_check(write_launch_script(s, layout));
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "ERROR: Cannot write to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chunks;
  std::vector<char*> arguments;
  enum class Mode { none, chunks, suffixes, multiple } mode = Mode::none;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--chunks") {
      mode = Mode::chunks;
    } else if (arg == "--suffixes") {
      mode = Mode::suffixes;
    } else if (arg == "--chunk-multiple") {
      mode = Mode::multiple;
    } else if (mode == Mode::chunks && arg.rfind("--", 0) != 0) {
      chunks.push_back(arg);
    } else {
      usage_error(("unknown argument " + arg).c_str());
    }
  }
  for (; i < argc; ++i) arguments.push_back(argv[i]);
  if (mode == Mode::suffixes || mode == Mode::multiple)
    return print_suffixes(arguments, mode == Mode::multiple);
  if (mode == Mode::none) usage_error("give --chunks, --suffixes or --chunk-multiple");
  if (chunks.empty()) usage_error("--chunks needs at least one chunk prefix");
  return merge(chunks, arguments);
}
