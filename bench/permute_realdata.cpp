// The permutation pass on a real one-tissue data set in CorvaneMM's input formats (as
// corvane-prep writes them), on one thread: time of each part, and how far the
// single-precision bests move p_beta from the double-precision ones.
//
//   build/bench/permute_realdata EXPR GENO COV [PERMUTATIONS=1000] [WINDOW=1000000] [DUPLICATES=1]
//
// Blocks of 128 SNPs in file order as the run forms them; per gene its norms once, and per
// block it meets its permuted matrix (gathered again) and one product over the block's cis
// SNPs (DUPLICATES=0: duplicate columns not left out). The lead of a gene is its largest |r| in double precision. Prints one line per
// precision with the seconds of each part, then the p_beta comparison.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blas_lapack.h"
#include "permute/permute.h"
#include "stats.h"

// Runs the permutation pass over real genes and SNPs twice, in double and then in float, and
// prints the time of each part and how far the results differ. main reads the inputs, makes an
// orthonormal basis of the covariates, residualises the SNPs and draws one set of permutations
// that both runs share. Each run then goes block by block over the SNPs and gene by gene within a
// block, raising the gene's bests, and turns them into statistics at the end. The double run must
// come first, because it fills the lead values that the float run reuses.
extern "C" void openblas_set_num_threads(int);
// As the program does: the pthread OpenBLAS's pool would only spin with one thread per call.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace {

// Every block is handled at this width, the last one padded with zero columns.
constexpr int BLOCK = 128;

struct Line {
  std::string id;
  long chr = 0, pos = 0;
  std::vector<double> v;
};

