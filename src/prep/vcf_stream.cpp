// Reading the VCF/BCF record by record and writing the genotype lines.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vcf_stream.h"

namespace prep {

// Reads variants through htslib and passes them on as alternative-allele counts or dosages per
// individual. open_vcf must come first, since the other functions use its handle and header;
// keep_vcf_samples and set_vcf_region may then narrow the samples and positions before
// convert_snps runs. convert_snps pulls records from next_vcf_record, which hides the difference
// between text and BCF and between a full read and an indexed one, and hands them to the snp_lines
// functions. VcfReader carries the state between these calls: subset changes how sample columns
// are looked up, and use_region changes how records are fetched and how errors name their place.
void open_vcf(VcfReader& r, const std::string& path) {
  r.path = path;
  r.fp.reset(hts_open(path.c_str(), "r"));
  if (!r.fp) throw PrepError("cannot open VCF " + path + ": " + std::strerror(errno));
  // The format comes from what htslib detected on opening, not from the file name.
  const htsFormat* fmt = hts_get_format(r.fp.get());
  if (fmt->format != vcf && fmt->format != bcf) throw PrepError(path + " is not a VCF or BCF file");
  r.is_bcf = fmt->format == bcf;
  // htslib parses the header text up to its first NUL byte and quietly drops the rest
  // (samples of the #CHROM line, FORMAT definitions), so a text header is checked first.
  if (!r.is_bcf) {
    // A second handle does the scan, so r.fp still stands at the start of the file when
    // bcf_hdr_read needs it.
    std::unique_ptr<htsFile, HtsFileCloser> again(hts_open(path.c_str(), "r"));
    KString line;
    if (again)
      while (hts_getline(again.get(), '\n', &line.s) >= 0 && line.s.l > 0 && line.s.s[0] == '#')
        if (std::memchr(line.s.s, '\0', line.s.l)) throw PrepError(nul_byte_message(path, again->lineno));
  }
  r.hdr.reset(bcf_hdr_read(r.fp.get()));
  if (!r.hdr) throw PrepError("cannot read the header of " + path);
}

// The index in the result is the sample's column in the header as it stands. Call this before
// keep_vcf_samples if columns of the whole file are wanted, because that call shrinks the header.
std::vector<std::string> vcf_sample_ids(const VcfReader& r) {
  std::vector<std::string> names;
  const int n = bcf_hdr_nsamples(r.hdr.get());
  for (int i = 0; i < n; ++i) names.emplace_back(r.hdr->samples[i]);
  return names;
}

void keep_vcf_samples(VcfReader& r, const std::vector<std::string>& names) {
  // With nothing to leave out, the header stays as it is and subset stays unset, so columns keep
  // their numbers from the file.
  if (names.empty() || static_cast<int>(names.size()) == bcf_hdr_nsamples(r.hdr.get())) return;
  std::string list;
  for (const std::string& n : names) {
    // htslib takes the list comma-separated; such names are simply parsed in full.
    if (n.find(',') != std::string::npos) return;
    if (!list.empty()) list += ',';
    list += n;
  }
  // A positive result means that a name was not found and a negative one an error; both are
  // refused. Kept samples stay in file order but are renumbered: keeping S1 and S3 of S1, S2, S3
  // moves S3 from column 2 to column 1.
  if (bcf_hdr_set_samples(r.hdr.get(), list.c_str(), 0) != 0)
    throw PrepError("cannot restrict " + r.path + " to the individuals of the tissues");
  r.subset = true;
}

void set_vcf_region(VcfReader& r, const std::string& region) {
  bcf_hdr_t* h = r.hdr.get();
  r.use_region = true;
  r.region_from = 1;
  r.region_to = INT64_MAX;
  // The whole text is tried as a contig name first, because contig names may themselves contain
  // colons.
  if (bcf_hdr_name2id(h, region.c_str()) >= 0) {
    r.region_contig = region;
  } else {
    // Splitting at the last colon leaves earlier ones in the name: "HLA:01:5-9" gives contig
    // "HLA:01" and range 5-9.
    const size_t colon = region.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw PrepError("--region " + region + ": contig not in the header of " + r.path);
    r.region_contig = region.substr(0, colon);
    if (!parse_region_range(region.substr(colon + 1), r.region_from, r.region_to))
      throw PrepError("--region " + region + ": expected chr, chr:from or chr:from-to with 1 <= from <= to");
    if (bcf_hdr_name2id(h, r.region_contig.c_str()) < 0)
      throw PrepError("--region " + region + ": contig " + r.region_contig + " is not in the header of " + r.path);
  }

  // The region is 1-based with both ends included, while htslib queries are 0-based with the end
  // left out. 101-200 becomes beg 100 and end 200, so only the start shifts.
  const hts_pos_t beg = r.region_from - 1;
  const hts_pos_t end = r.region_to == INT64_MAX ? HTS_POS_MAX : r.region_to;
  if (r.is_bcf) {
    r.idx.reset(bcf_index_load3(r.path.c_str(), nullptr, HTS_IDX_SILENT_FAIL));
    if (!r.idx) throw PrepError("--region needs an index of " + r.path + " (" + r.path + ".csi; bcftools index)");
    const int tid = bcf_hdr_name2id(h, r.region_contig.c_str());
    r.itr.reset(bcf_itr_queryi(r.idx.get(), tid, beg, end));
  } else {
    // An index points into BGZF blocks, so neither plain text nor ordinary gzip can be queried by
    // region.
    if (hts_get_format(r.fp.get())->compression != bgzf)
      throw PrepError("--region needs a bgzip-compressed, indexed VCF; " + r.path + " is not bgzip-compressed");
    r.tbx.reset(tbx_index_load3(r.path.c_str(), nullptr, HTS_IDX_SILENT_FAIL));
    if (!r.tbx)
      throw PrepError("--region needs an index of " + r.path + " (" + r.path + ".tbi or .csi; tabix -p vcf)");
    // The tabix index numbers contigs by its own name list, so the header's id cannot be used here
    // as it is for BCF.
    const int tid = tbx_name2id(r.tbx.get(), r.region_contig.c_str());
    if (tid < 0) {
      r.region_empty = true;  // contig declared but without records
      // No iterator exists on this path; next_vcf_record tests region_empty before it would touch
      // one.
      return;
    }
    r.itr.reset(tbx_itr_queryi(r.tbx.get(), tid, beg, end));
  }
  if (!r.itr) throw PrepError("cannot query region " + region + " of " + r.path);
}

namespace {

// htslib reads POS up to its first non-digit and takes 15e2 as 15, so the field is checked
// whole before the record is parsed.
void check_pos_field(const VcfReader& r, const kstring_t& line) {
  const char* end = line.s + line.l;
  const char* pos = static_cast<const char*>(std::memchr(line.s, '\t', line.l));
  if (!pos) return;  // the parser refuses a line of one field
  ++pos;
  const char* stop = pos;
  while (stop < end && *stop >= '0' && *stop <= '9') ++stop;
  // An empty field fails because stop never moves past pos. A line that ends right after the
  // digits passes and is left to the parser.
  if (stop > pos && (stop == end || *stop == '\t')) return;
  const char* tab = static_cast<const char*>(std::memchr(pos, '\t', static_cast<size_t>(end - pos)));
  const std::string text(pos, tab ? tab : end);
  const std::string contig(line.s, static_cast<size_t>(pos - 1 - line.s));
  std::string at = r.use_region ? " near " + contig : " (line " + std::to_string(r.fp->lineno) + ")";
  throw PrepError("cannot read " + r.path + at + ": position '" + text + "' is not a whole number");
}

}  // namespace

bool next_vcf_record(VcfReader& r, bcf1_t* rec) {
  for (;;) {
    int ret;
    // A text record is checked for NUL bytes before htslib parses it: its parser stops at
    // one and would silently read a field cut short (0/1 as 0).
    bool nul = false;
    if (r.use_region && r.region_empty) {
      return false;
    } else if (r.is_bcf) {
      // Both calls return 0 or more for a record, -1 at the end and less than -1 on an error; the
      // text branch below keeps to the same scheme.
      ret = r.use_region ? bcf_itr_next(r.fp.get(), r.itr.get(), rec) : bcf_read(r.fp.get(), r.hdr.get(), rec);
      // bcf_read applies the sample subset itself, but the iterator does not. Without this call,
      // region records would keep the file's columns while rec_col holds the renumbered ones.
      if (ret >= 0 && r.use_region && r.subset && bcf_subset_format(r.hdr.get(), rec) != 0)
        throw PrepError("cannot read the samples of a record of " + r.path);
    } else {
      ret = r.use_region ? tbx_itr_next(r.fp.get(), r.tbx.get(), r.itr.get(), &r.line.s)
                         : hts_getline(r.fp.get(), '\n', &r.line.s);
      if (ret >= 0) {
        nul = std::memchr(r.line.s.s, '\0', r.line.s.l) != nullptr;
        // A full read can name the line at once. A region read has no line number, so the record
        // is still parsed to learn its position, and the error follows further down.
        if (nul && !r.use_region) throw PrepError(nul_byte_message(r.path, r.fp->lineno));
        if (!nul) check_pos_field(r, r.line.s);
        // Any parse failure is mapped to -2, so that it cannot pass for the -1 that marks the end
        // of the input.
        if (vcf_parse(&r.line.s, r.hdr.get(), rec) < 0) ret = -2;
      }
    }
    // A record that fails to parse may also end with -1; its error code tells it apart.
    if (ret == -1 && rec->errcode == 0) return false;
    std::string at = "";
    // A failed read may leave rid unset or outside the contig table, so its range is checked
    // before the name is looked up.
    if (rec->rid >= 0 && rec->rid < r.hdr->n[BCF_DT_CTG])
      at = " near " + std::string(bcf_hdr_id2name(r.hdr.get(), rec->rid)) + ":" + std::to_string(rec->pos + 1);
    // Lines are counted only when the file is read from its start.
    if (!r.is_bcf && !r.use_region) at += " (line " + std::to_string(r.fp->lineno) + ")";
    if (nul) throw PrepError("cannot read " + r.path + at + ": the record contains a NUL byte, which is not text");
    // htslib stores positions 0-based, so a POS of 0 arrives as -1 and is refused here.
    if (ret < 0 || rec->errcode || rec->pos < 0) throw PrepError("cannot read " + r.path + at + " (corrupt or malformed record)");
    if (rec->pos + 1 > kMaxPosition)
      throw PrepError(r.path + at + ": position " + std::to_string(rec->pos + 1) + " is above " +
                      std::to_string(kMaxPosition) + ", the largest that CorvaneMM reads");
    // An index query returns records that overlap the region, not only those that start in it. For
    // 100-200, a deletion at 95 with a REF of 10 bases reaches 104 and is returned, but is skipped
    // here.
    if (r.use_region && (rec->pos + 1 < r.region_from || rec->pos + 1 > r.region_to)) continue;
    return true;
  }
}

void convert_snps(VcfReader& r, const Options& opt, const Layout& layout, const Individuals& ind,
                  OutFile& geno, OutFile& snps, GrmAccumulator* grm, SnpCounts& counts) {
  bcf_hdr_t* h = r.hdr.get();
  const int M = static_cast<int>(ind.name.size());

  std::vector<int> rec_col(M);
  for (int i = 0; i < M; ++i) {
    // After a subset the columns saved in ind no longer match the records, so each name is looked
    // up again in the reduced header.
    rec_col[i] = r.subset ? bcf_hdr_id2int(h, BCF_DT_SAMPLE, ind.name[i].c_str()) : ind.vcf_column[i];
    if (rec_col[i] < 0) throw PrepError("individual " + ind.name[i] + " lost from " + r.path);
  }

  std::unique_ptr<bcf1_t, RecDeleter> rec(bcf_init());
  if (!rec) throw PrepError("out of memory");
  HtsBuffer<int32_t> gt;
  HtsBuffer<float> ds;
  SnpLines out;
  snp_lines_init(out, opt, layout, M, geno, snps, grm, counts);
  // These are references into out: values stored through them are what snp_write reads.
  // snp_lines_init has already sized them to M.
  std::vector<double>& x = out.x;
  std::vector<int>& alleles = out.alleles;
  std::vector<unsigned char>& observed = out.observed;

  while (next_vcf_record(r, rec.get())) {
    bcf1_t* v = rec.get();
    const char* contig = bcf_hdr_id2name(h, v->rid);
    // The order check runs before any filter, so records on contigs that are dropped later must be
    // sorted too. The 0 means that no line number is known.
    snp_check_order(out, v->rid, contig, v->pos + 1, r.path, 0);
    const int code = chrom_code(contig);
    const bool biallelic = v->n_allele == 2;
    // Only the fields up to ID, REF and ALT are decoded, and only for records that can still pass.
    // The others get empty alleles, which snp_site_passes rejects without reading them.
    if (code && biallelic && bcf_unpack(v, BCF_UN_STR) != 0) throw PrepError("cannot unpack a record of " + r.path);
    const char* ref = code && biallelic ? v->d.allele[0] : "";
    const char* alt = code && biallelic ? v->d.allele[1] : "";
    if (!snp_site_passes(out, code, biallelic, ref, alt)) continue;

    const int n_smpl = v->n_sample;
    if (opt.dosage) {
      const int n = bcf_get_format_float(h, v, "DS", &ds.p, &ds.n);
      // The result is the number of values over the samples together, or negative if the field is
      // absent or unusable. A count that does not divide evenly among the samples is treated as no
      // field.
      if (n <= 0 || n_smpl == 0 || n % n_smpl) {
        ++counts.no_field;
        continue;
      }
      const int per = n / n_smpl;
      for (int i = 0; i < M; ++i) {
        // Only the first value of a sample is used: with 2 values per sample, column 2 reads index
        // 4.
        const float d = ds.p[static_cast<size_t>(rec_col[i]) * per];
        observed[i] = !bcf_float_is_missing(d) && !bcf_float_is_vector_end(d) && std::isfinite(d);
        x[i] = observed[i] ? d : 0.0;
        // A dosage counts as two alleles, whatever the contig.
        alleles[i] = observed[i] ? 2 : 0;
      }
    } else {
      const int n = bcf_get_genotypes(h, v, &gt.p, &gt.n);
      if (n <= 0 || n_smpl == 0 || n % n_smpl) {
        ++counts.no_field;
        continue;
      }
      const int ploidy = n / n_smpl;
      for (int i = 0; i < M; ++i) {
        const int32_t* g = gt.p + static_cast<size_t>(rec_col[i]) * ploidy;
        int n_alt = 0, n_al = 0;
        bool missing = false;
        // Each sample gets as many slots as the largest call in the record, and shorter calls are
        // padded with the end marker. A haploid 1 among diploid calls is stored as 1 and the
        // marker, giving n_alt 1 and n_al 1.
        for (int j = 0; j < ploidy && g[j] != bcf_int32_vector_end; ++j) {
          if (bcf_gt_is_missing(g[j])) {
            // One missing allele voids the whole call, so 0/. is unobserved rather than a haploid
            // 0.
            missing = true;
            break;
          }
          // Testing for allele 1 is enough because only records with two alleles get this far. 0/1
          // gives n_alt 1 and n_al 2.
          n_alt += bcf_gt_allele(g[j]) == 1;
          ++n_al;
        }
        // n_al stops at the first missing allele, so ././. is only unobserved, while 0/0/1 throws.
        if (n_al > 2)
          throw PrepError(r.path + ": " + contig + ":" + std::to_string(v->pos + 1) + " individual " + ind.name[i] +
                          " has ploidy " + std::to_string(n_al) + "; only haploid and diploid calls are supported");
        observed[i] = !missing && n_al > 0;
        x[i] = observed[i] ? n_alt : 0.0;
        alleles[i] = observed[i] ? n_al : 0;
      }
    }
    // The ID, ref and alt still point into rec, which the next read overwrites, so the lines must
    // be written within this pass.
    snp_write(out, v->d.id, contig, code, v->pos + 1, ref, alt, r.path);
  }
}

}  // namespace prep
