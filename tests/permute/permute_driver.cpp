// Runs the gene-level pass's functions on data written by the reference scripts of this
// folder and writes what they compute, for the scripts to check against numpy and scipy.
//
//   permute_driver kernel IN OUT    the permutations, the bests in both precisions and the
//                                   statistics of every gene, q-values over its genes
//   permute_driver stats IN OUT     the statistics of given bests
//   permute_driver qvalues IN OUT   q-values of given p-values
//
// Inputs are whitespace-separated numbers (formats below, at each reader); outputs are one
// record per line, numbers with 17 significant digits, "nan" for not-a-number.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blas_lapack.h"
#include "permute/permute.h"
#include "stats.h"

namespace {

struct Out {
  FILE* f;
  void num(double v) {
    if (std::isnan(v))
      std::fputs(" nan", f);
    else
      std::fprintf(f, " %.17g", v);
  }
  void line(const char* tag, const double* v, int count) {
    std::fputs(tag, f);
    for (int i = 0; i < count; ++i) num(v[i]);
    std::fputc('\n', f);
  }
  void line(const char* tag, const GenePermutationResult& r) {
    const double v[5] = {r.effective_df, r.shape1, r.shape2, r.p_empirical, r.p_beta};
    line(tag, v, 5);
  }
};

template <typename T>
std::vector<T> take(std::ifstream& in, std::size_t count) {
  std::vector<T> v(count);
  for (auto& x : v) in >> x;
  return v;
}

// Orthonormal basis of [1, covariates] (n x q) by Householder QR, as the run forms it.
std::vector<double> basis_of(int n, int C, const std::vector<double>& cov) {
  const int q = C + 1;
  std::vector<double> Q(static_cast<std::size_t>(n) * q, 1.0);
  std::copy(cov.begin(), cov.end(), Q.begin() + n);
  std::vector<double> tau(q), work(64 * static_cast<std::size_t>(q));
  int lwork = static_cast<int>(work.size()), info = 0;
  dgeqrf_(&n, &q, Q.data(), &n, tau.data(), work.data(), &lwork, &info);
  dorgqr_(&n, &q, &q, Q.data(), &n, tau.data(), work.data(), &lwork, &info);
  return Q;
}

// Input: n C N seed tissue S G B; C lines of n covariate values; S lines of n SNP values;
// G lines of n expression values; G lines of S flags (the cis SNPs of each gene).
// The SNPs go through blocks of B slots in order; the products of a gene are formed per
// block over the slots it uses, duplicates left out. The lead |r| is the double kernel's unpermuted best.
int kernel(std::ifstream& in, Out& out) {
  int n, C, N, tissue, S, G, B;
  std::uint64_t seed;
  in >> n >> C >> N >> seed >> tissue >> S >> G >> B;
  if (!in) return 1;
  const int q = C + 1, columns = N + 1;
  const std::vector<double> cov = take<double>(in, static_cast<std::size_t>(C) * n);
  const std::vector<double> snps = take<double>(in, static_cast<std::size_t>(S) * n);
  const std::vector<double> genes = take<double>(in, static_cast<std::size_t>(G) * n);
  const std::vector<int> cis = take<int>(in, static_cast<std::size_t>(G) * S);
  if (!in) return 1;
  const std::vector<double> Q = basis_of(n, C, cov);

  std::vector<std::int32_t> perms(static_cast<std::size_t>(N) * n);
  tissue_permutations(seed, tissue, n, N, perms.data());
  for (int j = 0; j < N; ++j) {
    std::vector<double> p(perms.begin() + static_cast<std::size_t>(j) * n,
                          perms.begin() + static_cast<std::size_t>(j + 1) * n);
    out.line("perm", p.data(), n);
  }

  // Residualised SNPs, as the fast engine makes them.
  std::vector<double> R(snps), rxx(S), coef(q);
  std::vector<char> unidentified(S);
  for (int s = 0; s < S; ++s) {
    double* r = R.data() + static_cast<std::size_t>(s) * n;
    dgemv_("T", &n, &q, &ONE, Q.data(), &n, r, &INT_ONE, &ZERO, coef.data(), &INT_ONE);
    dgemv_("N", &n, &q, &MINUS_ONE, Q.data(), &n, coef.data(), &INT_ONE, &ONE, r, &INT_ONE);
    double xx = 0, ss = 0;
    for (int i = 0; i < n; ++i) {
      xx += snps[static_cast<std::size_t>(s) * n + i] * snps[static_cast<std::size_t>(s) * n + i];
      ss += r[i] * r[i];
    }
    rxx[s] = ss;
    unidentified[s] = values_constant(snps.data() + static_cast<std::size_t>(s) * n, n) ||
                      !(ss >= 1e-10 * xx);
  }

  std::vector<double> centred(static_cast<std::size_t>(G) * n),
      inv(static_cast<std::size_t>(G) * columns), scratch(permute_gene_scratch_size(n, q, N));
  std::vector<char> variable(G);
  for (int g = 0; g < G; ++g)
    variable[g] = permute_prepare_gene(n, q, Q.data(), genes.data() + static_cast<std::size_t>(g) * n,
                                       N, perms.data(), centred.data() + static_cast<std::size_t>(g) * n,
                                       inv.data() + static_cast<std::size_t>(g) * columns,
                                       scratch.data());
  std::vector<std::vector<double>> best_d(G, std::vector<double>(columns, 0.0));
  std::vector<std::vector<float>> best_f(G, std::vector<float>(columns, 0.0f));
  std::vector<double> units_d(static_cast<std::size_t>(n) * B), matrix_d(permute_gene_matrix_size<double>(n, N)),
      scratch_d(permute_block_scratch_size(n, B, columns));
  std::vector<float> units_f(units_d.size()), matrix_f(permute_gene_matrix_size<float>(n, N)), scratch_f(scratch_d.size());
  std::vector<char> use(B);
  std::vector<int> used(G, 0), rep_d(B), rep_f(B);
  for (int s0 = 0; s0 < S; s0 += B) {
    const int b = std::min(B, S - s0);
    std::fill(units_d.begin(), units_d.end(), 0.0);
    std::fill(units_f.begin(), units_f.end(), 0.0f);
    permute_unit_snps(n, b, R.data() + static_cast<std::size_t>(s0) * n, n, rxx.data() + s0,
                      unidentified.data() + s0, 1, units_d.data());
    permute_unit_snps(n, b, R.data() + static_cast<std::size_t>(s0) * n, n, rxx.data() + s0,
                      unidentified.data() + s0, 1, units_f.data());
    permute_block_duplicates(n, B, units_d.data(), rep_d.data());
    permute_block_duplicates(n, B, units_f.data(), rep_f.data());
    for (int g = 0; g < G; ++g) {
      bool any = false;
      for (int i = 0; i < B; ++i) {
        use[i] = i < b && cis[static_cast<std::size_t>(g) * S + s0 + i] != 0;
        any = any || use[i];
      }
      if (!any || !variable[g]) continue;
      used[g] = 1;
      const double* c = centred.data() + static_cast<std::size_t>(g) * n;
      const double* iv = inv.data() + static_cast<std::size_t>(g) * columns;
      permute_gene_matrix(n, c, N, perms.data(), iv, matrix_d.data());
      permute_gene_matrix(n, c, N, perms.data(), iv, matrix_f.data());
      permute_block_bests(n, B, units_d.data(), rep_d.data(), use.data(), columns,
                          matrix_d.data(), best_d[g].data(), scratch_d.data());
      permute_block_bests(n, B, units_f.data(), rep_f.data(), use.data(), columns,
                          matrix_f.data(), best_f[g].data(), scratch_f.data());
    }
  }
  const double df = n - C - 2;
  std::vector<double> p_beta(G), sscratch(2 * static_cast<std::size_t>(N));
  for (int g = 0; g < G; ++g) {
    const double nan = std::nan("");
    const double lead = used[g] ? best_d[g][0] : nan;
    const std::vector<double> fd(best_f[g].begin(), best_f[g].end());
    out.line("bests_double", best_d[g].data(), columns);
    out.line("bests_float", fd.data(), columns);
    out.line("lead", &lead, 1);
    GenePermutationResult rd, rf;
    permute_gene_statistics(N, best_d[g].data() + 1, used[g] ? best_d[g][0] : nan, lead, df, &rd,
                            sscratch.data());
    permute_gene_statistics(N, best_f[g].data() + 1, used[g] ? fd[0] : nan, lead, df, &rf,
                            sscratch.data());
    out.line("stats_double", rd);
    out.line("stats_float", rf);
    p_beta[g] = rd.p_beta;
  }
  std::vector<double> qv(G), values(2 * static_cast<std::size_t>(G));
  std::vector<int> order(G);
  double pi0 = 0;
  qvalues(G, p_beta.data(), std::nan(""), qv.data(), &pi0, order.data(), values.data());
  out.line("pi0", &pi0, 1);
  out.line("q", qv.data(), G);
  return 0;
}

// Input, any number of cases: N df observed lead, then N bests.
int stats(std::ifstream& in, Out& out) {
  int N;
  double df, observed, lead;
  while (in >> N >> df >> observed >> lead) {
    const std::vector<double> bests = take<double>(in, N);
    if (!in) return 1;
    GenePermutationResult r;
    std::vector<double> scratch(2 * static_cast<std::size_t>(N) + 1);
    permute_gene_statistics(N, bests.data(), observed, lead, df, &r, scratch.data());
    out.line("stats", r);
    // The objective at the nominal df and at the effective one, and the p-values there.
    const double at[2] = {permute_df_objective(N, bests.data(), df, scratch.data()),
                          std::isnan(r.effective_df)
                              ? std::nan("")
                              : permute_df_objective(N, bests.data(), r.effective_df, scratch.data())};
    out.line("objective", at, 2);
  }
  return 0;
}

// Input, any number of cases: m pi0 (nan: estimate), then m p-values (nan allowed).
int qvalue_cases(std::ifstream& in, Out& out) {
  int m;
  std::string pi0_text;
  while (in >> m >> pi0_text) {
    std::vector<double> p(m);
    for (auto& v : p) {
      std::string t;
      in >> t;
      v = t == "nan" ? std::nan("") : std::stod(t);
    }
    if (!in) return 1;
    const double pi0 = pi0_text == "nan" ? std::nan("") : std::stod(pi0_text);
    std::vector<double> q(m), values(2 * static_cast<std::size_t>(m) + 1);
    std::vector<int> order(m + 1);
    double used = 0;
    qvalues(m, p.data(), pi0, q.data(), &used, order.data(), values.data());
    out.line("pi0", &used, 1);
    out.line("q", q.data(), m);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s kernel|stats|qvalues IN OUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2]);
  FILE* f = std::fopen(argv[3], "w");
  if (!in || !f) {
    std::fprintf(stderr, "permute_driver: cannot open %s or %s\n", argv[2], argv[3]);
    return 2;
  }
  Out out{f};
  int status = 2;
  if (std::strcmp(argv[1], "kernel") == 0) status = kernel(in, out);
  if (std::strcmp(argv[1], "stats") == 0) status = stats(in, out);
  if (std::strcmp(argv[1], "qvalues") == 0) status = qvalue_cases(in, out);
  if (std::fclose(f) != 0) status = 2;
  if (status == 1) std::fprintf(stderr, "permute_driver: malformed input %s\n", argv[2]);
  return status;
}
