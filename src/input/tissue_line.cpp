// The tissue line, the first line of the genotype file: T, then n_1 ... n_T.
#include <climits>
#include <cstdio>
#include <vector>

#include "readers.h"
#include "tokens.h"

namespace {

// A count of 19 triggers the warning and 20 does not; the run goes on either way.
constexpr int FEW_SAMPLES = 20;

}  // namespace

// When read_line returns false with an ok status, the file ended before any line, so that case
// gets its own message; a real read error is passed on unchanged. The tokens point into line,
// which must stay untouched until the counts are parsed.
Status read_tissue_line(FileHandle& geno, std::string& line, TissueLayout& layout) {
  Status read;
  if (!read_line(geno, line, read)) return read.ok() ? error_status("Genotype file is empty") : read;
  std::vector<char*> tokens;
  split_tokens(line, FIELD_DELIMITERS, tokens);
  if (tokens.empty())
    return error_status("The first line of the genotype file must give the number of tissues and the "
                "number of samples in each tissue, but it is blank");

  layout = TissueLayout{};
  layout.T = leading_int(tokens[0]);
  if (layout.T < 1)
    return error_status("The number of tissues in tissue information file must be at least 1, but is %d",
                layout.T);
  std::printf("The number of tissues = %d\n", layout.T);

  // Wider than int so that the sum can pass INT_MAX and be caught after each addition, before it
  // is narrowed into layout.N.
  long long total = 0;
  int k = 0;
  for (size_t t = 1; t < tokens.size(); ++t) {
    // Tested before the count is parsed: "2 30 40 50" fails at 50, when k is already 2.
    if (k == layout.T)
      return error_status("The number of tissues in tissue information file is greater than %d", layout.T);
    int count = leading_int(tokens[t]);
    if (count < 1)
      return error_status("The number of samples in tissue %d must be at least 1, but is %d", k + 1,
                  count);
    total += count;
    if (total > INT_MAX)
      return error_status("The total number of samples in tissue information file exceeds %d", INT_MAX);
    layout.n.push_back(count);
    ++k;
  }
  // Catches too few counts: "3 30 40" leaves k at 2.
  if (k != layout.T)
    return error_status("The number of tissues in tissue information file is not %d", layout.T);
  layout.N = static_cast<int>(total);

  bool few = false;
  for (k = 0; k < layout.T; ++k) {
    std::printf("The number of samples in tissue %d = %d\n", k + 1, layout.n[k]);
    if (layout.n[k] < FEW_SAMPLES) few = true;
  }
  std::printf("The total number of samples in all tissues = %d\n", layout.N);
  if (few) {
    std::printf("WARNING : One of tissues have < %d samples. This is too few samples and may cause "
                "false positives in results.\n",
                FEW_SAMPLES);
    std::printf("Consider to remove this tissue or proceed with caution\n");
  }
  return Status{};
}
