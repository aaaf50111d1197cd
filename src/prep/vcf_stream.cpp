// Reading the VCF/BCF record by record and writing the genotype lines.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vcf_stream.h"

namespace prep {

void open_vcf(VcfReader& r, const std::string& path) {
  r.path = path;
  r.fp.reset(hts_open(path.c_str(), "r"));
  if (!r.fp) throw PrepError("cannot open VCF " + path + ": " + std::strerror(errno));
  const htsFormat* fmt = hts_get_format(r.fp.get());
  if (fmt->format != vcf && fmt->format != bcf) throw PrepError(path + " is not a VCF or BCF file");
  r.is_bcf = fmt->format == bcf;
  r.hdr.reset(bcf_hdr_read(r.fp.get()));
  if (!r.hdr) throw PrepError("cannot read the header of " + path);
}

std::vector<std::string> vcf_sample_ids(const VcfReader& r) {
  std::vector<std::string> names;
  const int n = bcf_hdr_nsamples(r.hdr.get());
  for (int i = 0; i < n; ++i) names.emplace_back(r.hdr->samples[i]);
  return names;
}

void keep_vcf_samples(VcfReader& r, const std::vector<std::string>& names) {
  if (names.empty() || static_cast<int>(names.size()) == bcf_hdr_nsamples(r.hdr.get())) return;
  std::string list;
  for (const std::string& n : names) {
    // htslib takes the list comma-separated; such names are simply parsed in full.
    if (n.find(',') != std::string::npos) return;
    if (!list.empty()) list += ',';
    list += n;
  }
  if (bcf_hdr_set_samples(r.hdr.get(), list.c_str(), 0) != 0)
    throw PrepError("cannot restrict " + r.path + " to the individuals of the tissues");
  r.subset = true;
}

static bool parse_position(std::string text, int64_t& v) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return parse_int64(text, v);
}

void set_vcf_region(VcfReader& r, const std::string& region) {
  bcf_hdr_t* h = r.hdr.get();
  r.use_region = true;
  r.region_from = 1;
  r.region_to = INT64_MAX;
  if (bcf_hdr_name2id(h, region.c_str()) >= 0) {
    r.region_contig = region;
  } else {
    const size_t colon = region.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw PrepError("--region " + region + ": contig not in the header of " + r.path);
    r.region_contig = region.substr(0, colon);
    std::string range = region.substr(colon + 1);
    const size_t dash = range.find('-');
    bool ok = parse_position(range.substr(0, dash), r.region_from);
    if (ok && dash != std::string::npos && dash + 1 < range.size())
      ok = parse_position(range.substr(dash + 1), r.region_to);
    if (!ok || r.region_from < 1 || r.region_to < r.region_from)
      throw PrepError("--region " + region + ": expected chr, chr:from or chr:from-to with 1 <= from <= to");
    if (bcf_hdr_name2id(h, r.region_contig.c_str()) < 0)
      throw PrepError("--region " + region + ": contig " + r.region_contig + " is not in the header of " + r.path);
  }

  const hts_pos_t beg = r.region_from - 1;
  const hts_pos_t end = r.region_to == INT64_MAX ? HTS_POS_MAX : r.region_to;
  if (r.is_bcf) {
    r.idx.reset(bcf_index_load3(r.path.c_str(), nullptr, HTS_IDX_SILENT_FAIL));
    if (!r.idx) throw PrepError("--region needs an index of " + r.path + " (" + r.path + ".csi; bcftools index)");
    const int tid = bcf_hdr_name2id(h, r.region_contig.c_str());
    r.itr.reset(bcf_itr_queryi(r.idx.get(), tid, beg, end));
  } else {
    if (hts_get_format(r.fp.get())->compression != bgzf)
      throw PrepError("--region needs a bgzip-compressed, indexed VCF; " + r.path + " is not bgzip-compressed");
    r.tbx.reset(tbx_index_load3(r.path.c_str(), nullptr, HTS_IDX_SILENT_FAIL));
    if (!r.tbx)
      throw PrepError("--region needs an index of " + r.path + " (" + r.path + ".tbi or .csi; tabix -p vcf)");
    const int tid = tbx_name2id(r.tbx.get(), r.region_contig.c_str());
    if (tid < 0) {
      r.region_empty = true;  // contig declared but without records
      return;
    }
    r.itr.reset(tbx_itr_queryi(r.tbx.get(), tid, beg, end));
  }
  if (!r.itr) throw PrepError("cannot query region " + region + " of " + r.path);
}

