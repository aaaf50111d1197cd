// From a variant, whichever reader it came from, to its genotype line: the order check,
// the site, call and frequency filters, and the line CorvaneMM reads.
#include <algorithm>

#include "prep.h"

namespace prep {

namespace {

// Turns variants, one at a time, into a space-separated genotype line and a tab-separated SNP
// line, and counts the reason for each one it drops. A reader calls snp_lines_init once, then
// snp_check_order and snp_site_passes for a record, fills x, alleles and observed by individual,
// and ends with snp_write. That order matters: snp_check_order empties the list of allele pairs
// seen at the last position, and snp_site_passes finds duplicates in that list. A filtered record
// only raises a counter, while unsorted input or an ID with white space throws PrepError.
bool is_base(std::string_view a) {
  if (a.size() != 1) return false;
  switch (a[0]) {
    case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't':
      return true;
  }
  return false;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool parse_position(std::string text, int64_t& v) {
  // Commas are dropped as thousands separators, so "1,500,000" reads as 1500000.
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return parse_int64(text, v);
}

std::string at(std::string_view contig, int64_t pos) { return std::string(contig) + ":" + std::to_string(pos); }

}  // namespace

bool parse_region_range(const std::string& range, int64_t& from, int64_t& to) {
  from = 1;
  to = INT64_MAX;
  const size_t dash = range.find('-');
  bool ok = parse_position(range.substr(0, dash), from);
  // Without an end, to stays at INT64_MAX: "500" and "500-" both mean from 500 onwards. "500-400"
  // parses but fails the last check.
  if (ok && dash != std::string::npos && dash + 1 < range.size()) ok = parse_position(range.substr(dash + 1), to);
  return ok && from >= 1 && to >= from;
}

// Only pointers to opt, layout, the files, grm and counts are stored, so these must outlive s. The
// genotype vectors get one slot per individual, the two sums one per group of the layout.
void snp_lines_init(SnpLines& s, const Options& opt, const Layout& layout, int M, OutFile& geno, OutFile& snps,
                    GrmAccumulator* grm, SnpCounts& counts) {
  s.opt = &opt;
  s.layout = &layout;
  s.geno = &geno;
  s.snps = &snps;
  s.grm = grm;
  s.counts = &counts;
  s.x.assign(M, 0.0);
  s.alleles.assign(M, 0);
  s.observed.assign(M, 0);
  s.alt_sum.assign(layout.n.size(), 0.0);
  s.allele_total.assign(layout.n.size(), 0.0);
}

void snp_check_order(SnpLines& s, int contig, std::string_view contig_name, int64_t pos, const std::string& path,
                     long long line_no) {
  ++s.counts->read;
  const std::string line = line_no > 0 ? " (line " + std::to_string(line_no) + ")" : "";
  if (contig != s.last_contig) {
    if (static_cast<size_t>(contig) >= s.contig_seen.size()) s.contig_seen.resize(contig + 1, 0);
    // Contigs may come in any order, but each must form one unbroken run: chr2, chr1, chr2 throws
    // at the second chr2.
    if (s.contig_seen[contig])
      throw PrepError(path + " is not sorted: contig " + std::string(contig_name) + " appears again after " +
                      s.last_contig_name + line);
    s.contig_seen[contig] = 1;
    s.last_contig = contig;
    s.last_contig_name = contig_name;
    s.last_pos = pos;
    s.sites_here.clear();
  } else if (pos < s.last_pos) {
    throw PrepError(path + " is not sorted: " + at(contig_name, pos) + " comes after " +
                    at(contig_name, s.last_pos) + line);
  } else if (pos > s.last_pos) {
    // An equal position takes no branch and so keeps sites_here, which lets several records at one
    // position be compared with each other.
    s.last_pos = pos;
    s.sites_here.clear();
  }
}

bool snp_site_passes(SnpLines& s, int code, bool biallelic, std::string_view ref, std::string_view alt) {
  SnpCounts& c = *s.counts;
  // This test and the biallelic one come before any look at the alleles, so a caller may pass
  // empty alleles for records that fail either.
  if (!code) {
    ++c.other_contig;
    return false;
  }
  // Two equal alleles (A A) are one allele written twice: nothing to count.
  if (!biallelic || (ref.size() == alt.size() &&
                     std::equal(ref.begin(), ref.end(), alt.begin(), [](char a, char b) { return upper(a) == upper(b); }))) {
    ++c.not_biallelic;
    return false;
  }
  if (!is_base(ref) || !is_base(alt)) {
    ++c.not_snv;
    return false;
  }
  std::string site{upper(ref[0]), upper(alt[0])};
  if (std::find(s.sites_here.begin(), s.sites_here.end(), site) != s.sites_here.end()) {
    ++c.duplicate;
    return false;
  }
  // The pair is remembered before the call and frequency filters run. A second A/G record at this
  // position is therefore a duplicate even if the first is dropped later, while A/T still passes.
  s.sites_here.push_back(std::move(site));
  return true;
}

void snp_write(SnpLines& s, std::string_view id, std::string_view contig_name, int code, int64_t pos,
               std::string_view ref, std::string_view alt, const std::string& path) {
  const Layout& layout = *s.layout;
  SnpCounts& counts = *s.counts;
  const bool dosage = s.opt->dosage;
  const int T = static_cast<int>(layout.n.size());

  double line_sum = 0;
  int line_obs = 0;
  for (int k = 0; k < T; ++k) {
    s.alt_sum[k] = s.allele_total[k] = 0;
    for (int j = layout.offset[k]; j < layout.offset[k] + layout.n[k]; ++j) {
      // Genotypes are stored per individual but summed per sample, so an individual with several
      // samples counts once for each. A heterozygous diploid call adds 1 to alt_sum and 2 to
      // allele_total.
      const int i = layout.sample_individual[j];
      if (!s.observed[i]) continue;
      s.alt_sum[k] += s.x[i];
      s.allele_total[k] += s.alleles[i];
      line_sum += s.x[i];
      ++line_obs;
    }
  }
  if (line_obs == 0) {
    ++counts.no_call;
    return;
  }
  if (!passes_maf(s.alt_sum, s.allele_total, s.opt->min_maf)) {
    ++counts.low_maf;
    return;
  }

  std::string& name = s.id;
  if (id == ".") {
    name = at(contig_name, pos);
    name += ':';
    name += ref;
    name += ':';
    name += alt;
  } else {
    name = id;
    if (name.find_first_of(" \t\r\n") != std::string::npos)
      throw PrepError(path + ": ID '" + name + "' at " + at(contig_name, pos) + " contains white space");
  }
  // A long name is only counted; the SNP is still written.
  if (name.size() > 99) ++counts.long_ids;

  std::string& line = s.line;
  line.clear();
  line += name;
  line += ' ';
  append_int(line, code);
  line += ' ';
  append_int(line, pos);
  // The divisor is the number of observed samples, not alleles: dosages 0, 1 and 2 with a fourth
  // missing give a mean of 1.
  const float mean = static_cast<float>(line_sum / line_obs);
  for (int j = 0; j < layout.N; ++j) {
    const int i = layout.sample_individual[j];
    line += ' ';
    if (!dosage) {
      // The cast yields one digit only while x is a whole number from 0 to 9; a missing call
      // becomes 9.
      line += s.observed[i] ? static_cast<char>('0' + static_cast<int>(s.x[i])) : '9';
    } else if (s.observed[i]) {
      append_float(line, static_cast<float>(s.x[i]));
    } else {
      // CorvaneMM takes dosages as they are, so missing ones get the SNP's mean here.
      append_float(line, mean);
      ++counts.imputed_dosages;
    }
  }
  line += '\n';
  out_write(*s.geno, line);

  line.clear();
  line += name;
  line += '\t';
  append_int(line, code);
  line += '\t';
  append_int(line, pos);
  line += '\t';
  line += ref;
  line += '\t';
  line += alt;
  line += '\t';
  line += alt;
  line += '\n';
  out_write(*s.snps, line);
  ++counts.kept;
  // Reached only by SNPs that were written, so the accumulator sees the same set as the files. It
  // gets values per individual, not per sample.
  if (s.grm) grm_add_snp(*s.grm, s.x.data(), s.observed.data());
}

}  // namespace prep
