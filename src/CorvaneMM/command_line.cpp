// Command line: options into RunSettings, help text, the start-up checks and the log.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cores.h"
#include "result_table.h"
#include "corvane_main.h"
#include "messages.h"

namespace {

// Each entry is one output line, written as it stands, so a percent sign needs no doubling here.
const char* const HELP_LINES[] = {
    "Usage: CorvaneMM [options]\n",
    "Required parameters\n",
    "  --expr [expr file]               : gene expression file from all tissues\n",
    "  --geno [geno file]               : genotype file \n",
    "  --matrix [matrix file]           : tissue sharing matrix file \n",
    "  --output [out prefix]            : output file name prefix\n",
    "  --corvane_bin_path [path]     : path to Corvane bin directory\n",
    "Optional parameters\n",
    "  --cov [covariate file]           : covariate file\n",
    "  --dosage                         : turn on dosage mode\n",
    "  --help                           : print this help message\n",
    "  --java_path [path]               : path to java (default: java)\n",
    "  --bash_path [path]               : path to bash (default: /bin/bash)\n",
    "  --tbtonly                        : perform Tissue-By-Tissue only and skip Corvane (default: not set)\n",
    "  --old_random_effects             : use previous random effects (RE) model discussed in Corvane paper (default: not set)\n",
    "                                   : By default, new powerful RE model is used. \n",
    "  --no_mvalue                      : Ombrant does not compute m-value for each tissue (default: not set)\n",
    "  --start_snp_index [index]        : 0-based start index [inclusive] (default: 0)\n",
    "  --end_snp_index [index]          : 0-based end SNP [exclusive] (default: # of SNPs)\n",
    "  --n_digits [# of digits]         : # of digits to print in output file\n",
    "                                   : this option may change size of output files dramatically (default: 7)\n",
    "  --cisonly [length of CIS region] : performs only cis-analysis whose region is defined by the length\n",
    "                                   : --cisonly 1000000 performs cis-analysis between a SNP and probes \n",
    "                                   : whose positions fall within [-1Mb,+1Mb] of SNP position (default: not set)\n",
    "  --savebeta                       : do not delete beta and correlation files from CorvaneMM\n",
    "                                   : setting this option increases size of output files dramatically (default: not set)\n",
    "  --heuristic                      : enables heurstic algorithm to scale standard error. See Text S2 in paper (default: not set)\n",
    "                                   : enabling heuristic increases power, but may observe a little inflation at modest/significant p-values\n",
    "  --nthreads [N]                   : number of threads; 0: every core this process may use (default: 1)\n",
    "  --literal                        : compute with the literal engine (a decomposition per SNP), the reference\n",
    "                                   : of the default engine; same results to rounding, much slower (default: not set)\n",
    "  --tbt_stats                      : also write the per-tissue effects: snp gene tissue distance maf beta se t p\n",
    "                                   : (<prefix>.tbt.stats.txt.gz; default: not set)\n",
    "  --permute [N]                    : the gene-level pass (needs --cisonly): per gene and tissue its lead SNP, N\n",
    "                                   : permutations of the tissue's samples, the beta approximation and q-values\n",
    "                                   : (<prefix>.tbt.genes.txt.gz and <prefix>.tbt.permutations; N from 1 to 1000000)\n",
    "  --seed [S]                       : seed of the permutations, a whole number (default: 1)\n",
    "  --pi0 [value]                    : the q-values' pi0, in (0, 1]: 1 gives Benjamini-Hochberg (default: estimated\n",
    "                                   : per tissue by the bootstrap choice of lambda, as R's qvalue)\n",
    "  --meta                           : also write the meta-analysis across tissues of each pair's mixed-model\n",
    "                                   : effects, as corvane-meta computes it (with its default options) from the\n",
    "                                   : unrounded values (<prefix>.meta.txt.gz; not with --tbtonly; default: not set)\n",
};

// The last field is the value getopt returns, the case label in parse_options and the option's
// letter in SHORT_OPTIONS. A new option therefore needs a letter not used yet, an entry in both
// tables with the same need for a value, and a case. The all-zero row ends the table for getopt
// and for the loop in takes_next_value.
const option long_options[] = {
    {"expr", required_argument, nullptr, 'p'},
    {"geno", required_argument, nullptr, 'q'},
    {"matrix", required_argument, nullptr, 'r'},
    {"cov", required_argument, nullptr, 'u'},
    {"output", required_argument, nullptr, 'o'},
    {"corvane_bin_path", required_argument, nullptr, 'j'},
    {"java_path", required_argument, nullptr, 'a'},
    {"bash_path", required_argument, nullptr, 'b'},
    {"no_mvalue", no_argument, nullptr, 'm'},
    {"start_snp_index", required_argument, nullptr, 's'},
    {"end_snp_index", required_argument, nullptr, 'e'},
    {"tbtonly", no_argument, nullptr, 't'},
    {"cisonly", required_argument, nullptr, 'c'},
    {"old_random_effects", no_argument, nullptr, 'n'},
    {"n_digits", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"java_memory", required_argument, nullptr, 'x'},
    {"savebeta", no_argument, nullptr, 'g'},
    {"dosage", no_argument, nullptr, 'y'},
    {"heuristic", no_argument, nullptr, 'N'},
    {"literal", no_argument, nullptr, 'l'},
    {"nthreads", required_argument, nullptr, 'T'},
    {"tbt_stats", no_argument, nullptr, 'E'},
    {"permute", required_argument, nullptr, 'P'},
    {"seed", required_argument, nullptr, 'S'},
    {"pi0", required_argument, nullptr, 'Q'},
    {"meta", no_argument, nullptr, 'M'},
    {nullptr, 0, nullptr, 0},
};

// For errors of parse_command_line whose message is already printed. Since it does not return, the
// code after a call may rely on the check having passed.
[[noreturn]] void exit_255() { end_process(255); }

// Like the other command-line errors found before the log exists: status 255.
[[noreturn]] void bad_numeric_value(const char* name, const char* value, long lowest) {
  std::fprintf(stderr, "ERROR: --%s takes a whole number from %ld to %d, but its value is '%s'\n",
               name, lowest, INT_MAX, value);
  end_process(255);
}

// atoi's reading of a numeric option, refusing what atoi misreads: digits followed by other
// characters (1e6, 1Mb, 1000kb) and numbers beyond the int range. A value with no leading
// digits ("abc") keeps atoi's 0, which the checks after the option loop judge as before.
int numeric_option(const char* name, const char* value) {
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would refuse a good value.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  // Nothing was converted, as for "abc" or an empty value. With --cisonly that gives a region of
  // 0, which parse_command_line then refuses.
  if (end == value) return 0;
  // For "1e6" the reading stops at the 'e', so *end is not the terminator. Where long has 64 bits,
  // 3000000000 converts without ERANGE, and only the comparison with INT_MAX keeps the cast below
  // from changing the value.
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    bad_numeric_value(name, value, INT_MIN);
  return static_cast<int>(v);
}

// A count that has no atoi past to keep: the whole value must be a number, 0 or more.
int count_option(const char* name, const char* value) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  // Unlike in numeric_option, a value without digits is an error: for --nthreads the 0 it would
  // become asks for every core. "-1" is a whole number but falls to v < 0.
  if (end == value || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX)
    bad_numeric_value(name, value, 0);
  return static_cast<int>(v);
}

