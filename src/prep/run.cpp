// The conversion in order, and the summary it prints.
#include <cstdio>

#include "vcf_stream.h"

namespace prep {

namespace {

std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  const size_t shown = std::min<size_t>(names.size(), 10);
  for (size_t i = 0; i < shown; ++i) s += (i ? " " : "") + names[i];
  if (names.size() > shown) s += " and " + std::to_string(names.size() - shown) + " more";
  return s;
}

void require_format_field(const VcfReader& r, const char* tag) {
  const int id = bcf_hdr_id2int(r.hdr.get(), BCF_DT_ID, tag);
  if (id < 0 || !bcf_hdr_idinfo_exists(r.hdr.get(), BCF_HL_FMT, id))
    throw PrepError(r.path + " declares no FORMAT/" + tag + " field" +
                    (std::string(tag) == "DS" ? " (needed by --dosage)" : ""));
}

std::string tissue_line(const Layout& layout) {
  std::string s;
  append_int(s, static_cast<long long>(layout.n.size()));
  for (int n : layout.n) {
    s += ' ';
    append_int(s, n);
  }
  s += '\n';
  return s;
}

}  // namespace

int run(const Options& opt) {
  const size_t T = opt.beds.size();

  const bool plink = !opt.bfile.empty();
  VcfReader vr;
  BfileReader br;
  std::vector<std::string> vcf_samples;  // the individuals of the genotype source, in its order
  if (plink) {
    open_bfile(br, opt.bfile);
    vcf_samples = br.iid;
  } else {
    open_vcf(vr, opt.vcf);
    require_format_field(vr, opt.dosage ? "DS" : "GT");
    vcf_samples = vcf_sample_ids(vr);
    if (vcf_samples.empty()) throw PrepError(opt.vcf + " has no sample columns");
  }
  // Where the individuals come from, as the messages and the summary name it.
  const std::string source = plink ? br.fam_path : "the VCF";
  std::unordered_map<std::string, int> vcf_column;
  for (size_t i = 0; i < vcf_samples.size(); ++i)
    if (!vcf_column.emplace(vcf_samples[i], static_cast<int>(i)).second)
      throw PrepError(plink ? br.fam_path + ": IID " + vcf_samples[i] + " appears twice"
                            : opt.vcf + ": individual " + vcf_samples[i] + " appears twice in the header");

  std::vector<Tissue> tissues;
  for (size_t k = 0; k < T; ++k) {
    SampleMap map;
    const bool mapped = !opt.sample_maps.empty() && opt.sample_maps[k] != "-";
    if (mapped) map = read_sample_map(opt.sample_maps[k]);
    tissues.push_back(read_bed_samples(opt.beds[k], mapped ? &map : nullptr, vcf_column, static_cast<int>(k + 1)));
  }
  const Individuals ind = assign_individuals(tissues, vcf_samples);

  Layout layout;
  for (size_t k = 0; k < T; ++k) {
    const Tissue& t = tissues[k];
    if (t.column.empty())
      throw PrepError("tissue " + std::to_string(k + 1) + " (" + t.bed_path +
                      ") has no sample whose individual is in " + source);
    layout.offset.push_back(layout.N);
    layout.n.push_back(static_cast<int>(t.column.size()));
    layout.N += layout.n.back();
    layout.sample_individual.insert(layout.sample_individual.end(), t.individual.begin(), t.individual.end());
  }

  // Covariates: a common count C for all tissues.
  std::vector<CovTable> covs;
  int C = 0;
  if (!opt.covs.empty()) {
    for (size_t k = 0; k < T; ++k) covs.push_back(read_covariates(opt.covs[k], tissues[k], static_cast<int>(k + 1)));
    if (opt.max_covariates >= 0) {
      C = opt.max_covariates;
      for (size_t k = 0; k < T; ++k)
        if (static_cast<int>(covs[k].id.size()) < C)
          throw PrepError("--max-covariates " + std::to_string(C) + ": " + opt.covs[k] + " (tissue " +
                          std::to_string(k + 1) + ") has only " + std::to_string(covs[k].id.size()) + " covariates");
    } else {
      C = static_cast<int>(covs[0].id.size());
      for (size_t k = 1; k < T; ++k)
        if (static_cast<int>(covs[k].id.size()) != C)
          throw PrepError("tissues have different numbers of covariates (" + opt.covs[0] + ": " + std::to_string(C) +
                          ", " + opt.covs[k] + ": " + std::to_string(covs[k].id.size()) +
                          "); use --max-covariates to take the first C of each");
    }
  }
  // CorvaneMM fits intercept, C covariates and the SNP per tissue and needs residual df.
  for (size_t k = 0; k < T; ++k)
    if (layout.n[k] <= 2 + C)
      throw PrepError("tissue " + std::to_string(k + 1) + " (" + opt.beds[k] + ") has " +
                      std::to_string(layout.n[k]) + " samples; with " + std::to_string(C) +
                      " covariates it needs more than " + std::to_string(2 + C));

  std::vector<std::vector<BedGene>> bed_genes;
  for (size_t k = 0; k < T; ++k) bed_genes.push_back(read_bed_genes(tissues[k], static_cast<int>(k + 1)));
  const GeneTable genes = join_genes(bed_genes);
  bed_genes.clear();
  bed_genes.shrink_to_fit();
  if (genes.id.empty()) throw PrepError("no gene is on a usable chromosome with values in every tissue");

  if (plink) {
    if (!opt.region.empty()) set_bfile_region(br, opt.region);
  } else {
    keep_vcf_samples(vr, ind.name);
    if (!opt.region.empty()) set_vcf_region(vr, opt.region);
  }

  const std::string gz = opt.gzip ? ".gz" : "";
  OutFile geno_f, snps_f, expr_f, kin_f, cov_f;
  out_open(geno_f, opt.out + ".geno.txt" + gz, opt.gzip);
  // A small table for people and scripts: plain text with or without --gzip.
  out_open(snps_f, opt.out + ".snps.txt", false);
  out_open(expr_f, opt.out + ".expr.txt" + gz, opt.gzip);
  out_open(kin_f, opt.out + ".kinship.txt" + gz, opt.gzip);
  if (!covs.empty()) out_open(cov_f, opt.out + ".cov.txt" + gz, opt.gzip);

  std::string line;
  for (size_t g = 0; g < genes.id.size(); ++g) {
    line = genes.id[g];
    line += ' ';
    append_int(line, genes.chrom[g]);
    line += ' ';
    append_int(line, genes.pos[g]);
    for (double v : genes.values[g]) {
      line += ' ';
      append_double(line, v);
    }
    line += '\n';
    out_write(expr_f, line);
  }
  out_close(expr_f);

  if (!covs.empty()) {
    out_write(cov_f, tissue_line(layout));
    for (int c = 0; c < C; ++c) {
      line.clear();
      for (size_t k = 0; k < T; ++k)
        for (double v : covs[k].values[c]) {
          if (!line.empty()) line += ' ';
          append_double(line, v);
        }
      line += '\n';
      out_write(cov_f, line);
    }
    out_close(cov_f);
  }

  out_write(geno_f, tissue_line(layout));
  out_write(snps_f, kSnpsHeader);
  SnpCounts counts;
  GrmAccumulator grm;
  if (opt.sharing == Sharing::grm) grm_init(grm, static_cast<int>(ind.name.size()), 256);
  GrmAccumulator* grm_p = opt.sharing == Sharing::grm ? &grm : nullptr;
  if (plink)
    convert_bfile_snps(br, opt, layout, ind, geno_f, snps_f, grm_p, counts);
  else
    convert_snps(vr, opt, layout, ind, geno_f, snps_f, grm_p, counts);
  out_close(geno_f);
  out_close(snps_f);
  if (counts.kept == 0) throw PrepError("no SNP passed the filters; nothing to test");

  std::vector<double> rel;
  if (opt.sharing == Sharing::grm) {
    counts.grm_snps = grm.snps;
    if (grm.snps == 0) throw PrepError("no kept SNP varies among the individuals; cannot build the GRM");
    rel = grm_finish(grm);
  }
  const int M = static_cast<int>(ind.name.size());
  for (int s = 0; s < layout.N; ++s) {
    line.clear();
    const int a = layout.sample_individual[s];
    for (int t = 0; t < layout.N; ++t) {
      const int b = layout.sample_individual[t];
      if (t) line += ' ';
      if (opt.sharing == Sharing::grm)
        append_double(line, rel[static_cast<size_t>(a) * M + b]);
      else
        line += a == b ? '1' : '0';
    }
    line += '\n';
    out_write(kin_f, line);
  }
  out_close(kin_f);

  out_commit(geno_f);
  out_commit(snps_f);
  out_commit(expr_f);
  out_commit(kin_f);
  if (!covs.empty()) out_commit(cov_f);

  // Summary.
  std::printf("corvane-prep summary\n");
  std::printf("tissues: %zu, samples: %d, individuals: %d (of %zu in %s)\n", T, layout.N, M, vcf_samples.size(),
              source.c_str());
  for (size_t k = 0; k < T; ++k) {
    const Tissue& t = tissues[k];
    std::printf("  tissue %zu (%s): %d samples", k + 1, t.bed_path.c_str(), layout.n[k]);
    if (!t.not_in_vcf.empty())
      std::printf("; dropped %zu whose individual is not in %s: %s", t.not_in_vcf.size(), source.c_str(),
                  name_list(t.not_in_vcf).c_str());
    if (!t.not_in_map.empty())
      std::printf("; dropped %zu not in the sample map: %s", t.not_in_map.size(), name_list(t.not_in_map).c_str());
    std::printf("\n");
  }
  if (!covs.empty()) {
    std::printf("covariates: %d per tissue", C);
    for (size_t k = 0; k < T; ++k)
      if (static_cast<int>(covs[k].id.size()) != C)
        std::printf("; tissue %zu capped from %zu", k + 1, covs[k].id.size());
    std::printf("\n");
  }
  const long long genes_dropped = genes.dropped_not_in_all + genes.dropped_other_contig + genes.dropped_missing;
  std::printf("genes: %zu kept, %lld dropped\n", genes.id.size(), genes_dropped);
  std::printf("  dropped: not in every tissue %lld, other contig %lld, missing values %lld\n", genes.dropped_not_in_all,
              genes.dropped_other_contig, genes.dropped_missing);
  std::printf("SNPs: %lld read%s, %lld kept, %lld dropped\n", counts.read,
              opt.region.empty() ? "" : (" in " + opt.region).c_str(), counts.kept, counts.read - counts.kept);
  std::printf("  dropped: other contig %lld, not biallelic %lld, not a SNV %lld, duplicate site %lld, ",
              counts.other_contig, counts.not_biallelic, counts.not_snv, counts.duplicate);
  // A .bed has a call (possibly missing) for every variant; only a VCF record can lack the field.
  if (!plink) std::printf("no %s %lld, ", opt.dosage ? "DS" : "GT", counts.no_field);
  std::printf("no observed call %lld, MAF below %g in a tissue %lld\n", counts.no_call, opt.min_maf, counts.low_maf);
  if (opt.dosage && counts.imputed_dosages)
    std::printf("  %lld missing dosages set to their SNP's mean\n", counts.imputed_dosages);
  if (opt.sharing == Sharing::grm)
    std::printf("sharing matrix: genetic relationship of the individuals from %lld SNPs\n", counts.grm_snps);
  else
    std::printf("sharing matrix: 1 for two samples of the same individual, 0 otherwise\n");
  std::printf("written: %s %s %s%s%s %s\n", geno_f.path.c_str(), expr_f.path.c_str(), kin_f.path.c_str(),
              covs.empty() ? "" : " ", covs.empty() ? "" : cov_f.path.c_str(), snps_f.path.c_str());

  // Warnings that do not stop the run.
  for (size_t k = 0; k < T; ++k)
    if (layout.n[k] < 20)
      std::fprintf(stderr, "corvane-prep: warning: tissue %zu has only %d samples\n", k + 1, layout.n[k]);
  for (size_t k = 0; k < covs.size(); ++k)
    for (int c = 0; c < C; ++c)
      if (covs[k].constant[c])
        std::fprintf(stderr,
                     "corvane-prep: warning: covariate %s is constant in tissue %zu; CorvaneMM "
                     "refuses it (it duplicates the tissue's intercept): drop it from the tables\n",
                     covs[k].id[c].c_str(), k + 1);
  if (counts.long_ids)
    std::fprintf(stderr, "corvane-prep: warning: %lld SNP IDs are longer than 99 characters; CorvaneMM keeps only "
                         "the first 99\n", counts.long_ids);
  return 0;
}

}  // namespace prep

