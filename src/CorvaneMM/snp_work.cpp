#include "snp_work.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "chromosome.h"
#include "messages.h"
#include "permute/permute.h"
#include "readers.h"
#include "tokens.h"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall seconds, cheap to read (the thread's CPU clock is a system call).
double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void put(SnpOutput& out, Channel channel, const std::string& text) {
  switch (channel) {
    case Channel::out: out.out += text; break;
    case Channel::err: out.err += text; break;
    case Channel::log:
      out.log += text;
      out.log += '\n';
      out.err += text;
      out.err += '\n';
      break;
    case Channel::log_only:
      out.log += text;
      out.log += '\n';
      break;
    case Channel::error:
      out.error = text;
      out.fatal = true;
  }
}

__attribute__((format(printf, 3, 4))) void say(SnpOutput& out, Channel channel,
                                               const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  put(out, channel, text);
}

void take(SnpOutput& out, Diagnostics& d) {
  for (const Message& m : d.messages) put(out, m.channel, m.text);
  if (!d.fatal.ok()) {
    put(out, d.fatal.channel, d.fatal.text);
    out.fatal = true;
  }
  d = Diagnostics{};
}

// The file line of SNP index i: line 1 is the tissue line, and a negative start index
// skips nothing.
long long snp_line_number(const RunSettings& s, int i) {
  const long long first = s.start_snp_index > 0 ? s.start_snp_index : 0;
  return 2 + first + (static_cast<long long>(i) - s.start_snp_index);
}

// The fatal message of a SNP line createX0 did not take, with the file and the line.
void refuse_snp_line(SnpOutput& o, const RunSettings& s, int parsed, const SnpLineIssue& issue,
                     const std::string& id, int N) {
  const long long line = snp_line_number(s, o.index);
  switch (parsed) {
    case SNP_LINE_BAD_CHROMOSOME:
      say(o, Channel::error, "The genotype file %s, line %lld: the chromosome '%s' is %s", s.geno,
          line, issue.field.c_str(), CHROMOSOME_NAMES_READ);
      break;
    case SNP_LINE_BAD_POSITION:
      say(o, Channel::error,
          "The genotype file %s, line %lld (SNP %s): the position '%s' is outside the int range "
          "(%d to %d)",
          s.geno, line, id.c_str(), issue.field.c_str(), INT_MIN, INT_MAX);
      break;
    case SNP_LINE_WRONG_COUNT:
      say(o, Channel::error,
          "%s: line %lld of %s (SNP %s) has %lld genotype values, the tissue line gives %d "
          "samples",
          issue.values < N
              ? "Expect more genotype in the genotype file, but encounter the end of line"
              : "Too many genotypes in the genotype file",
          line, s.geno, id.c_str(), issue.values, N);
      break;
    case SNP_LINE_BAD_DOSAGE:
      say(o, Channel::error,
          "The genotype file %s, line %lld (SNP %s), genotype value %lld: the dosage '%s' is "
          "not a finite number",
          s.geno, line, id.c_str(), issue.values, issue.field.c_str());
      break;
    default: put(o, Channel::error, issue.message);
  }
}