// --permute: a count from 1 up to MAX_PERMUTATIONS.
int permutations_option(const char* value) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  // 0 is refused because check_combined_options takes permute == 0 to mean that the option was not
  // given. The message is written out here since the upper limit is not the INT_MAX that
  // bad_numeric_value prints.
  if (end == value || *end != '\0' || errno == ERANGE || v < 1 || v > MAX_PERMUTATIONS) {
    std::fprintf(stderr, "ERROR: --permute takes a whole number from 1 to %d, but its value is '%s'\n",
                 MAX_PERMUTATIONS, value);
    end_process(255);
  }
  return static_cast<int>(v);
}

// --seed: any whole number of 64 bits with its sign.
long long seed_option(const char* value) {
  errno = 0;
  char* end = nullptr;
  // strtoll keeps 64 bits also where long has 32. The result type is the full range allowed, so
  // ERANGE alone reports a number out of range and no comparison is needed.
  const long long v = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE) {
    std::fprintf(stderr,
                 "ERROR: --seed takes a whole number from %lld to %lld, but its value is '%s'\n",
                 LLONG_MIN, LLONG_MAX, value);
    end_process(255);
  }
  return v;
}

// --pi0: a number above 0 and at most 1.
double pi0_option(const char* value) {
  char* end = nullptr;
  const double v = std::strtod(value, &end);
  // The range test is negated so that "nan", which strtod accepts, is refused: each comparison
  // with it is false. errno is not needed, as 1e999 becomes infinity and fails v <= 1.
  if (end == value || *end != '\0' || !(v > 0.0 && v <= 1.0)) {
    std::fprintf(stderr, "ERROR: --pi0 takes a number above 0 and at most 1, but its value is '%s'\n",
                 value);
    end_process(255);
  }
  return v;
}

}  // namespace

