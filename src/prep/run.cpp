// The conversion in order, and the summary it prints.
#include <cstdio>

#include "vcf_stream.h"

namespace prep {

namespace {

// Runs the conversion as a chain of stages that share one Conversion, each filling fields that
// later stages read. The genotype source comes first because samples are matched against its
// individuals; the matched samples fix the layout, which sets the column order of the genotype,
// expression, covariate and sharing files. The tables are read and checked before an output is
// opened, and the genotypes are then streamed. Outputs stay under temporary names until all of
// them are written and closed, so a PrepError from an earlier stage leaves no finished-looking
// result.
std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  const size_t shown = std::min<size_t>(names.size(), 10);
  for (size_t i = 0; i < shown; ++i) s += (i ? " " : "") + names[i];
  if (names.size() > shown) s += " and " + std::to_string(names.size() - shown) + " more";
  return s;
}

// The header keeps INFO, FORMAT and FILTER IDs in one dictionary, so finding the tag is not
// enough: a DS declared only as INFO has an id but fails the second test.
void require_format_field(const VcfReader& r, const char* tag) {
  const int id = bcf_hdr_id2int(r.hdr.get(), BCF_DT_ID, tag);
  if (id < 0 || !bcf_hdr_idinfo_exists(r.hdr.get(), BCF_HL_FMT, id))
    throw PrepError(r.path + " declares no FORMAT/" + tag + " field" +
                    (std::string(tag) == "DS" ? " (needed by --dosage)" : ""));
}

// First line of the genotype and covariate files: the number of tissues, then the samples of each.
// Two tissues of 100 and 80 samples give "2 100 80".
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

// What the stages of a conversion hand on to each other.
struct Conversion {
  // Borrowed from the caller of run, so it must outlive the Conversion.
  const Options* opt = nullptr;
  size_t T = 0;
  // Tells which of vr and br is open; the other stays unused.
  bool plink = false;
  VcfReader vr;
  BfileReader br;
  std::vector<std::string> vcf_samples;  // the individuals of the genotype source, in its order
  std::string source;                    // where the individuals come from, for the messages
  // Individual ID to its index in vcf_samples, filled for a PLINK source as well.
  std::unordered_map<std::string, int> vcf_column;
  std::vector<Tissue> tissues;
  Individuals ind;
  Layout layout;
  std::vector<CovTable> covs;
  // Covariates used per tissue, 0 without --cov. The tables in covs may hold more rows; only the
  // first C are written.
  int C = 0;
  GeneTable genes;
  OutFile geno_f, snps_f, expr_f, kin_f, cov_f;
  SnpCounts counts;
};

// The genotype source and its individuals, each named once.
void open_genotypes(Conversion& c) {
  const Options& opt = *c.opt;
  c.plink = !opt.bfile.empty();
  if (c.plink) {
    open_bfile(c.br, opt.bfile);
    c.vcf_samples = c.br.iid;
  } else {
    open_vcf(c.vr, opt.vcf);
    // Checked on the header, so a wrong choice of GT or DS stops the run before the expression
    // tables are read.
    require_format_field(c.vr, opt.dosage ? "DS" : "GT");
    c.vcf_samples = vcf_sample_ids(c.vr);
    if (c.vcf_samples.empty()) throw PrepError(opt.vcf + " has no sample columns");
  }
  c.source = c.plink ? c.br.fam_path : "the VCF";
  // emplace reports false for an ID already present. Samples are matched by this ID alone, so two
  // .fam lines with the same IID clash even when their FIDs differ.
  for (size_t i = 0; i < c.vcf_samples.size(); ++i)
    if (!c.vcf_column.emplace(c.vcf_samples[i], static_cast<int>(i)).second)
      throw PrepError(c.plink ? c.br.fam_path + ": IID " + c.vcf_samples[i] + " appears twice"
                              : opt.vcf + ": individual " + c.vcf_samples[i] +
                                    " appears twice in the header");
}

// Each tissue's samples (through its sample map) and the layout of all of them.
void read_tissues(Conversion& c) {
  const Options& opt = *c.opt;
  for (size_t k = 0; k < c.T; ++k) {
    SampleMap map;
    // parse_options made sure that a non-empty sample_maps has one entry per BED, which keeps the
    // index in range.
    const bool mapped = !opt.sample_maps.empty() && opt.sample_maps[k] != "-";
    if (mapped) map = read_sample_map(opt.sample_maps[k]);
    c.tissues.push_back(read_bed_samples(opt.beds[k], mapped ? &map : nullptr, c.vcf_column,
                                         static_cast<int>(k + 1)));
  }
  // Until this call Tissue::individual holds column numbers of the genotype source; afterwards it
  // holds indices into ind.name. If only columns 5 and 9 are used, they become 0 and 1. The layout
  // below copies these indices, so it has to be built after the call, once every tissue has been
  // read.
  c.ind = assign_individuals(c.tissues, c.vcf_samples);
  for (size_t k = 0; k < c.T; ++k) {
    const Tissue& t = c.tissues[k];
    if (t.column.empty())
      throw PrepError("tissue " + std::to_string(k + 1) + " (" + t.bed_path +
                      ") has no sample whose individual is in " + c.source);
    // The offset is taken before N grows: tissues of 100 and 80 samples get offsets 0 and 100, and
    // N ends at 180.
    c.layout.offset.push_back(c.layout.N);
    c.layout.n.push_back(static_cast<int>(t.column.size()));
    c.layout.N += c.layout.n.back();
    c.layout.sample_individual.insert(c.layout.sample_individual.end(), t.individual.begin(),
                                      t.individual.end());
  }
}

// Covariates: a common count C for all tissues, and enough samples for the fits.
void read_covariate_tables(Conversion& c) {
  // Settles C first, as the sample check at the end depends on it and also runs without --cov.
  // With C = 3 a tissue of 5 samples is refused and one of 6 passes; with C = 0 the smallest
  // accepted tissue has 3.
  const Options& opt = *c.opt;
  if (!opt.covs.empty()) {
    for (size_t k = 0; k < c.T; ++k)
      c.covs.push_back(read_covariates(opt.covs[k], c.tissues[k], static_cast<int>(k + 1)));
    if (opt.max_covariates >= 0) {
      // With a cap the tables may differ in length as long as each has at least C rows, which
      // keeps values[v] in range when they are written.
      c.C = opt.max_covariates;
      for (size_t k = 0; k < c.T; ++k)
        if (static_cast<int>(c.covs[k].id.size()) < c.C)
          throw PrepError("--max-covariates " + std::to_string(c.C) + ": " + opt.covs[k] +
                          " (tissue " + std::to_string(k + 1) + ") has only " +
                          std::to_string(c.covs[k].id.size()) + " covariates");
    } else {
      // Without a cap the first tissue sets the count and the others must equal it.
      c.C = static_cast<int>(c.covs[0].id.size());
      for (size_t k = 1; k < c.T; ++k)
        if (static_cast<int>(c.covs[k].id.size()) != c.C)
          throw PrepError("tissues have different numbers of covariates (" + opt.covs[0] + ": " +
                          std::to_string(c.C) + ", " + opt.covs[k] + ": " +
                          std::to_string(c.covs[k].id.size()) +
                          "); use --max-covariates to take the first C of each");
    }
  }
  // CorvaneMM fits intercept, C covariates and the SNP per tissue and needs residual df.
  for (size_t k = 0; k < c.T; ++k)
    if (c.layout.n[k] <= 2 + c.C)
      throw PrepError("tissue " + std::to_string(k + 1) + " (" + opt.beds[k] + ") has " +
                      std::to_string(c.layout.n[k]) + " samples; with " + std::to_string(c.C) +
                      " covariates it needs more than " + std::to_string(2 + c.C));
}

// The genes of every tissue joined, and the genotype source narrowed to what is converted.
void read_genes(Conversion& c) {
  // Local on purpose of size: the per-tissue matrices are released on return, before the genotypes
  // are streamed, and only the joined table stays.
  std::vector<std::vector<BedGene>> bed_genes;
  for (size_t k = 0; k < c.T; ++k)
    bed_genes.push_back(read_bed_genes(c.tissues[k], static_cast<int>(k + 1)));
  c.genes = join_genes(bed_genes);
  if (c.genes.id.empty())
    throw PrepError("no gene is on a usable chromosome with values in every tissue");
  const Options& opt = *c.opt;
  if (c.plink) {
    if (!opt.region.empty()) set_bfile_region(c.br, opt.region);
  } else {
    // Needs the final ind.name, so it cannot move ahead of read_tissues. The PLINK branch sets
    // only the region; its converter is handed ind instead.
    keep_vcf_samples(c.vr, c.ind.name);
    if (!opt.region.empty()) set_vcf_region(c.vr, opt.region);
  }
}

// Every output under its temporary name (out_commit puts them in place at the end).
void open_outputs(Conversion& c) {
  const Options& opt = *c.opt;
  // The suffix and the gzip argument of out_open both follow opt.gzip and have to stay in step.
  const std::string gz = opt.gzip ? ".gz" : "";
  out_open(c.geno_f, opt.out + ".geno.txt" + gz, opt.gzip);
  // A small table for people and scripts: plain text with or without --gzip.
  out_open(c.snps_f, opt.out + ".snps.txt", false);
  out_open(c.expr_f, opt.out + ".expr.txt" + gz, opt.gzip);
  out_open(c.kin_f, opt.out + ".kinship.txt" + gz, opt.gzip);
  if (!c.covs.empty()) out_open(c.cov_f, opt.out + ".cov.txt" + gz, opt.gzip);
}

// One line per gene: ID, chromosome code, position, then N values in layout order, the same sample
// order as in the other files.
void write_expression(Conversion& c) {
  std::string line;
  const GeneTable& genes = c.genes;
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
    out_write(c.expr_f, line);
  }
  // Closing here makes a failed write surface before the genotype pass starts; the file keeps its
  // temporary name until commit_outputs.
  out_close(c.expr_f);
}

