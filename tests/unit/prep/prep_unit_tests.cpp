// Unit tests of corvane-prep's procedures; the whole tool is tested end to end in
// tests/e2e/test_prep_*.sh.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <unistd.h>

#include "prep.h"

using namespace prep;

namespace {

// A file in the temporary directory, removed at the end of the test.
struct TempFile {
  std::string path;
  // mkstemp fills in the X characters and creates the file, which reserves a unique name. The
  // descriptor is then closed and the text written through a temporary stream, which is flushed
  // and closed at the end of its statement, so the file is complete when the constructor returns.
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/prep_unit_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
    std::ofstream(path) << text;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Writes PREFIX.bed (magic bytes, then the rows as given), PREFIX.bim and PREFIX.fam.
struct TempFileset {
  std::string prefix;
  TempFileset(const std::string& bim, const std::string& fam, const std::vector<unsigned char>& rows) {
    char dir[] = "/tmp/prep_bfile_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    prefix = std::string(dir) + "/g";
    std::ofstream(prefix + ".bim") << bim;
    std::ofstream(prefix + ".fam") << fam;
    std::ofstream bed(prefix + ".bed", std::ios::binary);
    // After the two magic bytes, 01 marks the variant-major layout of PLINK: each row that follows
    // holds one variant for the whole set of samples.
    bed << '\x6c' << '\x1b' << '\x01';
    bed.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
  }
  ~TempFileset() {
    for (const char* e : {".bed", ".bim", ".fam"}) std::remove((prefix + e).c_str());
    // Dropping the last two characters, "/g", leaves the directory. It has to go last, because
    // remove deletes a directory only once it is empty.
    std::remove(prefix.substr(0, prefix.size() - 2).c_str());
  }
};

// Sample i is given column 4 + i, behind the four leading fields of a BED line, and individual
// number i. The order of the names passed in is therefore the order in which values are expected
// back.
Tissue tissue_of(std::vector<std::string> samples) {
  Tissue t;
  t.sample_id = samples;
  for (size_t i = 0; i < samples.size(); ++i) {
    t.column.push_back(static_cast<int>(4 + i));
    t.individual.push_back(static_cast<int>(i));
  }
  return t;
}

// A strand of 0 stands for a file that gives no strand. The missing flag is set by hand and is
// independent of the values.
BedGene gene(std::string id, std::string chr, int64_t start, int64_t end, char strand, std::vector<double> v,
             bool missing = false) {
  BedGene g;
  g.id = id;
  g.chrom = chr;
  g.start = start;
  g.end = end;
  g.strand = strand;
  g.values = v;
  g.has_missing = missing;
  return g;
}

}  // namespace

// Code 0 means that the name is not one of the accepted chromosomes. The prefix is matched in any
// case but removed just once, so "chrchr1" gives 0. Numbers above 22 and leading zeros are refused
// here, unlike in bim_chrom_code below.
TEST(ChromCode, MapsNamesWithAndWithoutPrefix) {
  const struct {
    const char* name;
    int code;
  } cases[] = {{"1", 1},     {"chr1", 1},  {"22", 22},    {"chr22", 22}, {"X", 23},      {"chrX", 23},
               {"Y", 24},    {"chrY", 24}, {"MT", 25},    {"M", 25},     {"chrM", 25},   {"chrMT", 25},
               {"Chr7", 7},  {"23", 0},    {"0", 0},      {"01", 0},     {"chr", 0},     {"", 0},
               {"chrUn", 0}, {"GL000192.1", 0}, {"chr1_random", 0}, {"1a", 0}, {"XY", 0}, {"chrchr1", 0}};
  for (const auto& c : cases) EXPECT_EQ(chrom_code(c.name), c.code) << c.name;
}

// A number counts only if the entire token is a finite decimal. This refuses words that strtod
// would take, such as "nan", "inf" and the hexadecimal "0x10", and also "1e999", which overflows.
TEST(Numbers, WholeTokenOnly) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"1.5", true, 1.5},   {"-2", true, -2},  {"+3e2", true, 300}, {"0", true, 0},
               {"1.5x", false, 0},   {"", false, 0},    {"NA", false, 0},    {"nan", false, 0},
               {"inf", false, 0},    {"-inf", false, 0}, {"1e999", false, 0}, {"0x10", false, 0}};
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(parse_double(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int64_t i;
  EXPECT_TRUE(parse_int64("16122719", i));
  EXPECT_EQ(i, 16122719);
  EXPECT_FALSE(parse_int64("12.0", i));
  EXPECT_FALSE(parse_int64("12abc", i));
}

TEST(Numbers, ShortestTextReadsBack) {
  for (double v : {0.7878783927, 1e-300, -13.1128, 2.0 / 3.0, 1.0}) {
    std::string s;
    append_double(s, v);
    double back;
    ASSERT_TRUE(parse_double(s, back)) << s;
    // Exact equality is intended: the text must carry enough digits to give back the same double.
    EXPECT_EQ(back, v);
  }
  std::string s;
  // A float needs its own function: widened to double, 0.3f is about 0.3000000119, and the
  // shortest text for that double would be much longer than "0.3".
  append_float(s, 0.3f);
  EXPECT_EQ(s, "0.3");
}

TEST(Split, RunsOfWhitespace) {
  std::vector<std::string_view> f;
  // The carriage return of a CRLF line counts as whitespace, so it does not stick to the last
  // field. The vector is reused for the next call, which must empty it even when the line has no
  // fields. The fields are views into the text and are valid only as long as it is.
  split_ws("  a\t\tb  c\r", f);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[2], "c");
  split_ws(" \t ", f);
  EXPECT_TRUE(f.empty());
}