bool next_vcf_record(VcfReader& r, bcf1_t* rec) {
  for (;;) {
    int ret;
    if (!r.use_region) {
      ret = bcf_read(r.fp.get(), r.hdr.get(), rec);
    } else if (r.region_empty) {
      return false;
    } else if (r.is_bcf) {
      ret = bcf_itr_next(r.fp.get(), r.itr.get(), rec);
      if (ret >= 0 && r.subset && bcf_subset_format(r.hdr.get(), rec) != 0)
        throw PrepError("cannot read the samples of a record of " + r.path);
    } else {
      ret = tbx_itr_next(r.fp.get(), r.tbx.get(), r.itr.get(), &r.line.s);
      if (ret >= 0 && vcf_parse(&r.line.s, r.hdr.get(), rec) < 0) ret = -2;
    }
    // A record that fails to parse may also end with -1; its error code tells it apart.
    if (ret == -1 && rec->errcode == 0) return false;
    if (ret < 0 || rec->errcode || rec->pos < 0) {
      std::string at = "";
      if (rec->rid >= 0 && rec->rid < r.hdr->n[BCF_DT_CTG])
        at = " near " + std::string(bcf_hdr_id2name(r.hdr.get(), rec->rid)) + ":" + std::to_string(rec->pos + 1);
      throw PrepError("cannot read " + r.path + at + " (corrupt or malformed record)");
    }
    if (r.use_region && (rec->pos + 1 < r.region_from || rec->pos + 1 > r.region_to)) continue;
    return true;
  }
}

