// The run in stages: load inputs -> per-run model -> per SNP: its line, its model, its pairs
// -> writer. One thread here; every line of output is emitted in SNP order.
#include "pipeline.h"

#include <cstdio>
#include <ctime>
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

// The genes of a SNP's pairs: all of them, or those of the SNP's cis window.
void select_genes(const RunSettings& s, const LoadedRun& run, int chr, int pos,
                  std::vector<int>& genes) {
  genes.clear();
  const int G = run.inputs.n_genes;
  if (s.cisonly != 1) {
    for (int g = 0; g < G; ++g) genes.push_back(g);
    return;
  }
  long long lower = static_cast<long long>(pos) - s.cis_region;
  if (lower < 0) lower = 0;
  long long upper = static_cast<long long>(pos) + s.cis_region;
  for (int g = 0; g < G; ++g) {
    const int gc = run.gene_chr[g], gp = run.gene_pos[g];
    if (gc >= 0 && gc == chr && gp >= 0 && gp >= lower && gp <= upper) genes.push_back(g);
  }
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
    select_genes(s, run, chr, pos, genes);
    tally_snp_pairs(tally, run.gene_chr, chr, genes.size());
    diagnostics = Diagnostics{};
    engine->fit_pairs(genes.data(), static_cast<int>(genes.size()), results, diagnostics);
    emit_diagnostics(diagnostics);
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