// Row v puts covariate v of every tissue side by side, N numbers in all. Covariates are paired
// across tissues by row number, not by ID, and the IDs are not written. With --max-covariates 0
// the file holds the tissue line alone.
void write_covariates(Conversion& c) {
  if (c.covs.empty()) return;
  out_write(c.cov_f, tissue_line(c.layout));
  std::string line;
  for (int v = 0; v < c.C; ++v) {
    line.clear();
    for (size_t k = 0; k < c.T; ++k)
      for (double value : c.covs[k].values[v]) {
        // Testing the line rather than an index also puts the space between the last value of one
        // tissue and the first of the next.
        if (!line.empty()) line += ' ';
        append_double(line, value);
      }
    line += '\n';
    out_write(c.cov_f, line);
  }
  out_close(c.cov_f);
}

// The SNPs, and the genetic relationship of the individuals when the sharing matrix is one.
std::vector<double> convert_genotypes(Conversion& c) {
  const Options& opt = *c.opt;
  out_write(c.geno_f, tissue_line(c.layout));
  out_write(c.snps_f, kSnpsHeader);
  GrmAccumulator grm;
  if (opt.sharing == Sharing::grm) grm_init(grm, static_cast<int>(c.ind.name.size()), 256);
  // A null pointer tells the converters to skip the relationship matrix.
  GrmAccumulator* grm_p = opt.sharing == Sharing::grm ? &grm : nullptr;
  if (c.plink)
    convert_bfile_snps(c.br, opt, c.layout, c.ind, c.geno_f, c.snps_f, grm_p, c.counts);
  else
    convert_snps(c.vr, opt, c.layout, c.ind, c.geno_f, c.snps_f, grm_p, c.counts);
  out_close(c.geno_f);
  out_close(c.snps_f);
  // A throw here leaves the closed files uncommitted, so their temporary copies are removed.
  if (c.counts.kept == 0) throw PrepError("no SNP passed the filters; nothing to test");
  // The empty result is never indexed: write_sharing_matrix reads rel only under Sharing::grm.
  if (opt.sharing != Sharing::grm) return {};
  c.counts.grm_snps = grm.snps;
  // The matrix is an average over SNPs, which needs at least one.
  if (grm.snps == 0)
    throw PrepError("no kept SNP varies among the individuals; cannot build the GRM");
  return grm_finish(grm);
}