// BED starts count from 0 and ends are exclusive. The first base of 999 to 2000 is therefore 1000
// and the last is 2000. An unknown strand is treated like '+'.
TEST(GeneTss, StrandDecides) {
  EXPECT_EQ(gene_tss(999, 2000, '+'), 1000);
  EXPECT_EQ(gene_tss(999, 2000, '-'), 2000);
  EXPECT_EQ(gene_tss(999, 2000, 0), 1000);
}

TEST(Maf, EveryTissueMustPass) {
  // 1 ALT allele of 20 is exactly 0.05.
  EXPECT_TRUE(passes_maf({1, 10}, {20, 20}, 0.05));
  // The first tissue passes at exactly 0.05, but the second has no ALT allele among its 20, and
  // one failing tissue is enough to drop the variant.
  EXPECT_FALSE(passes_maf({1, 0}, {20, 20}, 0.05));
  // The minor allele may be the REF allele.
  EXPECT_TRUE(passes_maf({19}, {20}, 0.05));
  EXPECT_FALSE(passes_maf({20}, {20}, 0.01));
  // No observed call in a tissue: frequency 0.
  EXPECT_FALSE(passes_maf({5, 0}, {10, 0}, 0.01));
  // The comparison includes equality, so a threshold of 0 keeps even a variant without calls in
  // some tissue.
  EXPECT_TRUE(passes_maf({5, 0}, {10, 0}, 0.0));
}

