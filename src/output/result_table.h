// The one table of the files a run writes under its prefix "<output>.SNP.<start index>":
// which exist, what kind of file each is, which get the pairs' lines, how many fields a line
// has. The run, its writer, the launch script, the stale-file removal and corvane-merge all
// read it from here.
#pragma once

#include <string>
#include <vector>

#include "run_settings.h"

// The files of the table, in the order a run opens them (and the writer emits a block's text).
enum ResultFileId : int {
  TBT = 0,
  BETA,
  CORR,
  SIGMAG,
  TBT_STATS,
  META,
  GENE_TABLE,
  PERMUTATIONS,
  RESULT_FILE_COUNT
};

// How a file is written, and so how corvane-merge joins the chunks' files into one run's.
enum class ResultKind {
  // gzip; a line per pair, fields separated by single spaces; written during the SNP loop.
  // Merged by joining the chunks' text.
  pair_lines,
  // gzip; a header line, then a line per pair and tissue, tab-separated; written during the
  // SNP loop. Merged by joining the chunks' text after their header lines.
  pair_table,
  // gzip; a header line, then a line per gene and tissue; written at the end of the run from
  // the permutation bests. Merged by making it again from the chunks' bests.
  gene_table,
  // binary, not gzip: the permutation bests of every gene and tissue (gene_table.h); written
  // at the end of the run. Merged by combining the chunks' bests.
  permutation_bests,
};

struct ResultFileInfo {
  const char* suffix;                          // after "<prefix>."
  ResultKind kind;
  bool (*written)(const RunSettings&);         // the run creates the file
  bool (*has_lines)(const RunSettings&);       // the run's pairs have lines in it (pair kinds)
  // The fields of one line, for T tissues.
  long long (*fields)(const RunSettings&, long long T);
  long long (*lines_per_pair)(long long T);    // lines of one pair (pair kinds)
  // The header line without its break, for T tissues; empty for a file without one.
  std::string (*header)(const RunSettings&, long long T);
};

const ResultFileInfo& result_file_info(int id);

// The header of the meta-analysis table (CorvaneMM --meta, corvane-meta): its columns for T
// tissues, sigmag when the variance shares are in it, m_<name> (names[t], or t + 1 when
// names is empty) with m-values.
std::string meta_table_header(long long T, bool sigmag, bool mvalues,
                              const std::vector<std::string>& names);

// Written during the SNP loop, block by block, rather than once at the end of the run.
inline bool streamed(const ResultFileInfo& info) {
  return info.kind == ResultKind::pair_lines || info.kind == ResultKind::pair_table;
}
// The fields of a line are separated by this character.
inline char field_separator(const ResultFileInfo& info) {
  return info.kind == ResultKind::pair_lines ? ' ' : '\t';
}

// The launch script of the meta-analysis, written last by a run that succeeds.
constexpr const char* LAUNCH_SCRIPT_SUFFIX = "ombrant.sh";
constexpr const char* LOG_SUFFIX = "mm.log";

// "<output>.SNP.<start index>".
std::string run_prefix(const char* output, int start_snp_index);
// "<prefix>.<suffix>".
std::string run_file(const std::string& prefix, const char* suffix);
std::string run_file(const std::string& prefix, int result_file_id);
