// The run in stages: load inputs -> per-run model -> per SNP: its line, its model, its pairs
// -> writer. One thread here; every line of output is emitted in SNP order.
#include "pipeline.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "chromosome.h"
#include "corvane_main.h"
#include "empty_run.h"
#include "format.h"
#include "load.h"
#include "messages.h"
#include "readers.h"
#include "results.h"
#include "tokens.h"

namespace {

// CPU seconds since the mark, which moves to now.
double cpu_seconds_since(std::clock_t& mark) {
  std::clock_t now = std::clock();
  long elapsed = static_cast<long>(now - mark);
  mark = now;
  return static_cast<double>(elapsed) / 1000000;
}

// The file line of SNP index i: line 1 is the tissue line, and a negative start index
// skips nothing.
long long snp_line_number(const RunSettings& s, int i) {
  const long long first = s.start_snp_index > 0 ? s.start_snp_index : 0;
  return 2 + first + (static_cast<long long>(i) - s.start_snp_index);
}

}  // namespace

void emit_diagnostics(const Diagnostics& d) {
  for (const Message& m : d.messages) {
    switch (m.channel) {
      case Channel::out: std::fputs(m.text.c_str(), stdout); break;
      case Channel::err: std::fputs(m.text.c_str(), stderr); break;
      case Channel::log: plexa_log("%s", m.text.c_str()); break;
      case Channel::error: plexa_error("%s", m.text.c_str());
    }
  }
  if (d.fatal_status != 0) end_process(d.fatal_status);
}

// Genes with a chromosome and a position, by chromosome and position, for the cis windows.
struct GeneIndex {
  std::unordered_map<int, std::vector<std::pair<int, int>>> by_chromosome;  // (position, gene)
};

GeneIndex index_genes(const LoadedRun& run) {
  GeneIndex index;
  for (int g = 0; g < run.inputs.n_genes; ++g)
    if (run.gene_chr[g] >= 0 && run.gene_pos[g] >= 0)
      index.by_chromosome[run.gene_chr[g]].push_back({run.gene_pos[g], g});
  for (auto& [chr, genes] : index.by_chromosome) std::sort(genes.begin(), genes.end());
  return index;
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

int run_pipeline(const RunSettings& s, LoadedRun& run) {
  const TissueLayout& layout = run.layout;
  const int T = layout.T, N = layout.N, G = run.inputs.n_genes;

  Diagnostics diagnostics;
  std::unique_ptr<Engine> engine =
      prepare_run(s.literal ? EngineKind::literal : EngineKind::fast, std::move(run.inputs),
                  diagnostics);
  emit_diagnostics(diagnostics);

  ResultFiles files;
  open_result_files(files, s);
  const ResultLines lines = result_lines(s);

  std::clock_t mark = std::clock();
  std::string line, snp_id, chromosome_field;
  std::vector<double> snp_columns(static_cast<size_t>(N) * T, 0.0);
  std::vector<int> genes;
  const GeneIndex index = index_genes(run);
  std::unordered_set<int> gene_chromosomes;
  for (int c : run.gene_chr)
    if (c >= 0) gene_chromosomes.insert(c);
  PairResults results;
  ResultText text;
  RunTally tally;

  for (int i = s.start_snp_index; i < s.end_snp_index; ++i) {
    if (!read_line(run.geno, line)) break;
    ++tally.snps_read;
    int chr = -1, pos = -1;
    const int parsed = createX0(line, N, T, layout.n.data(), T, snp_columns.data(), snp_id,
                                FIELD_DELIMITERS, &chr, &pos, s.dosage, &chromosome_field);
    if (parsed == SNP_LINE_BAD_CHROMOSOME)
      plexa_error("The genotype file %s, line %lld: the chromosome '%s' is %s", s.geno,
                  snp_line_number(s, i), chromosome_field.c_str(), CHROMOSOME_NAMES_READ);
    plexa_log("Processing SNP = %s, chr = %d, pos = %d", snp_id.c_str(), chr, pos);
    if (parsed == SNP_LINE_NO_CALLS) {
      plexa_log("No observed genotype call in SNP (%s), skipping this SNP", snp_id.c_str());
      ++tally.snps_skipped;
      continue;
    }
    diagnostics = Diagnostics{};
    SnpStatus status = engine->prepare_snp(snp_columns.data(), diagnostics);
    emit_diagnostics(diagnostics);
    if (status == SnpStatus::skip) {
      plexa_log("Error while doing eigen decomposition of SNP (%s), skipping this SNP",
                snp_id.c_str());
      ++tally.snps_skipped;
      continue;
    }

    for (int g = 0; g < G; g += 2000) std::printf("gene %d done\n", g);
    select_genes(s, index, G, chr, pos, genes);
    tally_snp_pairs(tally, gene_chromosomes.count(chr) > 0, genes.size());
    diagnostics = Diagnostics{};
    engine->fit_pairs(genes.data(), static_cast<int>(genes.size()), results, diagnostics);
    emit_diagnostics(diagnostics);
    if (results.literal_pairs > 0)
      plexa_log("The mixed model of %d pair(s) of SNP (%s) was computed by the literal engine: "
                "its system is numerically singular",
                results.literal_pairs, snp_id.c_str());
    text.clear();
    for (size_t p = 0; p < genes.size(); ++p)
      format_pair(results, static_cast<int>(p), snp_id, run.gene_ids[genes[p]], s.n_digits,
                  lines, text);
    write_result_text(files, text);

    check_result_files(files);
    if (s.tbtonly) {
      if (i % 100 == 0)
        std::printf("Finished %d SNP: elapsed CPU time is  %.6lf\n", i, cpu_seconds_since(mark));
    } else {
      std::printf("elapsed CPU time is  %.6lf\n", cpu_seconds_since(mark));
    }
  }

  close_file(run.geno);
  close_result_files(files);
  warn_if_no_pair_tested(s, tally);
  // A launch script is written only for a run whose every output reached its file.
  finish_log();
  if (!s.tbtonly) write_launch_script(s, layout);
  return 0;
}

int run_driver(const RunSettings& s) {
  LoadedRun run;
  load_run(s, run);
  return run_pipeline(s, run);
}