// Skips the given number of header lines, then reads one record per line. Returns false only when
// the file cannot be opened; an empty file gives true and no records.
bool read_lines(const char* path, int skip, std::vector<Line>& out, bool with_position) {
  std::ifstream in(path);
  if (!in) return false;
  std::string s;
  for (int i = 0; i < skip; ++i) std::getline(in, s);
  while (std::getline(in, s)) {
    std::istringstream ls(s);
    Line l;
    // A chromosome or position that is not a number puts the stream in a failed state, so no
    // values follow and the line is dropped below.
    if (with_position) {
      ls >> l.id >> l.chr >> l.pos;
    }
    double x;
    while (ls >> x) l.v.push_back(x);
    // Lines without a value, blank ones among them, are left out, so indices count the kept lines.
    if (!l.v.empty()) out.push_back(std::move(l));
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds summed over blocks and genes. Scaling the SNPs, finding duplicates and searching the
// lead fall outside these four, so they add up to less than the total.
struct Timing {
  double norms = 0, gather = 0, products = 0, stats = 0;
};

// Does the pass in precision Real; norms, residuals and leads stay in double in both. An empty
// lead is filled here, a filled one is used as it stands. keep_bests may be null; otherwise it
// receives the table of N + 1 bests per gene.
template <typename Real>
void run(int n, int q, int N, bool duplicates, const std::vector<double>& basis,
         const std::vector<Line>& genes, const std::vector<Line>& snps,
         const std::vector<double>& R, const std::vector<double>& rxx,
         const std::vector<char>& unidentified, const std::vector<std::int32_t>& perms, long window,
         std::vector<double>& lead, std::vector<GenePermutationResult>& results, Timing& t,
         std::vector<std::vector<Real>>* keep_bests) {
  const int G = static_cast<int>(genes.size()), S = static_cast<int>(snps.size());
  const int columns = N + 1;
  std::vector<double> centred(static_cast<size_t>(G) * n), inv(static_cast<size_t>(G) * columns);
  std::vector<char> ok(G);
  std::vector<double> scratch(permute_gene_scratch_size(n, q, N));
  auto t0 = std::chrono::steady_clock::now();
  for (int g = 0; g < G; ++g)
    ok[g] = permute_prepare_gene(n, q, basis.data(), genes[g].v.data(), N, perms.data(),
                                 centred.data() + static_cast<size_t>(g) * n,
                                 inv.data() + static_cast<size_t>(g) * columns, scratch.data());
  t.norms += seconds_since(t0);
  // Starts at 0 and is raised block after block. A gene without cis SNPs keeps its zeros.
  std::vector<std::vector<Real>> best(G, std::vector<Real>(columns, Real(0)));
  std::vector<Real> units(static_cast<size_t>(n) * BLOCK), matrix(permute_gene_matrix_size<Real>(n, N));
  std::vector<Real> bscratch(permute_block_scratch_size(n, BLOCK, columns));
  std::vector<char> use(BLOCK);
  std::vector<int> rep(BLOCK);
  for (int s0 = 0; s0 < S; s0 += BLOCK) {
    const int b = std::min(BLOCK, S - s0);
    // Clears what the previous block left: with S = 300 the last block has b = 44 columns, and the
    // other 84 must be zero, not old SNPs, since the calls below take all 128.
    std::fill(units.begin(), units.end(), Real(0));
    permute_unit_snps(n, b, R.data() + static_cast<size_t>(s0) * n, n, rxx.data() + s0,
                      unidentified.data() + s0, 1, units.data());
    permute_block_duplicates(n, BLOCK, units.data(), rep.data());
    for (int g = 0; g < G; ++g) {
      if (!ok[g]) continue;
      bool any = false;
      for (int i = 0; i < BLOCK; ++i) {
        // The test i < b comes first and keeps the index inside snps in a short block, which also
        // bars the padding from use. The window is inclusive on both sides.
        use[i] = i < b && snps[s0 + i].chr == genes[g].chr &&
                 std::labs(snps[s0 + i].pos - genes[g].pos) <= window;
        any = any || use[i];
      }
      // Gathering a gene's matrix is costly, so a block with none of its cis SNPs is passed over
      // before the clocks start.
      if (!any) continue;
      auto t1 = std::chrono::steady_clock::now();
      permute_gene_matrix(n, centred.data() + static_cast<size_t>(g) * n, N, perms.data(),
                          inv.data() + static_cast<size_t>(g) * columns, matrix.data());
      auto t2 = std::chrono::steady_clock::now();
      // A null pointer in place of rep means that equal columns are all computed.
      permute_block_bests(n, BLOCK, units.data(), duplicates ? rep.data() : nullptr, use.data(),
                          columns, matrix.data(), best[g].data(), bscratch.data());
      t.gather += std::chrono::duration<double>(t2 - t1).count();
      t.products += seconds_since(t2);
    }
  }
  // The lead in double precision (the nominal pass's statistic), when asked for.
  if (lead.empty()) {
    // NaN marks a gene with no lead, either because its preparation failed or because no
    // identified SNP is cis to it.
    lead.assign(G, std::numeric_limits<double>::quiet_NaN());
    for (int g = 0; g < G; ++g) {
      if (!ok[g]) continue;
      const double* y = centred.data() + static_cast<size_t>(g) * n;
      // Entry 0 is the inverse norm of the unpermuted gene.
      const double s0 = inv[static_cast<size_t>(g) * columns];
      // Starting below 0 tells a gene with no usable SNP, which stays NaN, from one whose largest
      // |r| is 0.
      double m = -1;
      for (int s = 0; s < S; ++s) {
        if (snps[s].chr != genes[g].chr || std::labs(snps[s].pos - genes[g].pos) > window ||
            unidentified[s])
          continue;
        const double* r = R.data() + static_cast<size_t>(s) * n;
        double d = 0;
        // r has no covariate part, so whatever part of y the covariates explain drops out of the
        // product.
        for (int i = 0; i < n; ++i) d += r[i] * y[i];
        m = std::max(m, std::fabs(d) * s0 / std::sqrt(rxx[s]));
      }
      if (m >= 0) lead[g] = m;
    }
  }
  auto t3 = std::chrono::steady_clock::now();
  const double df = n - q - 1;
  results.resize(G);
  std::vector<double> sscratch(2 * static_cast<size_t>(N));
  for (int g = 0; g < G; ++g) {
    // Column 0 comes from the same arithmetic as the permuted bests it is compared with, so
    // rounding is alike on both sides. The permuted ones start at entry 1.
    const double observed = std::isnan(lead[g]) ? lead[g] : static_cast<double>(best[g][0]);
    permute_gene_statistics(N, best[g].data() + 1, observed, lead[g], df, &results[g],
                            sscratch.data());
  }
  t.stats += seconds_since(t3);
  // Moves the table out, so this has to follow the statistics that read it.
  if (keep_bests) *keep_bests = std::move(best);
}

// Takes v by value because it sorts. The rank is cut down, not interpolated: with 10 values p =
// 0.99 gives index 8, the second largest, and p = 1 the largest. Empty input gives NaN.
double quantile(std::vector<double> v, double p) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s EXPR GENO COV [PERMUTATIONS] [WINDOW] [DUPLICATES]\n", argv[0]);
    return 2;
  }
  openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  const int N = argc > 4 ? std::atoi(argv[4]) : 1000;
  const long window = argc > 5 ? std::atol(argv[5]) : 1000000;
  const bool duplicates = argc > 6 ? std::atoi(argv[6]) != 0 : true;
  std::vector<Line> genes, snps, covs;
  // The expression file is read from its first line; the genotype and covariate files each lose
  // one header line. Covariate lines carry values only.
  if (!read_lines(argv[1], 0, genes, true) || !read_lines(argv[2], 1, snps, true) ||
      !read_lines(argv[3], 1, covs, false)) {
    std::fprintf(stderr, "cannot read the inputs\n");
    return 1;
  }
  // The first gene sets the sample count, and the rows of all three files are then read as n
  // values in the same sample order. q counts the intercept as well.
  const int n = static_cast<int>(genes[0].v.size()), C = static_cast<int>(covs.size()), q = C + 1;
  // Basis of the intercept and covariates.
  std::vector<double> basis(static_cast<size_t>(n) * q, 1.0);
  // Column 0 keeps the ones it was filled with, as the intercept.
  for (int c = 0; c < C; ++c)
    std::copy(covs[c].v.begin(), covs[c].v.end(), basis.begin() + static_cast<size_t>(c + 1) * n);
  {
    std::vector<double> tau(q), work(64 * q);
    int lwork = static_cast<int>(work.size()), info = 0;
    // dgeqrf_ leaves the factorisation in packed form, and dorgqr_ expands it in place into n x q
    // orthonormal columns; this needs n of at least q.
    dgeqrf_(&n, &q, basis.data(), &n, tau.data(), work.data(), &lwork, &info);
    dorgqr_(&n, &q, &q, basis.data(), &n, tau.data(), work.data(), &lwork, &info);
  }
  // Residualised SNPs (missing calls, 9, filled with the SNP's mean).
  const int S = static_cast<int>(snps.size());
  std::vector<double> R(static_cast<size_t>(S) * n), rxx(S), coef(q);
  std::vector<char> unidentified(S);
  for (int s = 0; s < S; ++s) {
    // A reference, so the filling below changes snps itself and the later comparison of genotypes
    // sees the filled values.
    std::vector<double>& g = snps[s].v;
    double sum = 0;
    int k = 0;
    for (double x : g)
      if (x != 9) sum += x, ++k;
    // Values 0, 2, 9, 1 have mean 3 / 3 = 1, so the 9 becomes 1. A SNP with no call at all becomes
    // all 0 and is caught as constant below.
    for (double& x : g)
      if (x == 9) x = k ? sum / k : 0;
    double* r = R.data() + static_cast<size_t>(s) * n;
    std::copy(g.begin(), g.end(), r);
    // First the coefficients Qᵀg, then r = g - Q(Qᵀg); two products suffice because the basis is
    // orthonormal.
    dgemv_("T", &n, &q, &ONE, basis.data(), &n, r, &INT_ONE, &ZERO, coef.data(), &INT_ONE);
    dgemv_("N", &n, &q, &MINUS_ONE, basis.data(), &n, coef.data(), &INT_ONE, &ONE, r, &INT_ONE);
    double xx = 0, ss = 0;
    for (int i = 0; i < n; ++i) xx += g[i] * g[i], ss += r[i] * r[i];
    rxx[s] = ss;
    // A SNP counts as unidentified when the covariates explain all but a 1e-10 share of its sum of
    // squares. The negated comparison also catches NaN.
    unidentified[s] = values_constant(g.data(), n) || !(ss >= 1e-10 * xx);
  }
  std::vector<std::int32_t> perms(static_cast<size_t>(N) * n);
  tissue_permutations(1, 0, n, N, perms.data());
  long pairs = 0;
  for (const Line& g : genes)
    for (const Line& s : snps) pairs += s.chr == g.chr && std::labs(s.pos - g.pos) <= window;
  // Pairs whose SNP's genotypes the first such SNP of its block has, and that one is cis
  // to the gene too: the products leave them out.
  long repeated = 0;
  for (int s0 = 0; s0 < S; s0 += BLOCK) {
    const int b = std::min(BLOCK, S - s0);
    std::vector<int> first(b);
    for (int i = 0; i < b; ++i) {
      // Columns A, B, A, A give first = 0, 1, 0, 0. Testing first[k] == k compares only with the
      // first of each group.
      first[i] = i;
      for (int k = 0; k < i; ++k)
        if (first[k] == k && snps[s0 + k].v == snps[s0 + i].v) {
          first[i] = k;
          break;
        }
    }
    for (const Line& g : genes)
      for (int i = 0; i < b; ++i) {
        const Line &x = snps[s0 + i], &y = snps[s0 + first[i]];
        // The copy is left out only if the SNP it repeats is in the gene's window too; otherwise
        // its product is still needed.
        repeated += first[i] != i && !unidentified[s0 + i] && x.chr == g.chr &&
                    std::labs(x.pos - g.pos) <= window && std::labs(y.pos - g.pos) <= window;
      }
  }
  std::printf("# %zu genes, %d SNPs, %ld cis pairs (%ld with a duplicate column left out: %.1f%%), "
              "n %d, %d covariates, %d permutations, duplicates %s\n",
              genes.size(), S, pairs, duplicates ? repeated : 0L,
              duplicates ? 100.0 * repeated / pairs : 0.0, n, C, N, duplicates ? "left out" : "kept");

  std::vector<double> lead;
  std::vector<GenePermutationResult> rf, rd;
  Timing tf, td;
  std::vector<std::vector<float>> bf;
  std::vector<std::vector<double>> bd;
  auto t0 = std::chrono::steady_clock::now();
  run<double>(n, q, N, duplicates, basis, genes, snps, R, rxx, unidentified, perms, window, lead, rd, td, &bd);
  const double total_d = seconds_since(t0) ;
  t0 = std::chrono::steady_clock::now();
  run<float>(n, q, N, duplicates, basis, genes, snps, R, rxx, unidentified, perms, window, lead, rf, tf, &bf);
  const double total_f = seconds_since(t0);
  // The rate is based on all cis pairs, those left out as duplicates included, so it measures
  // pairs served and not arithmetic done.
  for (const auto& [name, t, total] : {std::tuple{"double", td, total_d}, std::tuple{"float", tf, total_f}})
    std::printf("%-6s total %.2f s: norms %.2f, gather %.2f, products %.2f, statistics %.2f; "
                "%.1f GFlop/s of pair products\n",
                name, total, t.norms, t.gather, t.products, t.stats,
                2.0 * n * (N + 1.0) * pairs / t.products / 1e9);
  // How far single precision moves the bests and p_beta.
  double worst_best = 0;
  std::vector<double> rel, rel_resolved;
  int resolved = 0, finite = 0;
  for (size_t g = 0; g < genes.size(); ++g) {
    // Entry 0, the observed best, is compared as well. Zero bests, as of genes without cis SNPs,
    // are passed over to avoid dividing by zero.
    for (int j = 0; j <= N; ++j)
      if (bd[g][j] > 0)
        worst_best = std::max(worst_best, std::fabs(bf[g][j] - bd[g][j]) / bd[g][j]);
    // Genes without a lead or a fitted p_beta in either precision do not enter the comparison.
    if (!std::isfinite(rd[g].p_beta) || !std::isfinite(rf[g].p_beta)) continue;
    ++finite;
    const double r = std::fabs(rf[g].p_beta - rd[g].p_beta) / rd[g].p_beta;
    rel.push_back(r);
    // Larger p-values are also summarised apart, since a relative shift in a tiny p_beta can be
    // large though the bests hardly move.
    if (rd[g].p_beta >= 1e-3) {
      rel_resolved.push_back(r);
      ++resolved;
    }
  }
  std::printf("single against double: bests within %.2e relative; p_beta of %d genes: "
              "median %.2e, 99%% %.2e, max %.2e relative (p_beta >= 1e-3: %d genes, max %.2e)\n",
              worst_best, finite, quantile(rel, 0.5), quantile(rel, 0.99), quantile(rel, 1.0),
              resolved, quantile(rel_resolved, 1.0));
  std::vector<double> d_ratio;
  // The ratio is to the nominal n - q - 1, for example 358 - 54 - 1 = 303, the same df that run
  // passes to the statistics.
  for (size_t g = 0; g < genes.size(); ++g)
    if (std::isfinite(rd[g].effective_df)) d_ratio.push_back(rd[g].effective_df / (n - q - 1));
  std::printf("effective df / df: median %.3f, 5%% %.3f, 95%% %.3f\n", quantile(d_ratio, 0.5),
              quantile(d_ratio, 0.05), quantile(d_ratio, 0.95));
  return 0;
}