// Which of the N genotype values of a SNP line are missing calls ("9"), read before the
// line is parsed (which fills them in); a line of too few values is the parser's to refuse.
void mark_missing_calls(const char* line, size_t length, int N, std::vector<char>& missing) {
  const DelimiterTable table = make_delimiter_table(FIELD_DELIMITERS);
  missing.assign(N, 0);
  const char* p = line;
  const char* end = p + length;
  for (long long field = 0; p < end; ++field) {
    while (p < end && table[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end) break;
    const char* start = p;
    while (p < end && !table[static_cast<unsigned char>(*p)]) ++p;
    const long long s = field - 3;  // after the id, the chromosome and the position
    if (s >= N) break;
    if (s >= 0) missing[s] = p - start == 1 && *start == '9';
  }
}

// The minor allele frequency of a slot's SNP in each tissue, from the tissue's observed
// calls (its dosages with --dosage); NaN for a tissue without an observed call.
void tissue_maf(const TissueLayout& layout, const double* columns, const char* missing,
                double* maf) {
  const int T = layout.T, N = layout.N;
  for (int k = 0, o = 0; k < T; o += layout.n[k], ++k) {
    const double* x = columns + static_cast<size_t>(k) * N + o;
    double sum = 0.0;
    int observed = 0;
    for (int j = 0; j < layout.n[k]; ++j) {
      if (missing != nullptr && missing[o + j]) continue;
      sum += x[j];
      ++observed;
    }
    const double f = sum / (2.0 * observed);
    maf[k] = observed > 0 ? std::min(f, 1.0 - f) : std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

namespace {

// Chunk of read_line's reads (file_handle.cpp): where a NUL byte lies among them decides
// what it makes of the line.
constexpr size_t READ_PIECE = (size_t{1} << 16) - 1;

// The block's lines ended by a NUL byte each; a line read by position with a NUL byte in
// it is what read_line makes of it: the end of the block and the run, with its message,
// or, for the file's last line without a line break whose last piece of READ_PIECE bytes
// holds the NUL and reaches the end of the file, the line cut at the NUL.
void settle_lines(SnpBlock& block) {
  const int B = static_cast<int>(block.has_line.size());
  char* bytes = block.bytes.data.get();
  for (int b = 0; b < B; ++b) {
    if (!block.has_line[b]) continue;
    char* line = bytes + block.start[b];
    line[block.length[b]] = '\0';
    if (!block.find_nul) continue;
    const char* nul = static_cast<const char*>(std::memchr(line, '\0', block.length[b]));
    if (nul == nullptr) continue;
    const size_t at = static_cast<size_t>(nul - line);
    const size_t piece = at / READ_PIECE * READ_PIECE;
    if (b == block.unterminated && block.length[b] - piece < READ_PIECE) {
      block.length[b] = at;
      continue;
    }
    for (int later = b; later < B; ++later) block.has_line[later] = 0;
    block.read_error = "Cannot read file " + block.path + ": it contains a NUL byte, which is not text";
    return;
  }
}

// Stage 1 of a block: every line parsed into its slot first, so that the engine forms the
// block's products at once; a line that cannot be read or parsed is the last one the block
// gives. Returns the slot of that line (B when there is none).
int parse_lines(SnpWorker& w, SnpBlock& block, BlockOutput& out, std::vector<int>& output_of) {
  const RunSettings& s = *w.settings;
  const TissueLayout& layout = w.run->layout;
  const int N = layout.N, T = layout.T;
  const int B = static_cast<int>(block.has_line.size());
  const size_t slot_size = static_cast<size_t>(N) * T;
  int last_line = -1;
  for (int b = 0; b < B; ++b)
    if (block.has_line[b]) last_line = b;
  SnpLineIssue issue;
  for (int b = 0; b < B; ++b) {
    if (b == last_line + 1 && !block.read_error.empty()) {
      SnpOutput& o = out.snps.emplace_back();
      o.index = block.first + b;
      put(o, Channel::error, block.read_error);
      return b;
    }
    if (!block.has_line[b]) continue;
    const double start = wall_seconds();
    SnpOutput& o = out.snps.emplace_back();
    o.index = block.first + b;
    output_of[b] = static_cast<int>(out.snps.size()) - 1;
    const bool with_maf = s.tbt_stats == 1;
    char* line = block.bytes.data.get() + block.start[b];
    if (with_maf && !s.dosage) mark_missing_calls(line, block.length[b], N, w.missing);
    const int parsed = createX0(line, block.length[b], N, T, layout.n.data(), T,
                                w.columns.data() + slot_size * b, w.ids[b], FIELD_DELIMITERS,
                                &w.chr[b], &w.pos[b], s.dosage, &issue);
    if (parsed != SNP_LINE_OK && parsed != SNP_LINE_NO_CALLS) {
      refuse_snp_line(o, s, parsed, issue, w.ids[b], N);
      return b;
    }
    put(o, Channel::log, "Processing SNP = " + w.ids[b] + ", chr = " + std::to_string(w.chr[b]) +
                             ", pos = " + std::to_string(w.pos[b]));
    if (parsed == SNP_LINE_NO_CALLS) {
      say(o, Channel::log, "No observed genotype call in SNP (%s), skipping this SNP",
          w.ids[b].c_str());
      o.skipped = true;
      std::fill_n(w.columns.data() + slot_size * b, slot_size, 0.0);
    } else {
      w.present[b] = 1;
      if (with_maf)
        tissue_maf(layout, w.columns.data() + slot_size * b, s.dosage ? nullptr : w.missing.data(),
                   w.maf.data() + static_cast<size_t>(T) * b);
    }
    o.wall_seconds += wall_seconds() - start;
  }
  return B;
}

// Stage 2: the products of the block's SNPs before the fatal slot, their time shared among
// them.
void prepare_products(SnpWorker& w, int fatal_slot, BlockOutput& out,
                      const std::vector<int>& output_of) {
  int analysed = 0;
  for (int b = 0; b < fatal_slot; ++b) analysed += w.present[b];
  if (analysed == 0) return;
  const double start = wall_seconds();
  w.engine->prepare_block(w.columns.data());
  const double share = (wall_seconds() - start) / analysed;
  for (int b = 0; b < fatal_slot; ++b)
    if (w.present[b]) out.snps[output_of[b]].wall_seconds += share;
}

// The pairs of the SNP in slot b for the gene-level pass: its genes' use of the slot and
// count of cis SNPs, and their leads in each tissue (the smallest p; the block's SNPs come
// in file order, so a tie keeps the earlier SNP).
void note_permutation_pairs(SnpWorker& w, int b, int index, BlockPermutation& part) {
  const PermutationRun& run = *w.permutation;
  const int T = run.layout.T, B = run.block_size;
  const PairResults& r = w.results;
  for (size_t i = 0; i < w.genes.size(); ++i) {
    const int g = w.genes[i];
    int& place = w.gene_place[g];
    if (place < 0) {
      place = static_cast<int>(part.genes.size());
      part.genes.push_back(g);
      part.n_snps.push_back(0);
      part.has_lead.resize(part.has_lead.size() + T, 0);
      part.leads.resize(part.leads.size() + T);
      w.gene_use.resize(w.gene_use.size() + B, 0);
    }
    ++part.n_snps[place];
    w.gene_use[static_cast<size_t>(place) * B + b] = 1;
    for (int k = 0; k < T; ++k) {
      const size_t at = i * T + k;
      const double p = r.p_tbt[at];
      const size_t lead_at = static_cast<size_t>(place) * T + k;
      GeneLead& lead = part.leads[lead_at];
      if (!(p >= 0.0) || (part.has_lead[lead_at] && !(p < lead.p))) continue;
      part.has_lead[lead_at] = 1;
      lead.snp_index = index;
      lead.snp = w.ids[b];
      lead.distance = static_cast<long long>(w.pos[b]) - w.run->gene_pos[g];
      lead.beta = r.tbt_beta[at];
      lead.se = r.tbt_se[at];
      lead.p = p;
      const double df = static_cast<double>(run.layout.n[k] - run.C - 2);
      lead.abs_r = abs_correlation_from_t(lead.beta / lead.se, df);
    }
  }
}

// The meta-analysis lines of the SNP in slot b (--meta), from the pairs' unrounded values:
// the numbers corvane-meta reads back from result files written with 17 digits, so its table
// of those files is this one.
void format_meta(SnpWorker& w, int b, std::string& out) {
  const PairResults& r = w.results;
  const int T = r.T;
  meta::TableLayout& layout = w.meta_layout;
  layout.T = T;
  layout.sigmag = w.lines.in[SIGMAG];
  layout.n_digits = w.settings->n_digits;
  w.meta_m.resize(static_cast<size_t>(T));
  for (size_t p = 0; p < w.genes.size(); ++p) {
    // The label split at its last colon, as corvane-meta splits it (a gene id may hold one).
    std::string& label = w.meta_label;
    label = w.ids[b];
    label += ':';
    label += w.run->gene_ids[w.genes[p]];
    const size_t colon = label.rfind(':');
    const std::string_view snp(label.data(), colon);
    const std::string_view gene(label.data() + colon + 1, label.size() - colon - 1);
    const size_t at = p * static_cast<size_t>(T);
    // R is column by column here and row by row in the file; the statistics read only its
    // diagonal and (R + R^T) / 2, the same numbers either way.
    const double* R = w.lines.in[CORR] ? &r.R[at * T] : nullptr;
    meta::analyse_pair(&r.beta[at], &r.sigma[at], R, T, snp, gene, w.meta_settings,
                       w.meta_result, w.meta_m.data(), w.meta_scratch);
    const double share = layout.sigmag ? r.share[p] : 0.0;
    meta::append_line(out, layout, snp, gene, w.meta_result, share, w.meta_m.data());
  }
}

// Stage 3, per SNP: its model, its pairs and their lines. False when the run ends at it.
bool analyse_snp(SnpWorker& w, int b, SnpOutput& o, ResultText& text, BlockPermutation& part) {
  const RunSettings& s = *w.settings;
  const LoadedRun& run = *w.run;
  const int G = run.inputs.n_genes;
  const double start = wall_seconds();
  Diagnostics diagnostics;
  const SnpStatus status = w.engine->prepare_snp(b, diagnostics);
  take(o, diagnostics);
  if (o.fatal) return false;
  if (status == SnpStatus::skip) {
    say(o, Channel::log, "Error while doing eigen decomposition of SNP (%s), skipping this SNP",
        w.ids[b].c_str());
    o.skipped = true;
    o.wall_seconds += wall_seconds() - start;
    return true;
  }
  for (int g = 0; g < G; g += 2000) put(o, Channel::out, "gene " + std::to_string(g) + " done\n");
  select_genes(s, *w.index, G, w.chr[b], w.pos[b], w.genes);
  o.pairs = static_cast<long long>(w.genes.size());
  o.gene_on_chromosome = w.index->chromosomes.count(w.chr[b]) > 0;
  w.engine->fit_pairs(w.genes.data(), static_cast<int>(w.genes.size()), w.results, diagnostics);
  take(o, diagnostics);
  if (o.fatal) return false;
  if (w.results.literal_pairs > 0)
    say(o, Channel::log,
        "The mixed model of %d pair(s) of SNP (%s) was computed by the literal engine: its "
        "system is numerically singular",
        w.results.literal_pairs, w.ids[b].c_str());
  for (size_t p = 0; p < w.genes.size(); ++p)
    format_pair(w.results, static_cast<int>(p), w.ids[b], run.gene_ids[w.genes[p]], s.n_digits,
                w.lines, text);
  if (s.tbt_stats == 1)
    for (size_t p = 0; p < w.genes.size(); ++p) {
      const int g = w.genes[p];
      const bool has_distance = run.gene_chr[g] == w.chr[b] && run.gene_pos[g] >= 0;
      format_tbt_stats(w.results, static_cast<int>(p), w.ids[b], run.gene_ids[g], has_distance,
                       static_cast<long long>(w.pos[b]) - run.gene_pos[g],
                       w.maf.data() + static_cast<size_t>(run.layout.T) * b, s.n_digits,
                       text.of[TBT_STATS]);
    }
  if (w.lines.in[META]) format_meta(w, b, text.of[META]);
  if (w.permutation != nullptr) note_permutation_pairs(w, b, o.index, part);
  o.timed = true;
  o.wall_seconds += wall_seconds() - start;
  return true;
}

// The worker's marks of the genes of a block's part, and the part itself, cleared.
void forget_permutation_part(SnpWorker& w, BlockPermutation& part) {
  for (int g : part.genes) w.gene_place[g] = -1;
  w.gene_use.clear();
  part.clear();
}

// Stage 4: the permuted bests of the block's genes over their cis SNPs of the block, from the
// engine's residualised columns (or columns residualised here), the time shared among the
// SNPs analysed.
void permutation_pass(SnpWorker& w, BlockOutput& out) {
  BlockPermutation& part = out.permutation;
  if (w.permutation == nullptr || part.genes.empty()) return;
  const PermutationRun& run = *w.permutation;
  const double start = wall_seconds();
  ResidualColumns columns;
  if (!w.engine->residual_columns(columns))
    columns = permute_residualise_block(run, w.columns.data(), w.permutation_scratch);
  const int n = static_cast<int>(part.genes.size());
  part.bests.resize(static_cast<size_t>(n) * run.layout.T * run.columns());
  permute_block_pass(run, columns, n, part.genes.data(), w.gene_use.data(), part.bests.data(),
                     w.permutation_scratch);
  for (int g : part.genes) w.gene_place[g] = -1;
  w.gene_use.clear();
  int timed = 0;
  for (const SnpOutput& o : out.snps) timed += o.timed;
  const double share = (wall_seconds() - start) / std::max(timed, 1);
  for (SnpOutput& o : out.snps)
    if (o.timed) o.wall_seconds += share;
}

// The block's SNPs in their stages.
void fill_block(SnpWorker& w, SnpBlock& block, BlockOutput& out) {
  const TissueLayout& layout = w.run->layout;
  const int B = static_cast<int>(block.has_line.size());
  const size_t slot_size = static_cast<size_t>(layout.N) * layout.T;
  settle_lines(block);
  out.number = block.number;
  out.snps.clear();
  out.text.clear();
  out.permutation.clear();
  if (w.settings->tbt_stats == 1) w.maf.assign(static_cast<size_t>(layout.T) * B, 0.0);
  w.columns.assign(slot_size * B, 0.0);
  w.present.assign(B, 0);
  w.ids.resize(B);
  w.chr.assign(B, -1);
  w.pos.assign(B, -1);
  std::vector<int> output_of(B, -1);

  const int fatal_slot = parse_lines(w, block, out, output_of);
  prepare_products(w, fatal_slot, out, output_of);
  for (int b = 0; b < fatal_slot; ++b) {
    if (!w.present[b]) continue;
    if (!analyse_snp(w, b, out.snps[output_of[b]], out.text, out.permutation)) {
      out.snps.resize(output_of[b] + 1);
      forget_permutation_part(w, out.permutation);
      return;
    }
  }
  // The run ends at a fatal line: its gene-level pass is never written.
  if (fatal_slot < B) forget_permutation_part(w, out.permutation);
  permutation_pass(w, out);
}

}  // namespace

void process_block(SnpWorker& w, SnpBlock& block, BlockOutput& out) {
  // A SNP's CPU time: the worker's CPU time over the block, shared among its SNPs in
  // proportion to the time each took.
  const double cpu_start = thread_cpu_seconds();
  fill_block(w, block, out);
  out.log.clear();
  out.err.clear();
  for (SnpOutput& o : out.snps) {
    out.log += o.log;
    out.err += o.err;
    std::string().swap(o.log);
    std::string().swap(o.err);
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  double wall = 0.0;
  for (const SnpOutput& o : out.snps) wall += o.wall_seconds;
  for (SnpOutput& o : out.snps) o.cpu_seconds = wall > 0.0 ? cpu * (o.wall_seconds / wall) : 0.0;
}
