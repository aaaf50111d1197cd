// Sample maps, BED expression matrices and covariate tables.
#include <algorithm>
#include <unordered_set>

#include "prep.h"

namespace prep {

namespace {

// Reads the sample maps, expression matrices and covariate tables of the tissues and brings them
// to common samples and genes. read_bed_samples picks the usable columns of a header, with a
// sample map if there is one, and assign_individuals then replaces their VCF columns by numbers
// shared between tissues. The Tissue made this way steers read_bed_genes and read_covariates, so
// expression and covariate values come in the same sample order. join_genes finally keeps the
// genes that all tissues have complete. Bad input ends in a PrepError that names the file or the
// gene.
std::string where(const std::string& path, long long line) {
  return path + " line " + std::to_string(line);
}

std::string tissue_name(int tissue_number, const std::string& path) {
  return "tissue " + std::to_string(tissue_number) + " (" + path + ")";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Returns two parallel lists, in file order. Only the sample must be unique: an individual may be
// listed twice here, and read_bed_samples refuses it if both samples turn out to be in use.
SampleMap read_sample_map(const std::string& path) {
  SampleMap map;
  LineReader in = open_lines(path);
  std::string line;
  std::vector<std::string_view> f;
  std::unordered_set<std::string> seen;
  while (next_line(in, line)) {
    split_ws(line, f);
    if (f.empty() || f[0][0] == '#') continue;
    if (f.size() != 2)
      throw PrepError(where(path, in.line_no) + ": expected 2 columns (BED sample ID, VCF individual ID), found " +
                      std::to_string(f.size()));
    std::string s(f[0]);
    if (!seen.insert(s).second) throw PrepError(where(path, in.line_no) + ": sample " + s + " listed twice");
    map.sample.push_back(s);
    map.individual.emplace_back(f[1]);
  }
  if (map.sample.empty()) throw PrepError(path + ": sample map lists no sample");
  return map;
}

// Without a map, a sample ID is itself looked up as the VCF individual. In the result, column,
// sample_id and individual run in parallel, and individual holds VCF columns until
// assign_individuals renumbers them.
Tissue read_bed_samples(const std::string& bed_path, const SampleMap* map,
                        const std::unordered_map<std::string, int>& vcf_column, int tissue_number) {
  Tissue t;
  t.bed_path = bed_path;
  LineReader in = open_lines(bed_path);
  std::string line;
  if (!next_line(in, line)) throw PrepError(bed_path + ": file is empty");
  if (line.empty() || line[0] != '#')
    throw PrepError(bed_path + ": the first line must be the header (#chr start end gene_id samples...)");
  std::vector<std::string_view> f;
  split_ws(line, f);
  // Samples start at the fifth field, or at the seventh when the sixth is headed strand. A header
  // of 4 annotation fields and 3 samples gives n_cols 7, which each later row must match.
  t.n_annotation_cols = (f.size() >= 6 && iequals(f[5], "strand")) ? 6 : 4;
  t.n_cols = static_cast<int>(f.size());
  if (t.n_cols <= t.n_annotation_cols)
    throw PrepError(bed_path + ": header has no sample column after the " + std::to_string(t.n_annotation_cols) +
                    " annotation columns");

  std::unordered_map<std::string, std::string> individual_of;
  if (map)
    for (size_t i = 0; i < map->sample.size(); ++i) individual_of[map->sample[i]] = map->individual[i];

  // The first set catches a repeated header name and later serves to check the map; the second
  // catches two different samples of one individual.
  std::unordered_set<std::string> bed_samples;
  std::unordered_map<int, std::string> sample_of_vcf_column;
  for (int c = t.n_annotation_cols; c < t.n_cols; ++c) {
    std::string s(f[c]);
    if (!bed_samples.insert(s).second) throw PrepError(bed_path + ": sample " + s + " appears twice in the header");
    std::string ind = s;
    if (map) {
      auto it = individual_of.find(s);
      if (it == individual_of.end()) {
        // A sample without a match is set aside and listed, not refused, so a tissue may come back
        // with no usable column at all.
        t.not_in_map.push_back(s);
        continue;
      }
      ind = it->second;
    }
    auto v = vcf_column.find(ind);
    if (v == vcf_column.end()) {
      t.not_in_vcf.push_back(s);
      continue;
    }
    // emplace leaves an existing entry alone, so prev names the earlier sample for the message.
    auto [prev, fresh] = sample_of_vcf_column.emplace(v->second, s);
    if (!fresh)
      throw PrepError(tissue_name(tissue_number, bed_path) + ": samples " + prev->second + " and " + s +
                      " are both of individual " + ind);
    t.column.push_back(c);
    t.sample_id.push_back(s);
    t.individual.push_back(v->second);
  }
  // The opposite case is an error: a map may leave out samples of the BED file, but it may not
  // name one that the file lacks.
  if (map)
    for (const std::string& s : map->sample)
      if (!bed_samples.count(s))
        throw PrepError("sample map of " + tissue_name(tissue_number, bed_path) + " names sample " + s +
                        ", which is not in the BED header");
  return t;
}

// Call it once per set of tissues, since it overwrites the VCF columns that it reads. If VCF
// columns 3 and 1 of A, B, C, D are in use, the individuals become B and D with vcf_column 1 and
// 3, and a tissue's 3, 1 turns into 1, 0.
Individuals assign_individuals(std::vector<Tissue>& tissues, const std::vector<std::string>& vcf_samples) {
  // -1 marks a column that no tissue uses and 0 one that is wanted; the next loop turns each 0
  // into the final number, in VCF order.
  std::vector<int> index_of(vcf_samples.size(), -1);
  for (const Tissue& t : tissues)
    for (int c : t.individual) index_of[c] = 0;
  Individuals ind;
  for (size_t c = 0; c < vcf_samples.size(); ++c)
    if (index_of[c] == 0) {
      index_of[c] = static_cast<int>(ind.name.size());
      ind.name.push_back(vcf_samples[c]);
      ind.vcf_column.push_back(static_cast<int>(c));
    }
  for (Tissue& t : tissues)
    for (int& c : t.individual) c = index_of[c];
  return ind;
}

// BED starts count from 0 and ends are exclusive, so 1000 to 5000 covers bases 1001 to 5000: the
// result is 1001, or 5000 on the minus strand. An unknown strand counts as plus.
int64_t gene_tss(int64_t start, int64_t end, char strand) { return strand == '-' ? end : start + 1; }

std::vector<BedGene> read_bed_genes(const Tissue& t, int tissue_number) {
  std::vector<BedGene> genes;
  LineReader in = open_lines(t.bed_path);
  std::string line;
  next_line(in, line);  // header, read before
  std::vector<std::string_view> f;
  std::unordered_set<std::string> seen;
  while (next_line(in, line)) {
    split_ws(line, f);
    if (f.empty() || f[0][0] == '#') continue;
    const std::string at = where(t.bed_path, in.line_no);
    // This check makes the field accesses below valid, since the sample columns were taken from a
    // header of the same width.
    if (static_cast<int>(f.size()) != t.n_cols)
      throw PrepError(at + ": " + std::to_string(f.size()) + " columns, the header has " + std::to_string(t.n_cols));
    BedGene g;
    g.chrom = std::string(f[0]);
    g.id = std::string(f[3]);
    if (!parse_int64(f[1], g.start) || !parse_int64(f[2], g.end) || g.start < 0 || g.end <= g.start)
      throw PrepError(at + ": start and end must be integers with 0 <= start < end, found " + std::string(f[1]) +
                      " " + std::string(f[2]));
    // The start is below the end, so this one test bounds both.
    if (g.end > INT32_MAX) throw PrepError(at + ": position " + std::string(f[2]) + " is out of range");
    // A dot, or a file without the strand column, leaves the strand at its initial value, and
    // join_genes can take it from another tissue.
    if (t.n_annotation_cols == 6) {
      if (f[5] == "+" || f[5] == "-")
        g.strand = f[5][0];
      else if (f[5] != ".")
        throw PrepError(at + ": strand must be +, - or ., found " + std::string(f[5]));
    }
    if (!seen.insert(g.id).second)
      throw PrepError(at + ": gene " + g.id + " appears twice in " + tissue_name(tissue_number, t.bed_path));
    g.values.resize(t.column.size());
    for (size_t j = 0; j < t.column.size(); ++j) {
      std::string_view tok = f[t.column[j]];
      // A missing value only flags the gene. It stays in the list, so that join_genes can still
      // compare its position and count it as dropped for that reason.
      if (parse_double(tok, g.values[j])) continue;
      if (!is_missing_token(tok))
        throw PrepError(at + ": expression value '" + std::string(tok) + "' of sample " + t.sample_id[j] +
                        " is not a number");
      g.has_missing = true;
    }
    genes.push_back(std::move(g));
  }
  return genes;
}

// Needs at least one tissue. The genes kept follow the order of the first tissue, and id, chrom,
// pos and values run in parallel.
GeneTable join_genes(const std::vector<std::vector<BedGene>>& per_tissue) {
  GeneTable out;
  const size_t T = per_tissue.size();
  // The keys are views of the IDs inside per_tissue, which must stay unchanged while the index is
  // in use.
  std::vector<std::unordered_map<std::string_view, size_t>> index(T);
  for (size_t k = 0; k < T; ++k)
    for (size_t i = 0; i < per_tissue[k].size(); ++i) index[k].emplace(per_tissue[k][i].id, i);

  auto same_contig = [](const std::string& a, const std::string& b) {
    int ca = chrom_code(a), cb = chrom_code(b);
    // Names with a code compare by it, so two spellings of one chromosome agree; without a code on
    // both sides the texts must be equal.
    return ca && cb ? ca == cb : a == b;
  };

  std::vector<const BedGene*> hit(T);
  for (const BedGene& g0 : per_tissue[0]) {
    bool everywhere = true;
    // hit is reused from gene to gene and is complete only if this loop runs to its end.
    for (size_t k = 0; k < T; ++k) {
      auto it = index[k].find(g0.id);
      if (it == index[k].end()) {
        everywhere = false;
        break;
      }
      hit[k] = &per_tissue[k][it->second];
    }
    if (!everywhere) {
      ++out.dropped_not_in_all;
      continue;
    }
    char strand = 0;
    bool missing = false;
    // These checks come before the drops below, so tissues that disagree on a position stop the
    // run even for a gene that would be left out.
    for (size_t k = 0; k < T; ++k) {
      const BedGene& g = *hit[k];
      if (!same_contig(g.chrom, g0.chrom) || g.start != g0.start || g.end != g0.end)
        throw PrepError("gene " + g0.id + " lies at " + g0.chrom + ":" + std::to_string(g0.start) + "-" +
                        std::to_string(g0.end) + " in tissue 1 but at " + g.chrom + ":" + std::to_string(g.start) +
                        "-" + std::to_string(g.end) + " in tissue " + std::to_string(k + 1));
      // Only two known strands can clash; otherwise the known one is used for the gene.
      if (g.strand && strand && g.strand != strand)
        throw PrepError("gene " + g0.id + " has strand " + std::string(1, strand) + " in one tissue and " +
                        std::string(1, g.strand) + " in tissue " + std::to_string(k + 1));
      if (g.strand) strand = g.strand;
      missing = missing || g.has_missing;
    }
    // A gene is counted under one reason only: one with both an unknown contig and a missing value
    // goes to dropped_other_contig.
    const int code = chrom_code(g0.chrom);
    if (!code) {
      ++out.dropped_other_contig;
      continue;
    }
    if (missing) {
      ++out.dropped_missing;
      continue;
    }
    out.id.push_back(g0.id);
    out.chrom.push_back(code);
    out.pos.push_back(gene_tss(g0.start, g0.end, strand));
    std::vector<double> v;
    // The tissues' values are laid end to end: with 3 and 2 samples the gene has 5 values, and
    // those of the second tissue start at index 3.
    for (size_t k = 0; k < T; ++k) v.insert(v.end(), hit[k]->values.begin(), hit[k]->values.end());
    out.values.push_back(std::move(v));
  }
  // Genes that the first tissue lacks, each counted once.
  std::unordered_set<std::string_view> counted;
  // The genes counted here are not in the first tissue, so they cannot overlap those counted in
  // the main loop.
  for (size_t k = 1; k < T; ++k)
    for (const BedGene& g : per_tissue[k])
      if (!index[0].count(g.id) && counted.insert(g.id).second) ++out.dropped_not_in_all;
  return out;
}

// The values follow t.sample_id, whatever the order of the file's columns; columns of other
// samples are ignored.
CovTable read_covariates(const std::string& path, const Tissue& t, int tissue_number) {
  CovTable cov;
  LineReader in = open_lines(path);
  std::string header_line, line;
  std::vector<std::string_view> h, f;
  do {
    if (!next_line(in, header_line)) throw PrepError(path + ": covariate file is empty");
    split_ws(header_line, h);
  } while (h.empty());
  const long long header_no = in.line_no;

  // The rows are kept as text because the form of the header shows only once the first row's width
  // is known.
  std::vector<std::string> rows;
  std::vector<long long> row_no;
  while (next_line(in, line)) {
    split_ws(line, f);
    if (f.empty()) continue;
    rows.push_back(line);
    row_no.push_back(in.line_no);
  }
  // The header either names the ID column too, or (as R writes it) holds only sample IDs.
  size_t width = h.size();
  size_t first_sample = 1;
  if (!rows.empty()) {
    // The header S1 S2 S3 over rows of 4 fields has no ID column, so width is 4 and samples start
    // at header field 0. With id S1 S2 S3 they start at field 1.
    split_ws(rows[0], f);
    if (f.size() == h.size() + 1) {
      width = f.size();
      first_sample = 0;
    } else if (f.size() != h.size()) {
      throw PrepError(where(path, row_no[0]) + ": " + std::to_string(f.size()) + " columns, the header (line " +
                      std::to_string(header_no) + ") has " + std::to_string(h.size()));
    }
  }
  // Both header forms lead to the same place: S1 gets 0 + 1 - 0 = 1 or 1 + 1 - 1 = 1, the field
  // after the covariate's ID. The keys are views into header_line, so it must not be reused.
  std::unordered_map<std::string_view, size_t> column;  // sample ID -> column in a row
  for (size_t i = first_sample; i < h.size(); ++i)
    if (!column.emplace(h[i], i + 1 - first_sample).second)
      throw PrepError(path + ": sample " + std::string(h[i]) + " appears twice in the header");
  std::vector<size_t> col(t.sample_id.size());
  for (size_t j = 0; j < t.sample_id.size(); ++j) {
    auto it = column.find(t.sample_id[j]);
    if (it == column.end())
      throw PrepError(path + ": no column for sample " + t.sample_id[j] + " of " +
                      tissue_name(tissue_number, t.bed_path));
    col[j] = it->second;
  }
  std::unordered_set<std::string> ids;
  for (size_t r = 0; r < rows.size(); ++r) {
    split_ws(rows[r], f);
    const std::string at = where(path, row_no[r]);
    if (f.size() != width)
      throw PrepError(at + ": " + std::to_string(f.size()) + " columns, expected " + std::to_string(width));
    std::string id(f[0]);
    if (!ids.insert(id).second) throw PrepError(at + ": covariate " + id + " appears twice");
    std::vector<double> v(col.size());
    for (size_t j = 0; j < col.size(); ++j)
      if (!parse_double(f[col[j]], v[j]))
        throw PrepError(at + ": covariate " + id + " has value '" + std::string(f[col[j]]) + "' for sample " +
                        t.sample_id[j] + "; covariates must be numbers (code categories as numbers)");
    // Compares exactly and only over this tissue's samples, so a covariate that varies elsewhere
    // in the file can be constant here. It is flagged but kept, and the test must come before v is
    // moved away.
    cov.constant.push_back(std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; }));
    cov.id.push_back(std::move(id));
    cov.values.push_back(std::move(v));
  }
  return cov;
}

}  // namespace prep