// Samples of one individual share 1 (or the relationship of their individuals).
void write_sharing_matrix(Conversion& c, const std::vector<double>& rel) {
  // Expands the M x M relation of individuals to N x N samples, one line in memory at a time. With
  // sample_individual {0, 1, 0} and identity sharing the rows are "1 0 1", "0 1 0" and "1 0 1".
  const Options& opt = *c.opt;
  const Layout& layout = c.layout;
  const int M = static_cast<int>(c.ind.name.size());
  std::string line;
  for (int s = 0; s < layout.N; ++s) {
    line.clear();
    const int a = layout.sample_individual[s];
    for (int t = 0; t < layout.N; ++t) {
      const int b = layout.sample_individual[t];
      if (t) line += ' ';
      // The cast makes the product 64-bit on common 64-bit platforms: with M = 50000, a * M can
      // reach 2499950000, beyond the range of int.
      if (opt.sharing == Sharing::grm)
        append_double(line, rel[static_cast<size_t>(a) * M + b]);
      else
        line += a == b ? '1' : '0';
    }
    line += '\n';
    out_write(c.kin_f, line);
  }
  out_close(c.kin_f);
}

// Every file must have been closed by its writer by now. cov_f is opened only with --cov, so it is
// skipped under the same condition as in open_outputs.
void commit_outputs(Conversion& c) {
  out_commit(c.geno_f);
  out_commit(c.snps_f);
  out_commit(c.expr_f);
  out_commit(c.kin_f);
  if (!c.covs.empty()) out_commit(c.cov_f);
}

