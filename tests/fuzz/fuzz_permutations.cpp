// The permutation file of the gene-level pass (read_permutation_file). Input: byte 0 & 1
// chooses the mode: 1, the rest is the whole file; 0, the rest is a file's body, given its
// magic bytes and checksum here, so that the fuzzer explores what lies behind them. A file
// the reader takes must be one it writes again byte for byte (the format has one spelling
// of every content); anything else must be refused, never read in part.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "gene_table.h"

namespace {

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile in = fuzz::make_mem_file("permutations");
  static fuzz::MemFile out = fuzz::make_mem_file("written");
  if (size < 1) return 0;
  std::string file;
  if (data[0] & 1) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    file = "CVMMPRM1";
    file.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const uint32_t crc = static_cast<uint32_t>(
        crc32_z(0L, reinterpret_cast<const Bytef*>(file.data()), file.size()));
    for (int i = 0; i < 4; ++i) file += static_cast<char>(crc >> (8 * i));
  }
  fuzz::fill_mem_file(in, file.data(), file.size());
  PermutationTotals totals;
  const Status read = read_permutation_file(in.path, totals);
  if (!read.ok()) {
    if (read.text.empty()) fuzz::wrong("a refused permutation file without a message");
    return 0;
  }
  if (!write_permutation_file(out.path, totals).ok()) fuzz::wrong("writing back what was read failed");
  if (bytes_of(out.path) != file) fuzz::wrong("a permutation file read and written again differs");
  return 0;
}
