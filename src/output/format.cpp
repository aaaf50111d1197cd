/*
 * Turns numbers and the results of SNP-gene pairs into lines of text, appended to strings that the
 * caller owns. The pair and statistics formatters lay out labels, separators and line ends, and
 * every number passes through append_number, either directly or through the table variant that
 * spells out NaN and infinities. Nothing is cleared along the way, so a ResultText used for a
 * second stretch must be cleared first or the earlier lines come out again.
 */
#include "format.h"

#include <charconv>
#include <cmath>

#include "number_text.h"

namespace {

constexpr int MAX_PRECISION = 800;

void append_values(std::string& out, int n_digits, const double* values, int count) {
  for (int k = 0; k < count; ++k) {
    append_number(out, n_digits, values[k]);
    out += (k < count - 1) ? ' ' : '\n';
  }
}

}  // namespace

void append_number(std::string& out, int n_digits, double value) {
  // std::to_chars in general format with a precision is defined to give printf's %.*g;
  // up to 12 digits nearly every number takes the quicker way to the same text.
  if (n_digits < 0) n_digits = 6;
  if (n_digits == 0) n_digits = 1;
  if (n_digits <= 12) {
    char quick[48];
    // A result of 0 or less means the quick way gave no text for this value, and to_chars below
    // takes over.
    if (const int n = number_text::format(quick, n_digits, value); n > 0) {
      out.append(quick, static_cast<size_t>(n));
      return;
    }
  }
  if (n_digits > MAX_PRECISION) n_digits = MAX_PRECISION;
  // The 32 spare characters hold what surrounds the digits: a sign, a point, an exponent such as
  // e-308, or the leading zeros of 0.0001.
  char buffer[MAX_PRECISION + 32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::general, n_digits);
  out.append(buffer, end);
}

void append_table_number(std::string& out, int n_digits, double value) {
  if (std::isnan(value))
    out += "NA";
  else if (std::isinf(value))
    out += value > 0 ? "Inf" : "-Inf";
  else
    append_number(out, n_digits, value);
}

void ResultText::clear() {
  for (std::string& text : of) text.clear();
}

namespace {

void append_label(std::string& out, const std::string& snp_id, const std::string& gene_id) {
  out += snp_id;
  out += ':';
  out += gene_id;
  out += ' ';
}

}  // namespace

void format_pair(const PairResults& r, int i, const std::string& snp_id,
                 const std::string& gene_id, int n_digits, const ResultLines& lines,
                 ResultText& out) {
  const int T = r.T;
  // Pairs lie one after another with T values each: for i = 2 and T = 3 the pair owns elements 6
  // to 8.
  const size_t at = static_cast<size_t>(i) * T;
  std::string& tbt = out.of[TBT];
  append_label(tbt, snp_id, gene_id);
  append_values(tbt, n_digits, &r.p_tbt[at], T);
  // The files below are reached only when BETA is on, whatever their own flags say.
  if (!lines.in[BETA]) return;
  std::string& beta = out.of[BETA];
  append_label(beta, snp_id, gene_id);
  for (int k = 0; k < T; ++k) {
    append_number(beta, n_digits, r.beta[at + k]);
    beta += ' ';
    append_number(beta, n_digits, r.sigma[at + k]);
    beta += (k < T - 1) ? ' ' : '\n';
  }
  if (lines.in[SIGMAG]) {
    // One value per pair, hence the index i and not at. The line has no label, so only its
    // position ties it to the pair.
    append_number(out.of[SIGMAG], n_digits, r.share[i]);
    out.of[SIGMAG] += '\n';
  }
  if (lines.in[CORR]) {
    // Row by row from the column-major matrix.
    std::string& corr = out.of[CORR];
    // Each pair has a T by T matrix, so pair 2 with T = 3 starts at element 18.
    const double* R = &r.R[at * T];
    for (int a = 0; a < T; ++a)
      for (int b = 0; b < T; ++b) {
        append_number(corr, n_digits, R[static_cast<size_t>(b) * T + a]);
        corr += (a == T - 1 && b == T - 1) ? '\n' : ' ';
      }
  }
}

void format_tbt_stats(const PairResults& r, int i, const std::string& snp_id,
                      const std::string& gene_id, bool has_distance, long long distance,
                      const double* maf, int n_digits, std::string& out) {
  const int T = r.T;
  const std::string distance_text = has_distance ? std::to_string(distance) : "NA";
  for (int k = 0; k < T; ++k) {
    const size_t at = static_cast<size_t>(i) * T + k;
    const double beta = r.tbt_beta[at], se = r.tbt_se[at];
    out += snp_id;
    out += '\t';
    out += gene_id;
    out += '\t';
    out += std::to_string(k + 1);
    out += '\t';
    out += distance_text;
    out += '\t';
    append_table_number(out, n_digits, maf[k]);
    out += '\t';
    append_table_number(out, n_digits, beta);
    out += '\t';
    append_table_number(out, n_digits, se);
    out += '\t';
    // A zero se gives an infinity or NaN here, which the table format prints as Inf, -Inf or NA.
    append_table_number(out, n_digits, beta / se);
    out += '\t';
    append_table_number(out, n_digits, r.p_tbt[at]);
    out += '\n';
  }
}