void print_summary(const Conversion& c) {
  const Options& opt = *c.opt;
  const Layout& layout = c.layout;
  const SnpCounts& counts = c.counts;
  const GeneTable& genes = c.genes;
  const size_t T = c.T;
  std::printf("corvane-prep summary\n");
  std::printf("tissues: %zu, samples: %d, individuals: %zu (of %zu in %s)\n", T, layout.N,
              c.ind.name.size(), c.vcf_samples.size(), c.source.c_str());
  for (size_t k = 0; k < T; ++k) {
    const Tissue& t = c.tissues[k];
    std::printf("  tissue %zu (%s): %d samples", k + 1, t.bed_path.c_str(), layout.n[k]);
    if (!t.not_in_vcf.empty())
      std::printf("; dropped %zu whose individual is not in %s: %s", t.not_in_vcf.size(),
                  c.source.c_str(), name_list(t.not_in_vcf).c_str());
    if (!t.not_in_map.empty())
      std::printf("; dropped %zu not in the sample map: %s", t.not_in_map.size(),
                  name_list(t.not_in_map).c_str());
    std::printf("\n");
  }
  if (!c.covs.empty()) {
    std::printf("covariates: %d per tissue", c.C);
    // Names just the tissues whose table is longer than C: with C = 5 and a table of 10, "capped
    // from 10".
    for (size_t k = 0; k < T; ++k)
      if (static_cast<int>(c.covs[k].id.size()) != c.C)
        std::printf("; tissue %zu capped from %zu", k + 1, c.covs[k].id.size());
    std::printf("\n");
  }
  const long long genes_dropped =
      genes.dropped_not_in_all + genes.dropped_other_contig + genes.dropped_missing;
  std::printf("genes: %zu kept, %lld dropped\n", genes.id.size(), genes_dropped);
  std::printf("  dropped: not in every tissue %lld, other contig %lld, missing values %lld\n",
              genes.dropped_not_in_all, genes.dropped_other_contig, genes.dropped_missing);
  // The dropped total is read minus kept, not a sum of the reasons printed below. The temporary
  // string behind c_str() lives until the whole printf call ends.
  std::printf("SNPs: %lld read%s, %lld kept, %lld dropped\n", counts.read,
              opt.region.empty() ? "" : (" in " + opt.region).c_str(), counts.kept,
              counts.read - counts.kept);
  std::printf("  dropped: other contig %lld, not biallelic %lld, not a SNV %lld, duplicate site "
              "%lld, ",
              counts.other_contig, counts.not_biallelic, counts.not_snv, counts.duplicate);
  // A .bed has a call (possibly missing) for every variant; only a VCF record can lack the field.
  if (!c.plink) std::printf("no %s %lld, ", opt.dosage ? "DS" : "GT", counts.no_field);
  std::printf("no observed call %lld, MAF below %g in a tissue %lld\n", counts.no_call,
              opt.min_maf, counts.low_maf);
  if (opt.dosage && counts.imputed_dosages)
    std::printf("  %lld missing dosages set to their SNP's mean\n", counts.imputed_dosages);
  if (opt.sharing == Sharing::grm)
    std::printf("sharing matrix: genetic relationship of the individuals from %lld SNPs\n",
                counts.grm_snps);
  else
    std::printf("sharing matrix: 1 for two samples of the same individual, 0 otherwise\n");
  // These are the final names, so the summary must come after commit_outputs.
  std::printf("written: %s %s %s%s%s %s\n", c.geno_f.path.c_str(), c.expr_f.path.c_str(),
              c.kin_f.path.c_str(), c.covs.empty() ? "" : " ",
              c.covs.empty() ? "" : c.cov_f.path.c_str(), c.snps_f.path.c_str());
}

