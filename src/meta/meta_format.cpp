#include "meta_format.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "number_text.h"

namespace meta {

using number_text::format_short;
using number_text::format_short8;

void append_header(std::string& out, const TableLayout& layout) {
  // The header is the result table's (CorvaneMM --meta writes the same file).
  out += meta_table_header(layout.T, layout.sigmag, layout.mvalues, layout.names);
  out += '\n';
}

void append_line(std::string& out, const TableLayout& layout, std::string_view snp,
                 std::string_view gene, const PairResult& r, double sigmag, const double* m) {
  // The line is written through a pointer into a buffer (on the stack when it fits); a
  // number the quick path cannot print goes through append_number.
  const int d = layout.n_digits;
  const int p = d < 0 ? 6 : (d == 0 ? 1 : d);
  const int values = 14 + (layout.sigmag ? 1 : 0) + (layout.mvalues ? layout.T : 0);
  const size_t bound = snp.size() + gene.size() + 16 + static_cast<size_t>(values) * 32;
  char local[4096];
  std::string big;
  if (bound > sizeof local || p > 12) big.resize(bound);
  char* o = big.empty() ? local : big.data();
  std::memcpy(o, snp.data(), snp.size());
  o += snp.size();
  *o++ = '\t';
  std::memcpy(o, gene.data(), gene.size());
  o += gene.size();
  *o++ = '\t';
  {
    char digits[12];
    int n = 0;
    unsigned v = static_cast<unsigned>(r.n_tissues);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *o++ = digits[--n];
  }
  auto put = [&](double v) __attribute__((always_inline)) {
    *o++ = '\t';
    if (std::isnan(v)) {
      *o++ = 'N';
      *o++ = 'A';
      return;
    }
    if (p <= 12) {
      const int sign = std::signbit(v) ? 1 : 0;
      *o = '-';
      const int n = p <= 8 ? format_short8(o + sign, p, std::fabs(v)) : format_short(o + sign, p, std::fabs(v));
      if (n > 0) {
        o += n + sign;
        return;
      }
    }
    std::string text;
    append_number(text, d, v);
    const size_t used = static_cast<size_t>(o - (big.empty() ? local : big.data()));
    // from here on the line is in big, with room for every value that follows
    if (big.empty()) big.assign(local, used);
    big.resize(used + text.size() + 32 * static_cast<size_t>(values) + 1);
    o = big.data() + used;
    std::memcpy(o, text.data(), text.size());
    o += text.size();
  };
  auto base = [&] { return big.empty() ? local : big.data(); };
  // The numbers in column order, through one loop (one copy of the quick formatter's code).
  const double fields[14] = {r.beta_fe,  r.se_fe,   r.p_fe,  r.cochran_q,        r.p_q,
                             r.i2,       r.tau2_dl, r.beta_re, r.se_re,          r.p_re,
                             r.stat_lrt, r.tau2_ml, r.p_lrt_asymptotic, r.p_lrt};
  double row[15 + 64];
  std::vector<double> long_row;  // more than 64 tissues
  double* values_at = row;
  if (values > static_cast<int>(sizeof row / sizeof row[0])) {
    long_row.resize(static_cast<size_t>(values));
    values_at = long_row.data();
  }
  double* next = values_at;
  std::memcpy(next, fields, sizeof fields);
  next += 14;
  if (layout.sigmag) *next++ = sigmag;
  if (layout.mvalues)
    for (int t = 0; t < layout.T; ++t) *next++ = m[t];
  // Without between-tissue variance the random-effects fields are the fixed ones: copied.
  const bool re_copied = std::memcmp(fields, fields + 7, 3 * sizeof(double)) == 0;
  size_t fe_begin = 0, fe_end = 0;
  for (int i = 0; i < values; ++i) {
    if (i == 0) fe_begin = static_cast<size_t>(o - base());
    if (i == 3) fe_end = static_cast<size_t>(o - base());
    if (i == 7 && re_copied) {
      std::memcpy(o, base() + fe_begin, fe_end - fe_begin);
      o += fe_end - fe_begin;
      i = 9;
      continue;
    }
    put(values_at[i]);
  }
  *o++ = '\n';
  out.append(base(), static_cast<size_t>(o - base()));
}

}  // namespace meta
