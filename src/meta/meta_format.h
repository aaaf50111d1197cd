// The text of the meta-analysis table: tab-separated, one header line, one line per pair,
// numbers as the result files print them ("%-.*lg" with n_digits significant digits) and
// NA where a value is undefined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meta.h"

namespace meta {

struct TableLayout {
  int T = 0;                        // tissues of the run (the m-value columns)
  bool sigmag = false;              // a sigmag column
  bool mvalues = true;              // m_1 ... m_T columns
  std::vector<std::string> names;   // tissue names for m_<name>; empty: 1..T
  int n_digits = 7;
};

// The header line, with its line break.
void append_header(std::string& out, const TableLayout& layout);

// The line of one pair; sigmag is read only with layout.sigmag, m only with layout.mvalues.
void append_line(std::string& out, const TableLayout& layout, std::string_view snp,
                 std::string_view gene, const PairResult& r, double sigmag, const double* m);

}  // namespace meta