void print_help() {
  // Help goes to stderr and ends nothing by itself: the callers end the process after it, with a
  // status that depends on why help was shown.
  for (const char* line : HELP_LINES) std::fputs(line, stderr);
}

namespace {

// A colon after a letter means that it requires a value. takes_next_value reads these colons too,
// so they must agree with required_argument in long_options.
constexpr const char* SHORT_OPTIONS = "Nntq:d:r:p:o:s:e:ma:b:j:c:u:x:gyhlT:EP:S:Q:M";

// Whether the option argument arg (not a value) makes the next argument its value, as
// getopt_long_only reads it: a long option (or unambiguous prefix) that requires a value
// and has none after '=', or short letters whose last one requires a value with nothing
// attached.
bool takes_next_value(const std::string& arg) {
  // A word without a dash and a lone "-" are not options. The size test comes first because arg[1]
  // is read next.
  if (arg.size() < 2 || arg[0] != '-') return false;
  const bool two_dashes = arg[1] == '-';
  // getopt_long_only takes long names after one dash as well as two, so both forms are looked up
  // in the same table.
  std::string name = arg.substr(two_dashes ? 2 : 1);
  // A form such as --expr=file carries its own value, so the next argument is an option again.
  if (name.find('=') != std::string::npos) return false;
  const option* found = nullptr;
  int matches = 0;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    // An exact name settles the search, whatever prefix matches were counted before it.
    if (name == o->name) {
      found = o;
      matches = 1;
      break;
    }
    // Counts the long names that begin with the given text: "start" fits start_snp_index alone,
    // while "s" fits start_snp_index, savebeta and seed and so stays ambiguous.
    if (std::string(o->name).compare(0, name.size(), name) == 0) {
      found = o;
      ++matches;
    }
  }
  // One match, exact or by prefix, decides without a look at the short letters; found is set
  // whenever matches is 1.
  if (matches == 1) return found->has_arg == required_argument;
  if (two_dashes) return false;
  // Walks a bundle of short letters up to the first that requires a value; what follows that
  // letter is its value. In "-gs", g is a flag and s is last, so the next argument is the value;
  // in "-gs5" the 5 is attached and the next argument is free.
  for (size_t i = 0; i < name.size(); ++i) {
    const char* letter = std::strchr(SHORT_OPTIONS, name[i]);
    // strchr would also find the colons of SHORT_OPTIONS, which are marks and not letters, so ':'
    // is refused by name.
    if (letter == nullptr || name[i] == ':') return false;
    if (letter[1] == ':') return i + 1 == name.size();
  }
  return false;
}