TEST(Grm, StandardisedAndMeanImputed) {
  GrmAccumulator g;
  grm_init(g, 3, 2);
  const double x1[] = {0, 1, 2}, x2[] = {0, 2, 0}, x3[] = {0, 0, 0};
  const unsigned char all[] = {1, 1, 1}, third_missing[] = {1, 1, 0};
  grm_add_snp(g, x1, all);
  grm_add_snp(g, x2, third_missing);  // p = 0.5 from the two calls; the missing call adds 0
  grm_add_snp(g, x3, all);            // monomorphic: not counted
  EXPECT_EQ(g.snps, 2);
  std::vector<double> k = grm_finish(g);
  // Both counted variants have p = 0.5 and a standard deviation of sqrt(2 * 0.5 * 0.5) = 0.707.
  // The first gives scores -1.414, 0, 1.414 and the second -1.414, 1.414, 0. Entry (0,0) is (2 +
  // 2) / 2 = 2, entry (0,1) is (0 - 2) / 2 = -1 and entry (0,2) is (-2 + 0) / 2 = -1. Dividing by
  // 3 would show that the monomorphic variant had been counted.
  const double want[9] = {2, -1, -1, -1, 1, 0, -1, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(k[i], want[i], 1e-12) << i;
}

TEST(Grm, BlocksGiveSameResultAsOneBlock) {
  GrmAccumulator a, b;
  grm_init(a, 4, 1);
  // With room for 64 variants and just 10 added, this block never fills, so its whole content has
  // to be taken in by grm_finish. The accumulator above has blocks of one variant.
  grm_init(b, 4, 64);
  const unsigned char obs[] = {1, 1, 1, 1};
  for (int s = 0; s < 10; ++s) {
    double x[4] = {double(s % 3), double((s + 1) % 3), double((2 * s) % 3), double((s * s) % 3)};
    grm_add_snp(a, x, obs);
    grm_add_snp(b, x, obs);
  }
  std::vector<double> ka = grm_finish(a), kb = grm_finish(b);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(ka[i], kb[i], 1e-12);
  // Symmetry is checked without tolerance, so the two halves of the matrix may not differ even by
  // rounding.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(ka[i * 4 + j], ka[j * 4 + i]);
}

TEST(JoinGenes, KeepsCommonGenesInFirstTissueOrder) {
  std::vector<std::vector<BedGene>> t(2);
  t[0] = {gene("B", "chr1", 10, 20, '-', {1, 2}), gene("A", "chr2", 5, 6, '+', {3, 4}),
          gene("U", "chrUn", 1, 2, '+', {0, 0}), gene("M", "chr3", 1, 2, '+', {0, 0}),
          gene("O", "chr4", 1, 2, '+', {0, 0})};
  // The same genes come in another order, with chromosome names lacking the prefix and with no
  // strand. "2" must match "chr2" and a strand of 0 must not conflict with '+' or '-'. Gene M is
  // marked missing in this tissue alone, which is enough to drop it.
  t[1] = {gene("A", "2", 5, 6, 0, {5}), gene("B", "1", 10, 20, 0, {6}), gene("U", "chrUn", 1, 2, 0, {0}),
          gene("M", "3", 1, 2, 0, {0}, true), gene("Z", "5", 1, 2, 0, {0})};
  GeneTable g = join_genes(t);
  ASSERT_EQ(g.id, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(g.chrom, (std::vector<int>{1, 2}));
  // B lies on '-', so its position is its end, 20. A lies on '+', so its position is start + 1 =
  // 6.
  EXPECT_EQ(g.pos, (std::vector<int64_t>{20, 6}));  // '-' strand from tissue 1 holds for both
  EXPECT_EQ(g.values[0], (std::vector<double>{1, 2, 6}));
  EXPECT_EQ(g.dropped_not_in_all, 2);  // O only in tissue 1, Z only in tissue 2
  EXPECT_EQ(g.dropped_other_contig, 1);
  EXPECT_EQ(g.dropped_missing, 1);
}

// The second tissue differs in the end, the chromosome or the strand. The changed end would not
// move the start site of a '+' gene, yet it still has to be refused.
TEST(JoinGenes, DisagreementIsAnError) {
  const struct {
    BedGene second;
  } cases[] = {{gene("A", "chr1", 10, 21, '+', {1})},
               {gene("A", "chr2", 10, 20, '+', {1})},
               {gene("A", "chr1", 10, 20, '-', {1})}};
  for (const auto& c : cases) {
    std::vector<std::vector<BedGene>> t = {{gene("A", "chr1", 10, 20, '+', {1})}, {c.second}};
    EXPECT_THROW(join_genes(t), PrepError);
  }
}

// Lines across the reader's 64 KiB buffer, CRLF ends, a last line without its break, and
// the same text gzip-compressed.
TEST(LineReader, LinesOfAnyLengthPlainAndGzip) {
  // The lengths are chosen around 65536 bytes: 65535 characters plus the break make exactly one
  // buffer length, and 200000 characters span several buffers. The empty string checks that a
  // blank line is returned as a line.
  const std::vector<std::string> want = {"a b", "", std::string(65535, 'x'), std::string(200000, 'y'), "c\td",
                                         std::string(65536 - 9, 'z'), "last"};
  std::string text;
  for (size_t i = 0; i < want.size(); ++i) text += want[i] + (i == 4 ? "\r\n" : i + 1 < want.size() ? "\n" : "");
  TempFile plain(text);
  // This file is created empty just to reserve its name. gzopen then overwrites it, and gzclose
  // must run before the reading starts, since it writes out the remaining compressed data.
  TempFile packed("");
  {
    gzFile gz = gzopen(packed.path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    gzclose(gz);
  }
  for (const std::string& path : {plain.path, packed.path}) {
    LineReader r = open_lines(path);
    std::string line;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(next_line(r, line)) << path << " line " << i + 1;
      EXPECT_EQ(line, want[i]) << path << " line " << i + 1;
      EXPECT_EQ(r.line_no, static_cast<long long>(i + 1));
    }
    EXPECT_FALSE(next_line(r, line));
    // The second call checks that the end of the file is a lasting state and that asking again
    // does not bring back old buffer content.
    EXPECT_FALSE(next_line(r, line));
  }
}

// A NUL byte anywhere, also far into a long line or on the last line, names file and line.
TEST(LineReader, NulByteNamesTheLine) {
  // The explicit length keeps the embedded NUL, at which a string built from the bare literal
  // would end. In the second case the NUL comes after 70000 characters, beyond the first 64 KiB.
  const std::pair<std::string, int> cases[] = {
      {std::string("a\n\0b\nc\n", 7), 2},
      {"a\n" + std::string(70000, 'x') + std::string(1, '\0') + "\n", 2},
      {std::string("a\nb\nc\0", 7), 3},
  };
  for (const auto& [text, line_no] : cases) {
    TempFile f(text);
    LineReader r = open_lines(f.path);
    std::string line;
    try {
      while (next_line(r, line)) {
      }
      ADD_FAILURE() << "no error, line " << line_no;
    } catch (const PrepError& e) {
      EXPECT_EQ(std::string(e.what()), nul_byte_message(f.path, line_no));
      // The check above compares with the program's own message function. This one spells out the
      // wording, so a change within that function is noticed too.
      EXPECT_NE(std::string(e.what()).find(f.path + ": line " + std::to_string(line_no) + " contains a NUL byte"),
                std::string::npos);
    }
  }
}

TEST(Covariates, HeaderWithOrWithoutIdLabel) {
  // The tissue lists s2 before s1 while the files have s1 first. Ages 30 and 40 must therefore
  // come back as 40, 30, and the extra sample s3 is ignored.
  Tissue t = tissue_of({"s2", "s1"});
  for (const char* text : {"id s1 s2 s3\nage 30 40 50\nsex 1 2 1\n", "s1 s2 s3\nage 30 40 50\nsex 1 2 1\n"}) {
    TempFile f(text);
    CovTable c = read_covariates(f.path, t, 1);
    ASSERT_EQ(c.id, (std::vector<std::string>{"age", "sex"})) << text;
    EXPECT_EQ(c.values[0], (std::vector<double>{40, 30}));
    EXPECT_EQ(c.values[1], (std::vector<double>{2, 1}));
  }
}

TEST(Covariates, Errors) {
  Tissue t = tissue_of({"s1", "s2"});
  const char* bad[] = {
      "",                              // empty
      "id s1\nage 1\n",                // sample s2 missing
      "id s1 s2\nage 1 NA\n",          // missing value
      "id s1 s2\nsex male female\n",   // not numeric
      "id s1 s2\nage 1 2\nage 3 4\n",  // duplicate covariate
      "id s1 s2\nage 1 2\npc1 3\n",    // ragged
      "id s1 s1\nage 1 2\n",           // duplicate sample
  };
  for (const char* text : bad) {
    TempFile f(text);
    EXPECT_THROW(read_covariates(f.path, t, 1), PrepError) << text;
  }
}

TEST(Options, RejectsInconsistentCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--bed", "a", "--out", "o"},
      {"--vcf", "v", "--out", "o"},
      {"--vcf", "v", "--bed", "a"},
      {"--vcf", "v", "--bed", "a", "--bed", "b", "--cov", "c", "--out", "o"},
      {"--vcf", "v", "--bed", "a", "--bed", "b", "--samples", "m", "--out", "o"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--min-maf", "0.6"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--min-maf", "x"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--sharing", "kin"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--max-covariates", "2"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--frobnicate"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--vcf", "w"},
      {"--vcf", "v", "--bed", "a", "--out"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "stray"},
      {"--vcf", "v", "--bed", "a", "--out", "o", "--dosage=1"},
      {"--vcf", "v", "--bfile", "p", "--bed", "a", "--out", "o"},
      {"--bfile", "p", "--bed", "a", "--out", "o", "--dosage"},
      {"--bfile", "p", "--bfile", "q", "--bed", "a", "--out", "o"},
  };
  for (const auto& args : bad) {
    // A fresh object for every command line keeps values parsed from one case from hiding a
    // missing option in the next.
    Options o;
    EXPECT_THROW(parse_options(args, o), PrepError) << (args.empty() ? "" : args.back());
  }
  Options o;
  // This line mixes both spellings of a value, "--vcf=v" and "--bed a". It gives one --samples per
  // --bed, as a single one for two BED files is refused above, with "-" filling the place of the
  // first.
  ASSERT_TRUE(parse_options({"--vcf=v", "--bed", "a", "--bed", "b", "--samples", "-", "--samples", "m", "--out", "o",
                             "--min-maf", "0.05", "--sharing", "grm", "--gzip", "--dosage"},
                            o));
  EXPECT_EQ(o.vcf, "v");
  EXPECT_EQ(o.beds.size(), 2u);
  EXPECT_EQ(o.min_maf, 0.05);
  EXPECT_EQ(o.sharing, Sharing::grm);
  EXPECT_TRUE(o.gzip && o.dosage);
  Options b;
  ASSERT_TRUE(parse_options({"--bfile", "data/geno", "--bed", "a", "--out", "o", "--region", "X"}, b));
  EXPECT_EQ(b.bfile, "data/geno");
  EXPECT_TRUE(b.vcf.empty());
  Options h;
  // Help returns false instead of throwing, although the required options are absent, so the
  // caller can tell it from a command line to run.
  EXPECT_FALSE(parse_options({"--help"}, h));
}

TEST(BedDecoding, AllFourCodesInEveryPositionOfAByte) {
  // Sample j sits in bits 2j and 2j + 1; the codes read 00 = two A1 alleles, 01 = missing,
  // 10 = heterozygous, 11 = no A1 allele.
  const int a1_count[4] = {2, -1, 1, 0};
  for (int code = 0; code < 4; ++code)
    for (int j = 0; j < 4; ++j) {
      // The other three samples carry the code after this one, so a wrong shift shows.
      unsigned char byte = 0;
      // For code 3 and sample 1 the others get (3 + 1) & 3 = 0, and the byte is 3 << 2 = 0x0c.
      // Reading any other position would give 2 instead of the expected 0.
      for (int other = 0; other < 4; ++other)
        byte |= static_cast<unsigned char>(((code + (other != j)) & 3) << (2 * other));
      EXPECT_EQ(bed_genotype(&byte, j), a1_count[code]) << "code " << code << " sample " << j;
    }
  // Samples beyond the first byte are in the next one.
  const unsigned char row[2] = {0x00, 0x0e};  // sample 4: 10, sample 5: 11
  EXPECT_EQ(bed_genotype(row, 4), 1);
  EXPECT_EQ(bed_genotype(row, 5), 0);
}

TEST(BedDecoding, RowLengthAndPaddingOfTheLastByte) {
  const struct {
    uint64_t samples, bytes;
  } cases[] = {{1, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {1000001, 250001}};
  // Four samples share a byte and a partly used byte counts in full: 5 samples need 2 bytes, and
  // 1000001 need 250001.
  for (const auto& c : cases) EXPECT_EQ(bed_row_bytes(c.samples), c.bytes) << c.samples;

  // 5 samples, 2 variants: the last byte of each row holds sample 4 and six bits of
  // padding, set here to 1s and to 01s (missing), which the reader must not look at.
  TempFileset fs("1\trs1\t0\t100\tG\tA\nchr1\trs2\t0.5\t200\tT\tC\n",
                 "F a 0 0 1 -9\nF b 0 0 2 -9\nF c 0 0 0 -9\nF d 0 0 0 -9\nF e 0 0 0 -9\n", {0xe4, 0xfc, 0x1b, 0x56});
  BfileReader r;
  open_bfile(r, fs.prefix);
  EXPECT_EQ(r.iid, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(r.n_variants, 2);
  BimRecord v;
  std::vector<std::vector<int>> got;
  std::vector<std::string> ids;
  while (next_bfile_variant(r, v)) {
    ids.emplace_back(v.id);
    std::vector<int> g;
    // The row is decoded inside the loop, while r.row still holds the current variant. Stopping at
    // five samples leaves the padding bits unread.
    for (size_t j = 0; j < 5; ++j) g.push_back(bed_genotype(r.row.data(), j));
    got.push_back(g);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"rs1", "rs2"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<int>{2, -1, 1, 0, 2}));   // 0xe4 = 11 10 01 00, then 00
  EXPECT_EQ(got[1], (std::vector<int>{0, 1, -1, 2, 1}));   // 0x1b = 00 01 10 11, then 10
}

// Unlike chrom_code, this one takes PLINK's numbers and leading zeros. Its results use the same
// codes as chrom_code, so PLINK's 25 (XY) becomes 23 together with X, and PLINK's 26 (MT) becomes
// 25.
TEST(BimChromCode, PlinkCodesAndNames) {
  const struct {
    const char* name;
    int code;
  } cases[] = {{"1", 1},   {"chr1", 1}, {"01", 1},   {"22", 22},  {"23", 23}, {"X", 23},     {"0X", 23},
               {"chrX", 23}, {"chr23", 23}, {"24", 24}, {"Y", 24},  {"25", 23}, {"XY", 23},    {"chrXY", 23},
               {"26", 25}, {"MT", 25},  {"M", 25},   {"0M", 25},  {"chrM", 25}, {"0", 0},      {"00", 0},
               {"27", 0},  {"GL000192.1", 0}, {"chrUn_gl000220", 0}};
  for (const auto& c : cases) EXPECT_EQ(bim_chrom_code(c.name), c.code) << c.name;
  EXPECT_TRUE(same_bim_chrom("chrX", "23"));
  EXPECT_TRUE(same_bim_chrom("GL000192.1", "GL000192.1"));
  // Both names have code 0, so comparing codes alone would call them equal. Unrecognised contigs
  // have to be compared by name.
  EXPECT_FALSE(same_bim_chrom("GL000192.1", "GL000193.1"));
  EXPECT_FALSE(same_bim_chrom("1", "2"));
}