namespace {

bool is_base(const char* a) {
  if (!a[0] || a[1]) return false;
  switch (a[0]) {
    case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't':
      return true;
  }
  return false;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void convert_snps(VcfReader& r, const Options& opt, const Layout& layout, const Individuals& ind,
                  OutFile& geno, GrmAccumulator* grm, SnpCounts& counts) {
  bcf_hdr_t* h = r.hdr.get();
  const int M = static_cast<int>(ind.name.size());
  const int T = static_cast<int>(layout.n.size());
  const int N = layout.N;

  std::vector<int> rec_col(M);
  for (int i = 0; i < M; ++i) {
    rec_col[i] = r.subset ? bcf_hdr_id2int(h, BCF_DT_SAMPLE, ind.name[i].c_str()) : ind.vcf_column[i];
    if (rec_col[i] < 0) throw PrepError("individual " + ind.name[i] + " lost from " + r.path);
  }

  std::unique_ptr<bcf1_t, RecDeleter> rec(bcf_init());
  if (!rec) throw PrepError("out of memory");
  HtsBuffer<int32_t> gt;
  HtsBuffer<float> ds;

  std::vector<double> x(M);
  std::vector<int> alleles(M);
  std::vector<unsigned char> observed(M);
  std::vector<double> alt_sum(T), allele_total(T);
  std::vector<char> contig_seen;
  std::vector<std::string> sites_here;  // REF/ALT of the SNVs at the current position
  int last_rid = -1;
  int64_t last_pos = -1;
  std::string line, id;

  while (next_vcf_record(r, rec.get())) {
    bcf1_t* v = rec.get();
    ++counts.read;
    const char* contig = bcf_hdr_id2name(h, v->rid);
    if (v->rid != last_rid) {
      if (static_cast<size_t>(v->rid) >= contig_seen.size()) contig_seen.resize(v->rid + 1, 0);
      if (contig_seen[v->rid])
        throw PrepError(r.path + " is not sorted: contig " + contig + " appears again after " +
                        bcf_hdr_id2name(h, last_rid));
      contig_seen[v->rid] = 1;
      last_rid = v->rid;
      last_pos = v->pos;
      sites_here.clear();
    } else if (v->pos < last_pos) {
      throw PrepError(r.path + " is not sorted: " + contig + ":" + std::to_string(v->pos + 1) + " comes after " +
                      contig + ":" + std::to_string(last_pos + 1));
    } else if (v->pos > last_pos) {
      last_pos = v->pos;
      sites_here.clear();
    }

    const int code = chrom_code(contig);
    if (!code) {
      ++counts.other_contig;
      continue;
    }
    if (v->n_allele != 2) {
      ++counts.not_biallelic;
      continue;
    }
    if (bcf_unpack(v, BCF_UN_STR) != 0) throw PrepError("cannot unpack a record of " + r.path);
    const char* ref = v->d.allele[0];
    const char* alt = v->d.allele[1];
    if (!is_base(ref) || !is_base(alt)) {
      ++counts.not_snv;
      continue;
    }
    std::string site{upper(ref[0]), upper(alt[0])};
    if (std::find(sites_here.begin(), sites_here.end(), site) != sites_here.end()) {
      ++counts.duplicate;
      continue;
    }
    sites_here.push_back(site);

    const int n_smpl = v->n_sample;
    if (opt.dosage) {
      const int n = bcf_get_format_float(h, v, "DS", &ds.p, &ds.n);
      if (n <= 0 || n_smpl == 0 || n % n_smpl) {
        ++counts.no_field;
        continue;
      }
      const int per = n / n_smpl;
      for (int i = 0; i < M; ++i) {
        const float d = ds.p[static_cast<size_t>(rec_col[i]) * per];
        observed[i] = !bcf_float_is_missing(d) && !bcf_float_is_vector_end(d) && std::isfinite(d);
        x[i] = observed[i] ? d : 0.0;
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
        for (int j = 0; j < ploidy && g[j] != bcf_int32_vector_end; ++j) {
          if (bcf_gt_is_missing(g[j])) {
            missing = true;
            break;
          }
          n_alt += bcf_gt_allele(g[j]) == 1;
          ++n_al;
        }
        if (n_al > 2)
          throw PrepError(r.path + ": " + contig + ":" + std::to_string(v->pos + 1) + " individual " + ind.name[i] +
                          " has ploidy " + std::to_string(n_al) + "; only haploid and diploid calls are supported");
        observed[i] = !missing && n_al > 0;
        x[i] = observed[i] ? n_alt : 0.0;
        alleles[i] = observed[i] ? n_al : 0;
      }
    }

    double line_sum = 0;
    int line_obs = 0;
    for (int k = 0; k < T; ++k) {
      alt_sum[k] = allele_total[k] = 0;
      for (int s = layout.offset[k]; s < layout.offset[k] + layout.n[k]; ++s) {
        const int i = layout.sample_individual[s];
        if (!observed[i]) continue;
        alt_sum[k] += x[i];
        allele_total[k] += alleles[i];
        line_sum += x[i];
        ++line_obs;
      }
    }
    if (line_obs == 0) {
      ++counts.no_call;
      continue;
    }
    if (!passes_maf(alt_sum, allele_total, opt.min_maf)) {
      ++counts.low_maf;
      continue;
    }

    if (std::strcmp(v->d.id, ".") == 0) {
      id = contig;
      id += ':';
      id += std::to_string(v->pos + 1);
      id += ':';
      id += ref;
      id += ':';
      id += alt;
    } else {
      id = v->d.id;
      if (id.find_first_of(" \t\r\n") != std::string::npos)
        throw PrepError(r.path + ": ID '" + id + "' at " + contig + ":" + std::to_string(v->pos + 1) +
                        " contains white space");
    }
    if (id.size() > 99) ++counts.long_ids;

    line.clear();
    line += id;
    line += ' ';
    append_int(line, code);
    line += ' ';
    append_int(line, v->pos + 1);
    const float mean = static_cast<float>(line_sum / line_obs);
    for (int s = 0; s < N; ++s) {
      const int i = layout.sample_individual[s];
      line += ' ';
      if (!opt.dosage) {
        line += observed[i] ? static_cast<char>('0' + static_cast<int>(x[i])) : '9';
      } else if (observed[i]) {
        append_float(line, static_cast<float>(x[i]));
      } else {
        // CorvaneMM takes dosages as they are, so missing ones get the SNP's mean here.
        append_float(line, mean);
        ++counts.imputed_dosages;
      }
    }
    line += '\n';
    out_write(geno, line);
    ++counts.kept;
    if (grm) grm_add_snp(*grm, x.data(), observed.data());
  }
}

}  // namespace prep