// "-nt" and "-nth...", in an option's place, were bundles of the flags -n -t (and -h) before
// --nthreads existed; getopt_long_only would now read them as a shortened --nthreads. They
// keep their meaning: the arguments handed to getopt have them as separate flags.
std::vector<char*> with_old_bundles(int argc, char** argv) {
  // Static and writable, because getopt takes char* arguments and the returned vector still points
  // to these arrays after the function has ended.
  static char n[] = "-n", t[] = "-t", h[] = "-h", tbtonly[] = "--tbtonly";
  std::vector<char*> args{argv[0]};
  bool value_next = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // getopt stops reading options at "--", so it and everything after it are copied unchanged.
    // When the option before it waits for a value, "--" is that value and the scan goes on.
    if (!value_next && arg == "--") {
      for (; i < argc; ++i) args.push_back(argv[i]);
      break;
    }
    // The argument must be the start of "-nthreads" and 3 to 8 characters long, from "-nt" to
    // "-nthread". "-n" is already a plain flag, and the full "-nthreads", with 9 characters,
    // passes through as the long option.
    const bool bundle = !value_next && arg.size() >= 3 && arg.size() < 9 && arg[0] == '-' &&
                        arg[1] != '-' && std::string("-nthreads").compare(0, arg.size(), arg) == 0;
    // --t, --tb, --tbt (and -tb, -tbt) were --tbtonly shortened before --tbt_stats existed.
    if (!value_next && (arg == "--t" || arg == "--tb" || arg == "--tbt" || arg == "-tb" ||
                        arg == "-tbt")) {
      args.push_back(tbtonly);
      continue;
    }
    if (bundle) {
      args.push_back(n);
      args.push_back(t);
      // "-nt" becomes -n -t. From "-nth" on there is also -h, so parse_options prints the help and
      // ends the process.
      if (arg.size() > 3) args.push_back(h);
      continue;
    }
    args.push_back(argv[i]);
    // Keeps values from being rewritten: after "--output" the next argument is copied whole even
    // if it is "-nt". A value does not itself ask for another, so the mark drops after it. The
    // branches that continue can leave it alone, as they run only when it is false and insert
    // flags without values.
    value_next = !value_next && takes_next_value(arg);
  }
  // Ends the list as argv itself ends; parse_options leaves this null pointer out of its count.
  args.push_back(nullptr);
  return args;
}

}  // namespace

