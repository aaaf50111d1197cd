// corvane-prep's PLINK 1 reader (.fam, .bim, .bed) and the genotype and allele lines it
// writes. Input: byte 0 chooses the mode, bytes 1-2 and 3-4 are the lengths of the .fam
// and the .bim text (little-endian, cut to what is there), the rest is the .bed.
//   bit 0     cut or pad the .bed to the size the .fam and .bim lines give, so that inputs
//             get past the size check (its first three bytes stay as given)
//   bits 1-2  tissues: the .fam's samples in order; reversed; every second; or two
//             tissues, in order and reversed (each individual in both)
//   bit 3     --sharing grm (when there are at most 64 samples)
//   bit 4     --region 1:1-2000
//   bit 5     --min-maf 0.1
// When the reader accepts the fileset, what it wrote is checked against a plain reading
// of the same bytes: no NUL byte anywhere in the text, the samples are the .fam's lines,
// every genotype line is a .bim record, in order, with exactly the calls of its .bed row
// for each sample's individual and two distinct alleles, no written position above the int
// range, and the allele file has one line per genotype line: ref A2, alt and counted A1.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "prep.h"

namespace {

// PREFIX.bed/.bim/.fam are links to files in memory, made once per process (and removed
// at its normal end; a finding that aborts leaves the small directory behind); the
// genotype and allele lines go to two more such files.
struct Fileset {
  fuzz::MemFile bed, bim, fam, geno, snps;
  std::string dir, prefix;
};

void remove_fileset_links();
Fileset* g_fileset = nullptr;

Fileset& fileset() {
  if (g_fileset) return *g_fileset;
  g_fileset = new Fileset{fuzz::make_mem_file("bed"), fuzz::make_mem_file("bim"), fuzz::make_mem_file("fam"),
                          fuzz::make_mem_file("geno"), fuzz::make_mem_file("snps"), "", ""};
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_plink_XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_fileset->dir = templ;
  g_fileset->prefix = templ + "/g";
  const std::pair<const char*, const fuzz::MemFile*> links[] = {
      {".bed", &g_fileset->bed}, {".bim", &g_fileset->bim}, {".fam", &g_fileset->fam}};
  for (const auto& [ext, file] : links)
    if (symlink(file->path.c_str(), (g_fileset->prefix + ext).c_str()) != 0) {
      std::perror("symlink");
      std::abort();
    }
  std::atexit(remove_fileset_links);
  return *g_fileset;
}

void remove_fileset_links() {
  for (const char* ext : {".bed", ".bim", ".fam"}) unlink((g_fileset->prefix + ext).c_str());
  rmdir(g_fileset->dir.c_str());
}

// The lines of a text as split at LF, and those with any field, split.
std::vector<std::vector<std::string>> records(const std::string& text, bool& has_nul) {
  has_nul = text.find('\0') != std::string::npos;
  std::vector<std::vector<std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> f = fuzz::split(text.substr(at, nl - at));
    if (!f.empty()) out.push_back(std::move(f));
    at = nl + 1;
  }
  return out;
}

