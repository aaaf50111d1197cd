// The run driver: loads the inputs, walks the SNP lines and, for each SNP, the genes.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "corvane_main.h"
#include "messages.h"
#include "pair_analysis.h"
#include "readers.h"
#include "results.h"
#include "stats.h"
#include "tissue_layout.h"

namespace {

// Below this count a tissue draws a warning only. What refuses a tissue is the comparison of
// samples with parameters in run_driver.
constexpr int FEW_SAMPLES = 20;

// atoi's reading (leading blanks, a sign, digits; 0 without digits), clamped to the int range
// instead of wrapping.
int leading_int(const char* text) {
  // strtoll stops at the limits of its own type on overflow, so the clamp holds for numbers of any
  // length: 3000000000 gives INT_MAX.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Tissue line of the genotype file: T, then n_1 ... n_T.
TissueLayout read_tissue_line(FileHandle& geno, std::string& line) {
  if (!read_line(geno, line)) plexa_error("Genotype file is empty");
  std::vector<char*> tokens;
  split_tokens(line, FIELD_DELIMITERS, tokens);
  if (tokens.empty())
    plexa_error("The first line of the genotype file must give the number of tissues and the "
                "number of samples in each tissue, but it is blank");

  TissueLayout layout;
  // The line "3 100 120 90" gives T = 3, n = {100, 120, 90} and N = 310. A first field without
  // digits reads as 0 and is refused.
  layout.T = leading_int(tokens[0]);
  if (layout.T < 1)
    plexa_error("The number of tissues in tissue information file must be at least 1, but is %d",
                layout.T);
  std::printf("The number of tissues = %d\n", layout.T);

  // Summed in 64 bits and checked after each addition, so the cast to the int layout.N keeps the
  // value.
  long long total = 0;
  int k = 0;
  for (size_t t = 1; t < tokens.size(); ++t) {
    // One count too many is caught here, before it is stored; too few show only after the loop.
    if (k == layout.T)
      plexa_error("The number of tissues in tissue information file is greater than %d", layout.T);
    int count = leading_int(tokens[t]);
    if (count < 1)
      plexa_error("The number of samples in tissue %d must be at least 1, but is %d", k + 1,
                  count);
    total += count;
    if (total > INT_MAX)
      plexa_error("The total number of samples in tissue information file exceeds %d", INT_MAX);
    layout.n.push_back(count);
    ++k;
  }
  if (k != layout.T)
    plexa_error("The number of tissues in tissue information file is not %d", layout.T);
  layout.N = static_cast<int>(total);

  bool few = false;
  for (k = 0; k < layout.T; ++k) {
    std::printf("The number of samples in tissue %d = %d\n", k + 1, layout.n[k]);
    if (layout.n[k] < FEW_SAMPLES) few = true;
  }
  std::printf("The total number of samples in all tissues = %d\n", layout.N);
  if (few) {
    std::printf("WARNING : One of tissues have < %d samples. This is too few samples and may cause "
                "false positives in results.\n",
                FEW_SAMPLES);
    std::printf("Consider to remove this tissue or proceed with caution\n");
  }
  return layout;
}

// The -1 for NA marks a missing chromosome or position; the cis test of the SNP loop leaves such
// genes out.
int header_int(const std::string& text) { return text == "NA" ? -1 : leading_int(text.c_str()); }

// CPU seconds since the mark, which moves to now.
double cpu_seconds_since(std::clock_t& mark) {
  std::clock_t now = std::clock();
  long elapsed = static_cast<long>(now - mark);
  mark = now;
  // POSIX fixes CLOCKS_PER_SEC at 1000000. The clock counts the CPU time of the whole process, so
  // with several threads it can run faster than wall time.
  return static_cast<double>(elapsed) / 1000000;
}

// A covariate constant within a tissue (or a combination of its other covariates) is
// confounded with the tissue's intercept: no SNP of the run could be fitted in that tissue.
void check_covariates_identifiable(const double* templ, const TissueLayout& layout, int C) {
  const int T = layout.T, N = layout.N, q = C + 1;
  // An intercept alone has nothing to be confounded with.
  if (C == 0) return;
  std::vector<double> gram(static_cast<size_t>(q) * q);
  int offset = 0;
  for (int k = 0; k < T; ++k) {
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        // Column a * T + k holds regressor a of tissue k, with a = 0 the intercept: for T = 3,
        // covariate 1 of the third tissue is column 5. Only that tissue's rows are read, so the q
        // x q matrix holds the cross products of its own fit.
        const double* ca = templ + static_cast<size_t>(a * T + k) * N + offset;
        const double* cb = templ + static_cast<size_t>(b * T + k) * N + offset;
        double sum = 0.0;
        for (int i = 0; i < layout.n[k]; ++i) sum += ca[i] * cb[i];
        gram[a + static_cast<size_t>(b) * q] = sum;
      }
    if (gram_is_rank_deficient(q, gram.data()))
      plexa_error("The covariates of tissue %d are constant or linearly dependent within the "
                  "tissue (together with its intercept), so no SNP effect can be estimated "
                  "there: remove or combine them",
                  k + 1);
    // The rows of a tissue are consecutive, in the order of the tissue line.
    offset += layout.n[k];
  }
}

}  // namespace

