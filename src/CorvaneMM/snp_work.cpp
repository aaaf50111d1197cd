#include "snp_work.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "chromosome.h"
#include "messages.h"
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
  if (d.fatal_status != 0) out.fatal = true;
  d = Diagnostics{};
}

// The genes of a SNP's pairs in file order: all of them, or those of the SNP's cis window
// (same chromosome, position from pos - cis_region, at least 0, to pos + cis_region).
void select_genes(const RunSettings& s, const GeneIndex& index, int G, int chr, int pos,
                  std::vector<int>& genes) {
  genes.clear();
  if (s.cisonly != 1) {
    for (int g = 0; g < G; ++g) genes.push_back(g);
    return;
  }
  auto found = index.by_chromosome.find(chr);
  if (found == index.by_chromosome.end()) return;
  long long lower = static_cast<long long>(pos) - s.cis_region;
  if (lower < 0) lower = 0;
  long long upper = static_cast<long long>(pos) + s.cis_region;
  const auto& list = found->second;
  auto from = std::lower_bound(list.begin(), list.end(), std::pair<int, int>{
      static_cast<int>(std::min<long long>(lower, INT_MAX)), -1});
  for (auto it = from; it != list.end() && it->first <= upper; ++it) genes.push_back(it->second);
  std::sort(genes.begin(), genes.end());
}

// The file line of SNP index i: line 1 is the tissue line, and a negative start index
// skips nothing.
long long snp_line_number(const RunSettings& s, int i) {
  const long long first = s.start_snp_index > 0 ? s.start_snp_index : 0;
  return 2 + first + (static_cast<long long>(i) - s.start_snp_index);
}

// The fatal message of a SNP line createX0 did not take, with the file and the line.
void refuse_snp_line(SnpOutput& o, const RunSettings& s, int parsed, const SnpLineIssue& issue,
                     const std::string& error, const std::string& id, int N) {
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
    default: put(o, Channel::error, error);
  }
}

}  // namespace

GeneIndex index_genes(const LoadedRun& run) {
  GeneIndex index;
  for (int g = 0; g < run.inputs.n_genes; ++g) {
    if (run.gene_chr[g] >= 0) index.chromosomes.insert(run.gene_chr[g]);
    if (run.gene_chr[g] >= 0 && run.gene_pos[g] >= 0)
      index.by_chromosome[run.gene_chr[g]].push_back({run.gene_pos[g], g});
  }
  for (auto& [chr, genes] : index.by_chromosome) std::sort(genes.begin(), genes.end());
  return index;
}

namespace {

// The block's SNPs, each with the wall time it took in cpu_seconds.
void fill_block(SnpWorker& w, SnpBlock& block, BlockOutput& out) {
  const RunSettings& s = *w.settings;
  const LoadedRun& run = *w.run;
  const TissueLayout& layout = run.layout;
  const int N = layout.N, T = layout.T, G = run.inputs.n_genes;
  const int B = static_cast<int>(block.lines.size());
  const size_t slot_size = static_cast<size_t>(N) * T;
  out.number = block.number;
  out.snps.clear();
  out.text.clear();
  w.columns.assign(slot_size * B, 0.0);
  w.present.assign(B, 0);
  w.ids.resize(B);
  w.chr.assign(B, -1);
  w.pos.assign(B, -1);
  std::vector<int> output_of(B, -1);

  // Every line of the block first, so that the engine forms the block's products at once;
  // a line that cannot be read is the last one the block gives.
  SnpLineIssue issue;
  std::string error;
  int fatal_slot = B;
  int last_line = -1;
  for (int b = 0; b < B; ++b)
    if (block.has_line[b]) last_line = b;
  for (int b = 0; b < B; ++b) {
    if (b == last_line + 1 && !block.read_error.empty()) {
      SnpOutput& o = out.snps.emplace_back();
      o.index = block.first + b;
      put(o, Channel::error, block.read_error);
      fatal_slot = b;
      break;
    }
    if (!block.has_line[b]) continue;
    const double start = wall_seconds();
    SnpOutput& o = out.snps.emplace_back();
    o.index = block.first + b;
    output_of[b] = static_cast<int>(out.snps.size()) - 1;
    const int parsed = createX0(block.lines[b], N, T, layout.n.data(), T,
                                w.columns.data() + slot_size * b, w.ids[b], FIELD_DELIMITERS,
                                &w.chr[b], &w.pos[b], s.dosage, &issue, &error);
    if (parsed != SNP_LINE_OK && parsed != SNP_LINE_NO_CALLS) {
      refuse_snp_line(o, s, parsed, issue, error, w.ids[b], N);
      fatal_slot = b;
      break;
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
    }
    o.cpu_seconds += wall_seconds() - start;
  }

  // The block's products, their time shared among its SNPs.
  int analysed = 0;
  for (int b = 0; b < fatal_slot; ++b) analysed += w.present[b];
  if (analysed > 0) {
    const double start = wall_seconds();
    w.engine->prepare_block(w.columns.data(), w.present.data());
    const double share = (wall_seconds() - start) / analysed;
    for (int b = 0; b < fatal_slot; ++b)
      if (w.present[b]) out.snps[output_of[b]].cpu_seconds += share;
  }

  Diagnostics diagnostics;
  for (int b = 0; b < fatal_slot; ++b) {
    if (!w.present[b]) continue;
    SnpOutput& o = out.snps[output_of[b]];
    const double start = wall_seconds();
    const SnpStatus status = w.engine->prepare_snp(b, diagnostics);
    take(o, diagnostics);
    if (o.fatal) {
      out.snps.resize(output_of[b] + 1);
      return;
    }
    if (status == SnpStatus::skip) {
      say(o, Channel::log, "Error while doing eigen decomposition of SNP (%s), skipping this SNP",
          w.ids[b].c_str());
      o.skipped = true;
      o.cpu_seconds += wall_seconds() - start;
      continue;
    }
    for (int g = 0; g < G; g += 2000)
      put(o, Channel::out, "gene " + std::to_string(g) + " done\n");
    select_genes(s, *w.index, G, w.chr[b], w.pos[b], w.genes);
    o.pairs = static_cast<long long>(w.genes.size());
    o.gene_on_chromosome = w.index->chromosomes.count(w.chr[b]) > 0;
    w.engine->fit_pairs(w.genes.data(), static_cast<int>(w.genes.size()), w.results, diagnostics);
    take(o, diagnostics);
    if (o.fatal) {
      out.snps.resize(output_of[b] + 1);
      return;
    }
    if (w.results.literal_pairs > 0)
      say(o, Channel::log,
          "The mixed model of %d pair(s) of SNP (%s) was computed by the literal engine: its "
          "system is numerically singular",
          w.results.literal_pairs, w.ids[b].c_str());
    for (size_t p = 0; p < w.genes.size(); ++p)
      format_pair(w.results, static_cast<int>(p), w.ids[b], run.gene_ids[w.genes[p]],
                  s.n_digits, w.lines, out.text);
    o.timed = true;
    o.cpu_seconds += wall_seconds() - start;
  }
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
  for (const SnpOutput& o : out.snps) wall += o.cpu_seconds;
  for (SnpOutput& o : out.snps) o.cpu_seconds = wall > 0.0 ? cpu * (o.cpu_seconds / wall) : 0.0;
}
