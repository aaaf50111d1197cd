#include "chromosome.h"

#include <charconv>

namespace {

bool has_chr_prefix(std::string_view name) {
  return name.size() > 3 && (name[0] == 'c' || name[0] == 'C') &&
         (name[1] == 'h' || name[1] == 'H') && (name[2] == 'r' || name[2] == 'R');
}

// The whole text as an int (optional sign), or false.
bool whole_int(std::string_view text, int& value) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  }
  const char* end = text.data() + text.size();
  int parsed = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end) return false;
  value = parsed;
  return true;
}

}  // namespace

bool read_chromosome(std::string_view field, int& code) {
  // The names of corvane-prep's chrom_code (src/prep/text_io.cpp); both are tested against
  // one table (tests/agreement/).
  const bool prefixed = has_chr_prefix(field);
  const std::string_view name = prefixed ? field.substr(3) : field;
  if (name == "X" || name == "x") return code = 23, true;
  if (name == "Y" || name == "y") return code = 24, true;
  if (name == "M" || name == "m" || name == "MT" || name == "Mt" || name == "mt")
    return code = 25, true;
  if (!prefixed) return whole_int(name, code);
  // After "chr" only the autosomes, written without a sign or a leading zero.
  if (name.size() > 2 || name[0] < '1' || name[0] > '9') return false;
  int value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 22) return false;
  code = value;
  return true;
}