void parse_options(int argc, char** argv, RunSettings& s) {
  // getopt reads and may reorder this array, so it has to live through the loop. The pointers kept
  // in the settings aim at the argument strings of the caller's argv, not at the vector, and stay
  // valid after it is gone.
  std::vector<char*> args = with_old_bundles(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  int c;
  while ((c = getopt_long_only(argc, argv, SHORT_OPTIONS, long_options,
                               nullptr)) != -1) {
    switch (c) {
      case 'p': s.expr = optarg; break;
      case 'q': s.geno = optarg; break;
      case 'r': s.matrix = optarg; break;
      case 'u': s.cov = optarg; break;
      case 'o': s.output = optarg; break;
      case 'j': s.corvane_bin_path = optarg; break;
      case 'a': s.java_path = optarg; break;
      case 'b': s.bash_path = optarg; break;
      case 'm': s.mvalue_args = ""; break;
      case 's': s.start_snp_index = numeric_option("start_snp_index", optarg); break;
      case 'e': s.end_snp_index = numeric_option("end_snp_index", optarg); break;
      case 't': s.tbtonly = 1; break;
      // The flag is kept apart from the length, so that a length of 0 can later be told from an
      // option that was not given.
      case 'c':
        s.cisonly = 1;
        s.cis_region = numeric_option("cisonly", optarg);
        break;
      case 'n': s.new_random_effects = 0; break;
      case 'd': s.n_digits = numeric_option("n_digits", optarg); break;
      case 'x': s.java_memory = numeric_option("java_memory", optarg); break;
      case 'g': s.savebeta = 1; break;
      case 'y': s.dosage = 1; break;
      case 'N': s.heuristic = 1; break;
      case 'l': s.literal = 1; break;
      case 'T': s.nthreads = count_option("nthreads", optarg); break;
      case 'E': s.tbt_stats = 1; break;
      case 'M': s.meta = 1; break;
      case 'P': s.permute = permutations_option(optarg); break;
      // Any seed is a legal value, so the number cannot show whether the option was used. The
      // separate mark lets check_combined_options refuse --seed without --permute; --pi0 has one
      // for the same reason.
      case 'S':
        s.seed = seed_option(optarg);
        s.seed_given = true;
        break;
      case 'Q':
        s.pi0 = pi0_option(optarg);
        s.pi0_given = true;
        break;
      // Help ends the process at once, so options after it are not read and no start-up check
      // runs.
      case 'h':
        print_help();
        end_process(1);
      // getopt returns '?' for an unknown or ambiguous option and for a missing value. These end
      // with status 1, while a value that the option functions refuse ends with 255.
      default:
        std::fprintf(stderr, "Error : Unknown option character %c", c);
        print_help();
        end_process(1);
    }
  }

}

namespace {

// Options that go together, or do not: like the other command-line errors found before the
// log exists, status 255.
void check_combined_options(const RunSettings& s) {
  // The first rule that is broken gives the one message shown: --permute without --cisonly is
  // reported even when --meta and --tbtonly clash as well.
  const char* why = nullptr;
  if (s.permute > 0 && s.cisonly != 1)
    why = "--permute needs --cisonly: the permutations are over each gene's cis SNPs";
  else if (s.permute == 0 && s.seed_given)
    why = "--seed is the seed of the permutations: it needs --permute";
  else if (s.permute == 0 && s.pi0_given)
    why = "--pi0 is the pi0 of the gene-level q-values: it needs --permute";
  else if (s.meta == 1 && s.tbtonly == 1)
    why = "--meta combines the mixed model's effects across tissues, which --tbtonly does not "
          "compute: give one of them";
  if (why == nullptr) return;
  std::fprintf(stderr, "ERROR: %s\n", why);
  end_process(255);
}

}  // namespace

void parse_command_line(int argc, char** argv, RunSettings& s) {
  parse_options(argc, argv, s);
  // Threads beyond what the cores can run only hold memory (two blocks each in flight).
  const int thread_bound = std::min(MAX_THREADS, 4 * usable_cores());
  // With 8 usable cores the bound is 32, or MAX_THREADS if that is smaller. The request for every
  // core, 0, passes.
  if (s.nthreads > thread_bound) {
    std::fprintf(stderr,
                 "ERROR: --nthreads takes at most %d here (4 x the %d cores this process may "
                 "use, and never more than %d), but its value is '%d'\n",
                 thread_bound, usable_cores(), MAX_THREADS, s.nthreads);
    end_process(255);
  }
  check_combined_options(s);
  // The prefix is checked apart from the other required options because the log's name is made
  // from it. Until the log is open, errors are printed directly and end with 255.
  if (s.output == nullptr) {
    print_help();
    std::printf("Output prefix must be specified\n");
    exit_255();
  }
  if (s.cisonly == 1) {
    // Also catches a --cisonly value without digits, which numeric_option turned into 0.
    if (s.cis_region <= 0) {
      std::printf("Error: incorrect cis region %d\n", s.cis_region);
      std::printf("Error: please makeu sure you used --cisonly option\n");
      exit_255();
    }
    std::printf("Corvane will perform only cis-eQTL analysis with cis region = %d\n", s.cis_region);
  }
  if (s.permute > 0)
    std::printf("Corvane will permute the samples of each tissue %d times (seed %lld) for the "
                "gene-level pass\n",
                s.permute, s.seed);

  // The start index goes into the prefix along with the output name, so all options must have been
  // read by now. Failures above this line leave no log file behind.
  s.prefix = run_prefix(s.output, s.start_snp_index);
  open_log_file(run_file(s.prefix, LOG_SUFFIX).c_str());

  // Required options, in the order they are checked.
  const std::pair<const char*, const char*> required[] = {
      {s.expr, "Phenotype file must be specified\n"},
      {s.geno, "Genotype file must be specified\n"},
      {s.matrix, "kinship file must be specified\n"},
      {s.corvane_bin_path, "path for Corvane bin directory must be specified\n"},
  };
  // The first missing option ends the run. Its text is passed as an argument of "%s" and not as
  // the format itself.
  for (const auto& [value, message] : required) {
    if (value == nullptr) {
      print_help();
      plexa_error("%s", message);
    }
  }
}
