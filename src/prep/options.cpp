// corvane-prep's command line.
#include <unordered_set>

#include "prep.h"

namespace prep {

// Turns the argument list into an Options, or throws PrepError with a message about the argument
// at fault. parse_options makes one pass that splits each argument into a name and a value and
// stores it, then checks the combinations once everything has been seen, so options may come in
// any order. Repeatable options are appended as they come, and that position ties a --cov or
// --samples file to its --bed. A false return means help was asked for, and the caller then prints
// usage_text.
const char* usage_text() {
  return "Usage: corvane-prep --vcf FILE|--bfile PREFIX --bed FILE [--bed FILE ...] --out PREFIX [options]\n"
         "Builds the genotype, expression, sharing-matrix and covariate files of CorvaneMM.\n"
         "  --vcf FILE             genotypes, VCF or BCF (plain, bgzip; indexed for --region)\n"
         "  --bfile PREFIX         genotypes instead, PLINK 1 binary PREFIX.bed/.bim/.fam (SNP-major);\n"
         "                         the A1 allele is counted; samples are matched on the .fam IID\n"
         "                         (second column), the FID is ignored\n"
         "  --bed FILE             expression matrix of one tissue (#chr start end gene_id [info strand]\n"
         "                         sample...), plain or gzip; once per tissue, in tissue order\n"
         "  --cov FILE             covariates of one tissue (header of sample IDs; one row per\n"
         "                         covariate, ID first); once per --bed, same order\n"
         "  --samples FILE         BED sample ID -> VCF individual (or .fam IID) map of one tissue\n"
         "                         (two columns); once per --bed, '-' for a tissue whose IDs are the same\n"
         "  --out PREFIX           writes PREFIX.geno.txt, .expr.txt, .kinship.txt (and .cov.txt),\n"
         "                         and PREFIX.snps.txt, each SNP's alleles and the one counted\n"
         "  --dosage               genotypes from FORMAT/DS instead of GT (VCF only)\n"
         "  --region CHR[:FROM-TO] SNPs of this region only (a VCF needs an index)\n"
         "  --min-maf X            keep SNPs whose minor allele frequency is >= X in every tissue\n"
         "  --max-covariates C     use the first C covariates of every tissue\n"
         "  --sharing identity|grm sharing matrix: same individual (default) or genetic relationship\n"
         "  --gzip                 gzip-compress CorvaneMM's input files (.gz added)\n"
         "  --help                 this text\n";
}

// opt must arrive with its defaults, because an empty string or a max_covariates of -1 is read as
// not given yet. After a throw or a false return it may be partly filled.
bool parse_options(const std::vector<std::string>& args, Options& opt) {
  bool have_maf = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Returns before the final checks, so help works without the required options; a bad argument
    // to its left still throws first.
    if (a == "--help" || a == "-h") return false;
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) throw PrepError("unexpected argument '" + a + "'");
    std::string name = a.substr(2), value;
    bool inline_value = false;
    // Splits at the first '=' only: --out=a=b gives the name out and the value a=b.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    // Switches test inline_value rather than value, so that --gzip= is refused too although its
    // value is empty.
    if (name == "dosage" || name == "gzip") {
      if (inline_value) throw PrepError("--" + name + " takes no value");
      (name == "dosage" ? opt.dosage : opt.gzip) = true;
      continue;
    }
    // A valued option has to be both in this set and in the chain below; one listed only here
    // would swallow its value without a message.
    static const std::unordered_set<std::string> valued = {"vcf",    "bfile",   "bed",     "cov",
                                                           "samples", "out",    "region",  "min-maf",
                                                           "sharing", "max-covariates"};
    if (!valued.count(name)) throw PrepError("unknown option --" + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) throw PrepError("--" + name + " needs a value");
      // Takes the next argument whatever it looks like, which lets "--samples -" through; the
      // extra ++i keeps the loop from reading the value as an option.
      value = args[++i];
    }
    // once() takes an empty field to mean not given, so an empty value must not get that far.
    if (value.empty()) throw PrepError("--" + name + " needs a non-empty value");
    auto once = [&](std::string& field) {
      if (!field.empty()) throw PrepError("--" + name + " given twice");
      field = value;
    };
    if (name == "vcf") once(opt.vcf);
    else if (name == "bfile") once(opt.bfile);
    else if (name == "out") once(opt.out);
    else if (name == "region") once(opt.region);
    else if (name == "bed") opt.beds.push_back(value);
    else if (name == "cov") opt.covs.push_back(value);
    else if (name == "samples") opt.sample_maps.push_back(value);
    else if (name == "min-maf") {
      // 0 is both the default and a legal value, so the number itself cannot reveal a repeat.
      if (have_maf) throw PrepError("--min-maf given twice");
      have_maf = true;
      if (!parse_double(value, opt.min_maf) || opt.min_maf < 0 || opt.min_maf > 0.5)
        throw PrepError("--min-maf must be a number from 0 to 0.5, not " + value);
    } else if (name == "max-covariates") {
      int64_t c;
      if (opt.max_covariates >= 0) throw PrepError("--max-covariates given twice");
      // The upper bound guarantees that the cast to int below fits.
      if (!parse_int64(value, c) || c < 0 || c > 100000)
        throw PrepError("--max-covariates must be a whole number >= 0, not " + value);
      opt.max_covariates = static_cast<int>(c);
    } else if (name == "sharing") {
      if (value == "identity") opt.sharing = Sharing::identity;
      else if (value == "grm") opt.sharing = Sharing::grm;
      else throw PrepError("--sharing must be identity or grm, not " + value);
    }
  }
  if (opt.vcf.empty() && opt.bfile.empty()) throw PrepError("--vcf FILE or --bfile PREFIX is required");
  if (!opt.vcf.empty() && !opt.bfile.empty()) throw PrepError("give either --vcf or --bfile, not both");
  if (opt.dosage && !opt.bfile.empty())
    throw PrepError("--dosage takes FORMAT/DS of a VCF; a .bed holds hard calls only, so it cannot go with --bfile");
  if (opt.beds.empty()) throw PrepError("at least one --bed is required");
  if (opt.out.empty()) throw PrepError("--out is required");
  // Files are paired by index later, so the counts must agree: three --bed with two --cov throws,
  // while no --cov at all is fine.
  if (!opt.covs.empty() && opt.covs.size() != opt.beds.size())
    throw PrepError("give one --cov per --bed (" + std::to_string(opt.beds.size()) + " --bed, " +
                    std::to_string(opt.covs.size()) + " --cov)");
  if (!opt.sample_maps.empty() && opt.sample_maps.size() != opt.beds.size())
    throw PrepError("give one --samples per --bed, '-' where none is needed (" + std::to_string(opt.beds.size()) +
                    " --bed, " + std::to_string(opt.sample_maps.size()) + " --samples)");
  if (opt.max_covariates >= 0 && opt.covs.empty()) throw PrepError("--max-covariates needs --cov");
  return true;
}

}  // namespace prep