// Warnings that do not stop the run.
void warn(const Conversion& c) {
  // Only advice: tissues too small to fit were already refused in read_covariate_tables.
  for (size_t k = 0; k < c.T; ++k)
    if (c.layout.n[k] < 20)
      std::fprintf(stderr, "corvane-prep: warning: tissue %zu has only %d samples\n", k + 1,
                   c.layout.n[k]);
  // Looks at the first C covariates only, since a constant one beyond the cap is not written.
  for (size_t k = 0; k < c.covs.size(); ++k)
    for (int v = 0; v < c.C; ++v)
      if (c.covs[k].constant[v])
        std::fprintf(stderr,
                     "corvane-prep: warning: covariate %s is constant in tissue %zu; CorvaneMM "
                     "refuses it (it duplicates the tissue's intercept): drop it from the tables\n",
                     c.covs[k].id[v].c_str(), k + 1);
  if (c.counts.long_ids)
    std::fprintf(stderr,
                 "corvane-prep: warning: %lld SNP IDs are longer than 99 characters; CorvaneMM "
                 "keeps only the first 99\n",
                 c.counts.long_ids);
}

}  // namespace

int run(const Options& opt) {
  // Owns the readers and output files, so when an exception unwinds this frame the OutFile
  // destructors remove what was not committed.
  Conversion c;
  c.opt = &opt;
  c.T = opt.beds.size();
  open_genotypes(c);
  read_tissues(c);
  read_covariate_tables(c);
  read_genes(c);
  open_outputs(c);
  write_expression(c);
  write_covariates(c);
  // Has to precede the sharing matrix, because the relationship is accumulated while the SNPs are
  // streamed.
  const std::vector<double> relationship = convert_genotypes(c);
  write_sharing_matrix(c, relationship);
  commit_outputs(c);
  print_summary(c);
  warn(c);
  return 0;
}

}  // namespace prep

