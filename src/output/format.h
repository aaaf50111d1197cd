// Exact text of the result files: numbers as "%-.*lg" prints them, the lines of the pairs.
// Pure functions over plain data; the writer puts the text into the files.
#pragma once

#include <string>

#include "engine.h"
#include "result_table.h"

// "%-.*lg" with the precision n_digits, byte for byte (0 reads as 1, a negative precision
// as 6, as printf has it; from 800 digits on every double prints exactly, so the precision is
// capped there).
void append_number(std::string& out, int n_digits, double value);

// A number of the tab-separated tables (the gene table, the tissue-by-tissue statistics)
// as append_number prints it, but NA for not-a-number and Inf / -Inf for infinities, as R
// and pandas read them.
void append_table_number(std::string& out, int n_digits, double value);

// Which result files (result_table.h) a run writes the pairs' lines to.
struct ResultLines {
  bool in[RESULT_FILE_COUNT] = {};
};

// The texts of one stretch of output, one per result file.
struct ResultText {
  std::string of[RESULT_FILE_COUNT];
  void clear();
};

// The lines of pair i of a SNP's results, labelled "snp_id:gene_id".
void format_pair(const PairResults& results, int i, const std::string& snp_id,
                 const std::string& gene_id, int n_digits, const ResultLines& lines,
                 ResultText& out);

// The lines of pair i in the tissue-by-tissue statistics (--tbt_stats), one per tissue:
// "snp gene tissue distance maf beta se t p", tab-separated; distance is SNP position minus
// gene position, NA when has_distance is false (another chromosome, a gene without a
// position); maf: T values.
void format_tbt_stats(const PairResults& results, int i, const std::string& snp_id,
                      const std::string& gene_id, bool has_distance, long long distance,
                      const double* maf, int n_digits, std::string& out);
