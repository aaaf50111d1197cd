#include "load.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "chromosome.h"
#include "cores.h"
#include "engine.h"
#include "messages.h"
#include "readers.h"
#include "tokens.h"

namespace {

// Gene g's position (-1 for NA); one outside the int range ends the run.
int gene_position(const char* path, int g, const std::string& field) {
  int position = -1;
  if (field != "NA" && !leading_int_in_range(field.c_str(), position))
    plexa_error("The expression file %s, line %d: the position '%s' is outside the int range "
                "(%d to %d)",
                path, g + 1, field.c_str(), INT_MIN, INT_MAX);
  return position;
}

// Gene g's chromosome (-1 for NA); any other field read_chromosome refuses ends the run.
int gene_chromosome(const char* path, int g, const std::string& field) {
  int code = -1;
  if (field != "NA" && !read_chromosome(field, code))
    plexa_error("The expression file %s, line %d: the chromosome '%s' is %s", path, g + 1,
                field.c_str(), CHROMOSOME_NAMES_READ);
  return code;
}

// A covariate constant within a tissue (or a combination of its other covariates) is
// confounded with the tissue's intercept: no SNP of the run could be fitted in that tissue.
void check_covariates_identifiable(const double* templ, const TissueLayout& layout, int C) {
  const int T = layout.T, N = layout.N, q = C + 1;
  if (C == 0) return;
  std::vector<double> gram(static_cast<size_t>(q) * q);
  int offset = 0;
  for (int k = 0; k < T; ++k) {
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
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
    offset += layout.n[k];
  }
}

// The run's threads parse its input files too (the lines are independent; what is read
// does not depend on how many).
int load_threads(const RunSettings& s) { return s.nthreads == 0 ? usable_cores() : s.nthreads; }

// Ends the run at a failure of the loading.
void check(const Status& status) {
  if (!status.ok()) end_with(status);
}

// The loader's addition to the diagonal of K, which keeps K + delta I away from singular.
constexpr double K_RIDGE = 1e-10;

// K, symmetrised, with K_RIDGE added to its diagonal; its diagonal before the addition in
// `diagonal` (by which the engine finds the samples of one individual).
std::vector<double> load_sharing_matrix(const RunSettings& s, int N, std::vector<double>& diagonal) {
  std::vector<double> K;
  FileHandle h;
  check(open_input_file(s.matrix, h));
  long long missing = 0;
  check(read_matrix_with_col_headers(h, 0, FIELD_DELIMITERS, &missing, &K, nullptr, 1,
                                     load_threads(s)));
  if (h.n_rows != N || h.n_value_cols != N)
    plexa_error("ERROR : Number of rows %d or columns %d is different from %d\n", h.n_rows,
                h.n_value_cols, N);
  if (missing > 0)
    plexa_error("Missing values are not allowed in the kinship matrix, but %lld were found",
                missing);
  close_file(h);
  // A NaN passes the symmetry test and would poison every decomposition.
  if (const size_t c = first_non_finite(K.data(), K.size(), load_threads(s)); c < K.size())
    plexa_error("The kinship matrix must hold finite numbers, but line %d, column %d is %g",
                static_cast<int>(c % N) + 1, static_cast<int>(c / N) + 1, K[c]);
  check(ensure_symmetry_and_relax_diag(K.data(), N, 1e-6, 0.0, load_threads(s)));
  diagonal.resize(N);
  for (int i = 0; i < N; ++i) {
    double& d = K[i + static_cast<size_t>(i) * N];
    diagonal[i] = d;
    d += K_RIDGE;
  }
  return K;
}

// Gene g's N values from g * N on; its identifier, chromosome and position.
void load_expression(const RunSettings& s, LoadedRun& run) {
  std::vector<std::string> headers;
  FileHandle h;
  check(open_input_file(s.expr, h));
  long long missing = 0;
  check(read_matrix_with_col_headers(h, 3, FIELD_DELIMITERS, &missing, &run.inputs.expression,
                                     &headers, 0, load_threads(s)));
  if (missing > 0) plexa_error("Missing phenotype not allowed in this version ");
  std::fprintf(stderr, "nmiss = %d , mphenoflag = %d\n", static_cast<int>(missing), 0);
  const int G = h.n_rows;
  std::printf("# of genes = %d\n", G);
  if (h.n_value_cols != run.layout.N)
    plexa_error("The number of columns in phenotype (%d) does not match with n (%d)",
                h.n_value_cols, run.layout.N);
  close_file(h);
  run.inputs.n_genes = G;
  run.gene_ids.resize(G);
  run.gene_chr.resize(G);
  run.gene_pos.resize(G);
  for (int g = 0; g < G; ++g) {
    run.gene_ids[g] = std::move(headers[3 * static_cast<size_t>(g)]);
    run.gene_chr[g] = gene_chromosome(s.expr, g, headers[3 * static_cast<size_t>(g) + 1]);
    run.gene_pos[g] = gene_position(s.expr, g, headers[3 * static_cast<size_t>(g) + 2]);
  }
}

}  // namespace

void load_run(const RunSettings& s, LoadedRun& run) {
  // A genotype file that cannot be opened is an input error for the log.
  check(open_input_file(s.geno, run.geno, OpenFailure::input_error));
  std::string line;
  check(read_tissue_line(run.geno, line, run.layout));
  const TissueLayout& layout = run.layout;
  const int T = layout.T, N = layout.N;

  std::vector<double> K_diagonal;
  std::vector<double> K = load_sharing_matrix(s, N, K_diagonal);
  load_expression(s, run);

  Status read;
  for (int i = 0; i < s.start_snp_index; ++i)
    if (!read_line(run.geno, line, read)) {
      check(read);
      plexa_error("The input file %s ended reading before %d lines\n", s.geno, s.start_snp_index);
    }

  // The design template (intercepts and covariates) is built, and checked, before the
  // result files exist, so that every input problem ends the run before any output.
  if (s.cov != nullptr && is_stream(s.cov))
    plexa_error("The covariate file %s is read twice, so it cannot be a pipe: give the file "
                "itself (plain or gzip)",
                s.cov);
  int C = 0;
  if (s.cov) check(readNumCov(s.cov, C));
  const int S = (C + 2) * T;
  const int P = C + 2;
  // Every tissue's own fit needs residual degrees of freedom.
  for (int k = 0; k < T; ++k)
    if (layout.n[k] <= P)
      plexa_error("Tissue %d has %d samples, but its fit has %d parameters (intercept, %d "
                  "covariates, SNP): every tissue needs more samples than parameters",
                  k + 1, layout.n[k], P, C);
  std::vector<double> templ(static_cast<size_t>(N) * S, 0.0);
  check(createDesignMatrixExceptSNP(templ.data(), N, S, T, layout.n.data(), FIELD_DELIMITERS,
                                    s.cov, load_threads(s)));
  check_covariates_identifiable(templ.data(), layout, C);

  RunInputs& in = run.inputs;
  in.layout = &run.layout;
  in.n_covariates = C;
  in.design = std::move(templ);
  in.mixed_model = !s.tbtonly;
  in.new_random_effects = s.new_random_effects == 1;
  in.heuristic = s.heuristic == 1;
  if (in.mixed_model) {
    in.K = std::move(K);
    in.K_diagonal = std::move(K_diagonal);
    in.K_ridge = K_RIDGE;
  }
}
