// The gene-level pass: per gene and tissue the best permuted statistic over the gene's cis
// SNPs, the beta approximation of the gene-level p-value, and q-values per tissue.
//
// The test is the nominal least-squares test on permuted expression. In tissue k with n
// samples, M the projection that residualises on the tissue's intercept and covariates
// (orthonormal basis Q, n x q, q = C + 1), y a gene's values and Π_j a permutation of the
// tissue's samples, the permuted correlation of SNP s is
//     r_sj = g_rᵀ (Π_j y) / (‖g_r‖ ‖M Π_j y‖),   g_r = M g_s,
// the permuted expression residualised after permuting (g_r is orthogonal to the range of
// Q, so g_rᵀ M Π_j y = g_rᵀ Π_j y). Its p-value at d degrees of freedom is the two-sided t
// tail at t = r sqrt(d / (1 − r²)); the nominal pass has d = n − C − 2.
//
// The kernel works per tissue on three arrays:
//   - the block's SNPs as unit columns g_r / ‖g_r‖ (zero where the SNP's effect is not
//     estimable), made once per block of SNPs and shared by all of its genes;
//   - per gene its permuted matrix: column 0 the gene's centred values, column j its
//     values permuted by Π_j, each scaled by 1 / ‖M Π_j y‖ (the norms made once per gene);
//   - per gene the running best |r| of each column over the SNPs seen so far.
// The numerators of a block's SNPs against all columns of a gene are one matrix product;
// only the largest |r| per column is kept, so chunks of a split run combine by taking the
// larger of their bests. Column 0 gives the unpermuted best in the kernel's own arithmetic,
// against which the permutations are counted (ties are judged in one arithmetic).
//
// The kernel comes in single and double precision (the same code, overloaded on the element
// type); the statistics are in double precision. Single precision runs twice as fast and
// moves p_beta by at most 2e-5 relative on chr22 of Debian's qtltools-example, 8e-7 where
// p_beta >= 1e-3 (bench/permute.md). Calls take their inputs, then in/out
// arrays, then outputs, then scratch, column-major but for the gene's matrix; nothing
// allocates but where said.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the permutations ----

// The count permutations of the n samples of tissue `tissue` (0-based) under `seed` (the
// run's --seed; a negative S as 2^64 + S), permutation j (0-based) at
// perms[j * n, (j + 1) * n): (Π y)_i = y[perms[j * n + i]].
//
// The generator is fixed here, so that every run, chunk and platform sees the same
// permutations: a SplitMix64 stream (state += 0x9E3779B97F4A7C15; z = state;
// z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9; z = (z ^ z >> 27) * 0x94D049BB133111EB;
// output z ^ z >> 31) whose state starts at mix(mix(seed) + tissue + 1), mix being the
// output function applied to its argument (without the increment). Each permutation is a
// Fisher–Yates shuffle of the identity: for i = n − 1 down to 1 swap positions i and u,
// u uniform on [0, i] by Lemire's multiply-and-reject with the 64-bit outputs (m = x (i+1)
// as 128 bits; while low64(m) < 2^64 mod (i+1), draw again; u = m >> 64). The permutations
// are drawn one after the other from the tissue's stream, so the first c of count are the
// same for any count >= c.
void tissue_permutations(std::uint64_t seed, int tissue, int n, int count, std::int32_t* perms);

// ---- per block of SNPs, per tissue ----

// The block's SNPs as unit columns: units[:, b] = residuals[:, b] / sqrt(squared_norms[b s]),
// or 0 where unidentified[b s] (a constant SNP, or one its tissue's covariates explain),
// s = stride (the fast engine keeps these per SNP and tissue: stride T). residuals:
// n x count (leading dimension ld), each column already residualised (g_r = M g).
void permute_unit_snps(int n, int count, const double* residuals, int ld,
                       const double* squared_norms, const char* unidentified, int stride,
                       float* units);
void permute_unit_snps(int n, int count, const double* residuals, int ld,
                       const double* squared_norms, const char* unidentified, int stride,
                       double* units);

// ---- per gene, per tissue ----

// Doubles of scratch permute_prepare_gene needs.
std::size_t permute_gene_scratch_size(int n, int q, int count);

// The gene's values prepared for permuting: centred (the intercept is in M, so the
// numerators do not change) and, when extreme, scaled by a power of two (r does not
// change), into `centred` (n); and inv_norms[j] = 1 / ‖M Π_j y‖ for j = 0 (the identity)
// and the count permutations (count + 1 values). basis: Q, n x q orthonormal, its first
// column spanning the intercept's direction or not (any basis of the same space).
// Returns false, with every inv_norm 0, when the gene is constant in the tissue: it has no
// permuted statistic (nor a nominal one).
bool permute_prepare_gene(int n, int q, const double* basis, const double* y, int count,
                          const std::int32_t* perms, double* centred, double* inv_norms,
                          double* scratch);

// The gene's permuted matrix, n x (count + 1): column 0 is centred * inv_norms[0], column j
// is centred permuted by Π_j times inv_norms[j]; laid out as the bests product reads it, in
// permute_gene_matrix_size<Real>(n, count) values.
template <typename Real>
std::size_t permute_gene_matrix_size(int n, int count);
void permute_gene_matrix(int n, const double* centred, int count, const std::int32_t* perms,
                         const double* inv_norms, float* matrix);
void permute_gene_matrix(int n, const double* centred, int count, const std::int32_t* perms,
                         const double* inv_norms, double* matrix);

// ---- the bests ----

// Per block: representative[b] = the first slot c <= b whose unit column is bit for bit
// the same as slot b's (c = b when there is none), -1 for a zero column (no statistic).
// SNPs in perfect linkage have the same genotypes and so the same columns; a gene's
// product leaves out those whose column it already has.
void permute_block_duplicates(int n, int block, const float* units, int* representative);
void permute_block_duplicates(int n, int block, const double* units, int* representative);