int run_driver(const RunSettings& s) {
  // Tissue line.
  if (FILE* probe = std::fopen(s.geno, "r"))
    std::fclose(probe);
  else
    plexa_error("Cannot open file %s for %s", s.geno, "reading");
  // This handle stays open for the whole run: the tissue line, the skipped lines and the SNP lines
  // are read from it in turn, so these steps cannot change places.
  FileHandle geno = open_input_file(s.geno);
  std::string line;
  TissueLayout layout = read_tissue_line(geno, line);
  const int T = layout.T, N = layout.N;

  // Sharing matrix, column-major N x N.
  std::vector<double> K;
  {
    FileHandle h = open_input_file(s.matrix);
    long long missing = 0;
    read_matrix_with_col_headers(h, 0, FIELD_DELIMITERS, &missing, &K, nullptr, 1);
    if (h.n_rows != N || h.n_value_cols != N)
      plexa_error("ERROR : Number of rows %d or columns %d is different from %d\n", h.n_rows,
                  h.n_value_cols, N);
    if (missing > 0)
      plexa_error("Missing values are not allowed in the kinship matrix, but %lld were found",
                  missing);
    close_file(h);
  }
  // A NaN passes the symmetry test and would poison every decomposition.
  for (size_t c = 0; c < K.size(); ++c)
    if (!std::isfinite(K[c]))
      plexa_error("The kinship matrix must hold finite numbers, but line %d, column %d is %g",
                  static_cast<int>(c % N) + 1, static_cast<int>(c / N) + 1, K[c]);
  ensure_symmetry_and_relax_diag(K.data(), N, 1e-6, 1e-10);

  // Expression file: gene g's N values from g * N on, three header columns per gene.
  std::vector<double> expr;
  std::vector<std::string> gene_headers;
  int G = 0;
  {
    FileHandle h = open_input_file(s.expr);
    long long missing = 0;
    read_matrix_with_col_headers(h, 3, FIELD_DELIMITERS, &missing, &expr, &gene_headers, 0);
    if (missing > 0) plexa_error("Missing phenotype not allowed in this version ");
    std::fprintf(stderr, "nmiss = %d , mphenoflag = %d\n", static_cast<int>(missing), 0);
    G = h.n_rows;
    std::printf("# of genes = %d\n", G);
    if (h.n_value_cols != N)
      plexa_error("The number of columns in phenotype (%d) does not match with n (%d)",
                  h.n_value_cols, N);
    close_file(h);
  }
  std::vector<int> gene_chr(G), gene_pos(G);
  for (int g = 0; g < G; ++g) {
    // Three headers per gene, so gene 2 has its name at 6, its chromosome at 7 and its position at
    // 8.
    gene_chr[g] = header_int(gene_headers[3 * static_cast<size_t>(g) + 1]);
    gene_pos[g] = header_int(gene_headers[3 * static_cast<size_t>(g) + 2]);
  }

  // Skip to the start index.
  for (int i = 0; i < s.start_snp_index; ++i)
    if (!read_line(geno, line))
      plexa_error("The input file %s ended reading before %d lines\n", s.geno, s.start_snp_index);

  // The design template (intercepts and covariates) is built, and checked, before the
  // result files exist, so that every input problem ends the run before any output.
  const int C = s.cov ? readNumCov(s.cov) : 0;
  // Each tissue has its own intercept, covariates and SNP column: C = 2 and T = 3 give P = 4
  // parameters per tissue and S = 12 columns.
  const int S = (C + 2) * T;
  const int P = C + 2;
  // Every tissue's own fit needs residual degrees of freedom.
  for (int k = 0; k < T; ++k)
    if (layout.n[k] <= P)
      plexa_error("Tissue %d has %d samples, but its fit has %d parameters (intercept, %d "
                  "covariates, SNP): every tissue needs more samples than parameters",
                  k + 1, layout.n[k], P, C);
  std::vector<double> templ(static_cast<size_t>(N) * S, 0.0);
  createDesignMatrixExceptSNP(templ.data(), N, S, T, layout.n.data(), FIELD_DELIMITERS, s.cov);
  check_covariates_identifiable(templ.data(), layout, C);

  // Decomposition of K, once per run.
  std::vector<double> xi, W;
  // With --tbtonly the mixed model is not fitted, so xi and W stay empty and the pointers taken
  // from them below must not be read.
  if (!s.tbtonly) {
    xi.resize(N);
    W.resize(static_cast<size_t>(N) * N);
    int code = eigen_L_wo_Z(N, K.data(), xi.data(), W.data());
    if (code != 0) plexa_error("Eigen decomposition of the kinship matrix failed (code %d)", code);
    // K + delta I must be positive for every variance ratio the search may pick.
    if (xi[0] < -1e-6)
      std::fprintf(stderr,
                   "WARNING : the kinship matrix is not positive semi-definite (smallest "
                   "eigenvalue %g); pairs whose variance ratio falls below %g get not-a-number "
                   "effects\n",
                   xi[0], -xi[0]);
  }

  ResultFiles files;
  open_result_files(files, s);

  std::clock_t mark = std::clock();

  // The working copy that each SNP's column goes into; templ itself stays unchanged through the
  // loop.
  std::vector<double> X(templ.size());
  std::vector<double> lambda, U;
  if (!s.tbtonly) {
    // N - S is above 0 because each tissue was required to have more than P samples, which makes N
    // greater than T * P = S.
    lambda.resize(N - S);
    U.resize(static_cast<size_t>(N) * (N - S));
  }
  // Holds plain pointers into the vectors above, so none of them may be resized from here on; each
  // SNP refills X, lambda and U in place.
  PairInputs in;
  in.layout = &layout;
  in.settings = &s;
  in.S = S;
  in.X = X.data();
  in.xi = xi.data();
  in.W = W.data();
  in.lambda = lambda.data();
  in.U = U.data();
  SeparateOLSDesign separate;
  CombinedOLSDesign combined;
  in.separate = &separate;
  in.combined = &combined;
  PairScratch scratch;
  std::string snp_id;

  // The skip loop has used up the lines before start_snp_index, so i is the line's 0-based SNP
  // index. An end index beyond the file does no harm, as the loop stops at the last line.
  for (int i = s.start_snp_index; i < s.end_snp_index; ++i) {
    if (!read_line(geno, line)) break;
    // Starting again from the template keeps the genotypes of the SNP before out of this design.
    copyDesignMatrix(X.data(), templ.data(), N, S);
    int chr = -1, pos = -1;
    int no_calls = createX0(line, N, T, layout.n.data(), S, X.data(), snp_id, FIELD_DELIMITERS,
                            &chr, &pos, s.dosage);
    plexa_log("Processing SNP = %s, chr = %d, pos = %d", snp_id.c_str(), chr, pos);
    if (no_calls) {
      plexa_log("No observed genotype call in SNP (%s), skipping this SNP", snp_id.c_str());
      continue;
    }
    // In 64 bits, as the sum can pass the int range. Position 500000 with a region of 1000000
    // gives 0 to 1500000.
    long long lower = static_cast<long long>(pos) - s.cis_region;
    if (lower < 0) lower = 0;
    long long upper = static_cast<long long>(pos) + s.cis_region;

    if (!s.tbtonly &&
        eigen_R_wo_Z(N, S, K.data(), X.data(), lambda.data(), U.data()) == -100000) {
      plexa_log("Error while doing eigen decomposition of SNP (%s), skipping this SNP",
                snp_id.c_str());
      continue;
    }

    // Depends on the design and not on the expression values, so it is done once per SNP and
    // shared by all its genes.
    prepareSeparateOLS(N, S, T, layout.n.data(), X.data(), separate);
    if (!s.tbtonly && s.heuristic) prepareCombinedOLS(N, S, T, X.data(), combined);

    for (int g = 0; g < G; ++g) {
      // Counts genes walked, not genes tested, since it comes before the cis filter.
      if (g % 2000 == 0) std::printf("gene %d done\n", g);
      if (s.cisonly == 1 && !(gene_chr[g] >= 0 && gene_chr[g] == chr && gene_pos[g] >= 0 &&
                              gene_pos[g] >= lower && gene_pos[g] <= upper))
        continue;
      runPairAnalysis(in, files, scratch, snp_id.c_str(),
                      gene_headers[3 * static_cast<size_t>(g)].c_str(),
                      expr.data() + static_cast<size_t>(g) * N);
    }

    check_result_files(files);
    if (s.tbtonly) {
      // The mark moves only when a time is printed, so here the figure covers the SNPs since the
      // last print, up to 100 or more if some were skipped. In the other branch it covers one SNP
      // plus any skipped just before it.
      if (i % 100 == 0)
        std::printf("Finished %d SNP: elapsed CPU time is  %.6lf\n", i, cpu_seconds_since(mark));
    } else {
      std::printf("elapsed CPU time is  %.6lf\n", cpu_seconds_since(mark));
    }
  }

  close_file(geno);
  close_result_files(files);
  // A launch script is written only for a run whose every output reached its file.
  finish_log();
  if (!s.tbtonly) write_launch_script(s, layout);
  return 0;
}