// The reader's test of two equal alleles: the same text but for the case of letters.
bool equal_alleles(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The whole content of an output file in memory.
std::vector<std::string> lines_of(const fuzz::MemFile& file) {
  std::string text;
  char buf[1 << 14];
  ssize_t n;
  for (off_t at = 0; (n = pread(file.fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) fuzz::wrong("an output line without its line break");
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// Sample j's call in a row, as the format defines it: the count of A1, -1 when missing.
int call_of(const unsigned char* row, size_t j) {
  const int code = (row[j / 4] >> (2 * (j % 4))) & 3;
  return code == 0 ? 2 : code == 1 ? -1 : code == 2 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_stdout();
  if (size < 5) return 0;
  const unsigned mode = data[0];
  size_t fam_len = data[1] | (static_cast<size_t>(data[2]) << 8);
  size_t bim_len = data[3] | (static_cast<size_t>(data[4]) << 8);
  const char* p = reinterpret_cast<const char*>(data + 5);
  size_t left = size - 5;
  fam_len = std::min(fam_len, left);
  const std::string fam_text(p, fam_len);
  p += fam_len, left -= fam_len;
  bim_len = std::min(bim_len, left);
  const std::string bim_text(p, bim_len);
  p += bim_len, left -= bim_len;
  std::string bed(p, left);

  bool fam_nul = false, bim_nul = false;
  const auto fam = records(fam_text, fam_nul);
  const auto bim = records(bim_text, bim_nul);
  const size_t row_bytes = (fam.size() + 3) / 4;
  if (mode & 1) {
    const size_t want = 3 + bim.size() * row_bytes;
    if (want > (1u << 20)) return 0;
    bed.resize(std::max<size_t>(bed.size(), 3), '\0');
    for (size_t i = bed.size(); i < want; ++i) bed.push_back(static_cast<char>(i * 37));
    bed.resize(want);
  }

  Fileset& fs = fileset();
  fuzz::fill_mem_file(fs.fam, fam_text.data(), fam_text.size());
  fuzz::fill_mem_file(fs.bim, bim_text.data(), bim_text.size());
  fuzz::fill_mem_file(fs.bed, bed.data(), bed.size());

  prep::Options opt;
  opt.bfile = fs.prefix;
  opt.min_maf = mode & 32 ? 0.1 : 0.0;
  prep::BfileReader r;
  prep::Individuals ind;
  prep::Layout layout;
  prep::SnpCounts counts;
  try {
    prep::OutFile geno, snps;
    geno.path = "geno", snps.path = "snps";
    geno.fp.reset(std::fopen(fs.geno.path.c_str(), "wb"));
    snps.fp.reset(std::fopen(fs.snps.path.c_str(), "wb"));
    if (!geno.fp || !snps.fp) std::abort();

    prep::open_bfile(r, opt.bfile);
    const int M = static_cast<int>(r.iid.size());
    for (int i = 0; i < M; ++i) {
      ind.name.push_back(r.iid[i]);
      ind.vcf_column.push_back(i);
    }
    std::vector<std::vector<int>> tissues;
    std::vector<int> order(M), reversed(M), second;
    for (int i = 0; i < M; ++i) order[i] = i, reversed[i] = M - 1 - i;
    for (int i = 0; i < M; i += 2) second.push_back(i);
    switch ((mode >> 1) & 3) {
      case 0: tissues = {order}; break;
      case 1: tissues = {reversed}; break;
      case 2: tissues = {second}; break;
      case 3: tissues = {order, reversed}; break;
    }
    for (const std::vector<int>& t : tissues) {
      layout.offset.push_back(layout.N);
      layout.n.push_back(static_cast<int>(t.size()));
      layout.N += static_cast<int>(t.size());
      layout.sample_individual.insert(layout.sample_individual.end(), t.begin(), t.end());
    }
    prep::GrmAccumulator grm;
    const bool use_grm = (mode & 8) && M <= 64;
    if (use_grm) prep::grm_init(grm, M, 4);
    if (mode & 16) prep::set_bfile_region(r, "1:1-2000");
    prep::out_write(snps, prep::kSnpsHeader);
    prep::convert_bfile_snps(r, opt, layout, ind, geno, snps, use_grm ? &grm : nullptr, counts);
    prep::out_close(geno);
    prep::out_close(snps);
    if (use_grm && grm.snps > 0) prep::grm_finish(grm);
  } catch (const prep::PrepError&) {
    return 0;
  }

  // Accepted: check it against the plain reading, which does not model gzip input (the
  // reader decompresses a .fam or .bim that starts with the gzip magic).
  auto gzip_magic = [](const std::string& t) { return t.size() >= 2 && t[0] == '\x1f' && t[1] == '\x8b'; };
  if (gzip_magic(fam_text) || gzip_magic(bim_text)) return 0;
  if (fam_nul) fuzz::wrong("a .fam with a NUL byte was accepted");
  if (bim_nul) fuzz::wrong("a .bim with a NUL byte was accepted");
  if (r.iid.size() != fam.size()) fuzz::wrong("samples are not the .fam's lines");
  for (size_t i = 0; i < fam.size(); ++i)
    if (fam[i].size() != 6 || r.iid[i] != fam[i][1]) fuzz::wrong("a sample is not its .fam line's IID");
  if (bed.size() != 3 + bim.size() * row_bytes) fuzz::wrong("a .bed of the wrong size was accepted");

  const std::vector<std::string> geno_lines = lines_of(fs.geno);
  const std::vector<std::string> snps_lines = lines_of(fs.snps);
  if (static_cast<long long>(geno_lines.size()) != counts.kept) fuzz::wrong("kept count");
  if (snps_lines.size() != geno_lines.size() + 1 || snps_lines[0] + "\n" != prep::kSnpsHeader)
    fuzz::wrong("the allele file has not one line per genotype line");
  const unsigned char* rows = reinterpret_cast<const unsigned char*>(bed.data()) + 3;
  size_t v = 0;
  for (size_t g = 0; g < geno_lines.size(); ++g) {
    const std::vector<std::string> f = fuzz::split(geno_lines[g]);
    if (f.size() != 3 + static_cast<size_t>(layout.N)) fuzz::wrong("genotype line length");
    const long long pos = std::strtoll(f[2].c_str(), nullptr, 10);
    if (pos < 0 || pos > INT_MAX) fuzz::wrong("a position beyond the int range was written");
    if ((mode & 16) && (f[1] != "1" || pos < 1 || pos > 2000)) fuzz::wrong("a SNP outside --region");
    const std::vector<std::string> a = split_tabs(snps_lines[g + 1]);
    if (a.size() != 6 || a[0] != f[0] || a[1] != f[1] || a[2] != f[2] || a[4] != a[5])
      fuzz::wrong("an allele line is not its SNP's: snp chr pos ref alt alt");
    // The next .bim record that gives both lines; one with two equal alleles never does.
    bool found = false;
    for (; v < bim.size() && !found; ++v) {
      const std::vector<std::string>& b = bim[v];
      if (b.size() != 6) fuzz::wrong("a .bim line without 6 fields was accepted");
      errno = 0;
      const long long bpos = std::strtoll(b[3].c_str(), nullptr, 10);
      if (errno || bpos != pos || equal_alleles(b[4], b[5]) || a[3] != b[5] || a[4] != b[4]) continue;
      const std::string name = b[1] != "." ? b[1] : b[0] + ":" + std::to_string(bpos) + ":" + b[5] + ":" + b[4];
      if (name != f[0]) continue;
      bool calls = true;
      for (int s = 0; s < layout.N && calls; ++s) {
        const int c = call_of(rows + v * row_bytes, static_cast<size_t>(layout.sample_individual[s]));
        calls = f[3 + s] == (c < 0 ? "9" : std::to_string(c));
      }
      found = calls;
    }
    if (!found)
      fuzz::wrong("a genotype line is no .bim record with distinct alleles A2 A1 and its .bed row's calls");
  }
  return 0;
}