// Elements of scratch permute_block_bests needs.
std::size_t permute_block_scratch_size(int n, int block, int columns);

// best[j] = max(best[j], max over the used slots b of |units[:, b]ᵀ matrix[:, j]|) for the
// columns j = 0 … columns − 1 of the gene's matrix (columns = count + 1): one matrix
// product over the used slots, leaving out a slot whose representative is -1 or another
// used slot (representative may be null: no slot is left out but for use). units: the
// block's n x block unit SNP columns (leading dimension n); use: block flags, the slots
// that are cis to the gene and present. A gene's best starts at 0 before its first block.
//
// Every numerator is one fused multiply-add chain over the samples in order, not a BLAS
// product (whose edge rows and columns come from other kernels, with other last bits): a
// SNP's numerators do not depend on the block's other SNPs, on its place in the product or
// on a permutation's column, so a duplicate and its representative, a block cut by a split
// run, and a permutation that fixes y against column 0 give the same bits. (Chunks of a
// run with the gene-level pass still start at multiples of the largest block, MAX_SNP_BLOCK
// in engine.h, as corvane-merge checks.)
void permute_block_bests(int n, int block, const float* units, const int* representative,
                         const char* use, int columns, const float* matrix, float* best,
                         float* scratch);
void permute_block_bests(int n, int block, const double* units, const int* representative,
                         const char* use, int columns, const double* matrix, double* best,
                         double* scratch);

// ---- gene-level statistics ----

// |r| of a t statistic at df degrees of freedom: sqrt(t² / (t² + df)).
double abs_correlation_from_t(double t, double df);
// The two-sided p-value of correlation r at d degrees of freedom (the t tail of
// t = r sqrt(d / (1 − r²))).
double p_from_correlation(double r, double d);

// The beta approximation needs at least this many permutations; with fewer its columns are
// not a number.
constexpr int PERMUTE_MIN_BETA = 10;

struct GenePermutationResult {
  double effective_df;  // NaN: fewer than PERMUTE_MIN_BETA permutations or no statistic
  double shape1, shape2;  // NaN: no fit
  double p_empirical;     // NaN: no statistic
  double p_beta;          // NaN: no fit
};

// The gene-level statistics of one gene in one tissue from its permuted bests.
//   bests: |r| of the count permutations (the best columns 1 … count of the kernel);
//   observed: the unpermuted best in the same arithmetic (column 0): p_empirical =
//     (1 + #{j : bests[j] >= observed}) / (count + 1);
//   lead_abs_r: |r| of the nominal lead SNP in double precision (its p is recomputed at the
//     effective degrees of freedom for p_beta);
//   df: the nominal degrees of freedom, n − C − 2.
// The effective degrees of freedom: the d in [df/10, 10 df] at which the beta distribution
// moment-matched to the bests' p-values at d (mean m, variance v with divisor count − 1,
// first shape m (m (1 − m) / v − 1)) has first shape 1; df itself when there is no such d.
// The bracket is split at df; the half whose ends differ in the sign of (first shape − 1)
// is searched by Brent's method (the lower half when both do). Then the beta shapes by
// maximum likelihood on the p-values at that d (Newton's method on the score equations
// from the moment estimates), and p_beta = I_x(shape1, shape2) at x = the lead's p at d.
// NaN for what cannot be computed: observed or lead not finite (no cis SNP, a constant
// gene), count < PERMUTE_MIN_BETA (the beta columns), p-values that are all equal or
// include 0 or 1 (the fit). scratch: 2 count doubles.
void permute_gene_statistics(int count, const double* bests, double observed, double lead_abs_r,
                             double df, GenePermutationResult* result, double* scratch);
void permute_gene_statistics(int count, const float* bests, double observed, double lead_abs_r,
                             double df, GenePermutationResult* result, double* scratch);

// Parts of the above, for tests and the report.
// The first shape of the beta distribution moment-matched to p(bests, d), minus 1.
double permute_df_objective(int count, const double* bests, double d, double* scratch);
// Maximum-likelihood beta shapes of count values in (0, 1); false (shapes NaN) when the
// likelihood has no maximum (fewer than 2 distinct values, a value outside (0, 1)).
bool beta_maximum_likelihood(int count, const double* p, double* shape1, double* shape2);

// ---- q-values ----

// Storey's q-values of the finite values of p (count of them; q is NaN where p is not
// finite). pi0 in (0, 1] fixes π₀ (1: Benjamini–Hochberg); NaN estimates it by the closed
// form of the bootstrap choice over λ = 0.05, 0.10, …, 0.95 up to the largest p (λ as R's
// seq(0.05, 0.95, 0.05) forms them): W(λ) = #{p >= λ}, π̂₀(λ) = W / (m (1 − λ)), q10 the
// 10% quantile of the π̂₀ (type 7), mse(λ) = W / (m² (1 − λ)²) (1 − W / m) +
// (π̂₀(λ) − q10)², π₀ = min(1, the smallest π̂₀ of least mse); 1 when no λ is left.
// q_(i) = π₀ min(1, min over j >= i of m p_(j) / j) over the ascending finite values,
// which is min over j >= i of min(1, π₀ m p_(j) / j) (the min at j = m is at most 1).
// *pi0_used receives π₀ (NaN when no value is finite). Scratch: order, count ints;
// values, 2 count doubles.
void qvalues(int count, const double* p, double pi0, double* q, double* pi0_used, int* order,
             double* values);
// π₀ by the closed form above, of m values in [0, 1]; sorted: m doubles of scratch.
double pi0_bootstrap(int m, const double* p, double* sorted);
