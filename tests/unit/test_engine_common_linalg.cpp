// Eigendecomposition, inversion and the rank test of Gram matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "literal.h"
#include "test_engine_fixtures.h"

namespace {

using Matrix = std::vector<double>;

// Checks the matrix routines by the algebra their results must satisfy rather than by stored
// factors, since an eigenvector's sign is arbitrary. Matrices are column-major, element (i, j) at
// i + j * n, and the two helpers multiply returned factors back together for comparison with the
// input. Both eigendecomposition functions must meet one contract, so several tests loop over the
// pair. Tests that compare message text empty the message store with take_messages before the call
// under test.
Matrix multiply(int n, const Matrix& A, const Matrix& B) {
  Matrix C(n * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i) C[i + j * n] += A[i + k * n] * B[k + j * n];
  return C;
}

// Checks V diag(w) V' = A (symmetric, from its lower triangle) and V'V = I.
void expect_decomposes(int n, const Matrix& A, const Matrix& V, const std::vector<double>& w,
                       double tol) {
  for (int i = 1; i < n; ++i) EXPECT_LE(w[i - 1], w[i]) << "eigenvalues not ascending";
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      // a is element (i, j) of V diag(w) V' and g that of V'V. Flipping the sign of a column of V
      // changes neither, so any valid set of eigenvectors passes.
      double a = 0.0, g = 0.0;
      for (int k = 0; k < n; ++k) {
        a += V[i + k * n] * w[k] * V[j + k * n];
        g += V[k + i * n] * V[k + j * n];
      }
      EXPECT_NEAR(a, A[i + j * n], tol) << "(" << i << "," << j << ")";
      EXPECT_NEAR(g, i == j ? 1.0 : 0.0, tol);
    }
}

const Matrix kSymmetric4 = {4, 1, -2, 0.5,  1, 3, 0, 1,  -2, 0, 5, 2,  0.5, 1, 2, 6};

TEST(EigenDecomposition, DecomposesAndKeepsInput) {
  for (auto method : {eigen_decomposition, eigen_decomposition_dsyevr}) {
    Matrix A = kSymmetric4, V(16), w(4);
    ASSERT_EQ(method(4, A.data(), V.data(), w.data()), 0);
    // The input must survive the call: a routine that factors in place has to work on a copy.
    EXPECT_EQ(A, kSymmetric4);
    expect_decomposes(4, kSymmetric4, V, w, 1e-12);
  }
}

TEST(EigenDecomposition, ReadsOnlyLowerTriangle) {
  Matrix A = kSymmetric4;
  // In column-major storage i < j is the upper triangle. Element (0, 1), for example, becomes 1e6
  // * 1 - 1 = 999999 in place of 1, so a single read of it would wreck the eigenvalues.
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < j; ++i) A[i + j * 4] = 1e6 * (i + 1) - j;  // garbage above
  for (auto method : {eigen_decomposition, eigen_decomposition_dsyevr}) {
    Matrix V(16), w(4), Vref(16), wref(4);
    ASSERT_EQ(method(4, A.data(), V.data(), w.data()), 0);
    ASSERT_EQ(method(4, kSymmetric4.data(), Vref.data(), wref.data()), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], wref[i], 1e-12);
    expect_decomposes(4, kSymmetric4, V, w, 1e-12);
  }
}

TEST(EigenDecomposition, SameArrayIsRefusedUntouched) {
  for (auto method : {eigen_decomposition, eigen_decomposition_dsyevr}) {
    // The -7 fill is a marker: the refusal must come before anything is written to either the
    // matrix or the eigenvalues.
    Matrix A = kSymmetric4, w(4, -7.0);
    take_messages();
    EXPECT_EQ(method(4, A.data(), A.data(), w.data()), 1);
    EXPECT_EQ(take_messages().out, "Error in eigen_decomposition: input equals output \n");
    EXPECT_EQ(A, kSymmetric4);
    EXPECT_EQ(w, Matrix(4, -7.0));
  }
}

TEST(EigenDecomposition, OneByOne) {
  double a = -3.25, v = 0.0, w = 0.0;
  ASSERT_EQ(eigen_decomposition(1, &a, &v, &w), 0);
  EXPECT_EQ(w, -3.25);
  // Both 1 and -1 are unit eigenvectors, so only the magnitude is fixed.
  EXPECT_EQ(std::fabs(v), 1.0);
}

TEST(EigenDecomposition, RepeatedEigenvaluesStayOrthonormal) {
  // identity plus a rank-one term: eigenvalue 1 three times, then 1 + |u|^2
  const int n = 4;
  // |u|^2 = 1 + 4 + 0 + 1 = 6, so the last eigenvalue is 7. The diagonal 2, 5, 1, 2 sums to 10 = 1
  // + 1 + 1 + 7.
  const double u[n] = {1, 2, 0, -1};
  Matrix A(n * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) A[i + j * n] = (i == j) + u[i] * u[j];
  Matrix V(n * n), w(n);
  ASSERT_EQ(eigen_decomposition(n, A.data(), V.data(), w.data()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], 1.0, 1e-13);
  EXPECT_NEAR(w[3], 7.0, 1e-13);
  // The eigenvectors for the repeated 1 can be any orthonormal basis of that subspace, so they are
  // judged through the products alone.
  expect_decomposes(n, A, V, w, 1e-12);
}

TEST(CheckInput, DistinguishesArrays) {
  double a[2] = {0, 0};
  take_messages();
  // Both elements hold 0, so passing here shows that addresses are compared, not contents.
  // Overlapping arrays with different starts are accepted.
  EXPECT_EQ(check_input(a, a + 1, "caller"), 0);
  EXPECT_EQ(take_messages().out, "");
  EXPECT_EQ(check_input(a, a, "caller"), 1);
  EXPECT_EQ(take_messages().out, "Error in caller: input equals output \n");
}

TEST(VectorCopy, CopiesCountValues) {
  // The 9 lies just past the count of 3 and must stay, which catches a copy that runs one too far.
  double src[4] = {1, 2, 3, 4}, dst[4] = {0, 0, 0, 9};
  vector_copy(3, src, dst);
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[2], 3);
  EXPECT_EQ(dst[3], 9);
}

TEST(MatrixInvert, SeparateAndInPlace) {
  const Matrix A = {4, -2, 1,  3, 6, -4,  2, 1, 8};  // not symmetric
  Matrix in = A, out(9);
  ASSERT_EQ(matrix_invert(3, in.data(), out.data()), 0);
  EXPECT_EQ(in, A);
  Matrix I = multiply(3, A, out);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(I[i + j * 3], i == j ? 1.0 : 0.0, 1e-14);
  // Unlike the eigendecomposition, inversion accepts the same array for input and output.
  Matrix same = A;
  ASSERT_EQ(matrix_invert(3, same.data(), same.data()), 0);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(same[i], out[i]);
}

TEST(MatrixInvert, OneByOneIsReciprocal) {
  double a = 4.0, b = 0.0;
  ASSERT_EQ(matrix_invert(1, &a, &b), 0);
  EXPECT_EQ(b, 0.25);
}

TEST(MatrixInvert, ZeroPivotReturnsItsIndexAndLeavesFactors) {
  // rows (1 2) and (2 4): after the row swap U = [[2, 4], [0, 0]], L21 = 1/2
  const Matrix A = {1, 2, 2, 4};
  Matrix out(4);
  // Eliminating with 1/2 leaves 2 - 0.5 * 4 = 0 as the second pivot, and the return value is its
  // 1-based index, keeping 0 for success. The output then holds LU factors instead of an inverse,
  // so a caller must test the status before using it.
  EXPECT_EQ(matrix_invert(2, A.data(), out.data()), 2);
  EXPECT_EQ(out[0], 2.0);
  EXPECT_EQ(out[1], 0.5);
  EXPECT_EQ(out[2], 4.0);
  EXPECT_EQ(out[3], 0.0);
  double zero = 0.0, r = 5.0;
  EXPECT_EQ(matrix_invert(1, &zero, &r), 1);
}

TEST(GramIsRankDeficient, Cases) {
  struct Case {
    const char* what;
    int n;
    Matrix A;
    int deficient;
  };
  const double e = 1e-7;  // columns (1, 1) and (1, 1 + e): 1 - R^2 is about e^2 / 4
  // The cases bracket the bound on 1 - R^2: 1 - 0.999^2, about 0.002, counts as full rank, while
  // e^2 / 4 = 2.5e-15 does not. The 1e12 and 1e-12 diagonal still gives 0.75, so scale alone must
  // not matter. A NaN compares false with everything, so the test has to be phrased to make it
  // deficient.
  const Case cases[] = {
      {"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
      {"widely scaled columns, correlation 0.5", 2, {1e12, 0.5, 0.5, 1e-12}, 0},
      {"moderately correlated", 2, {1, 0.999, 0.999, 1}, 0},
      {"exactly collinear", 2, {2, 4, 4, 8}, 1},
      {"nearly collinear", 2, {2, 2 + e, 2 + e, 1 + (1 + e) * (1 + e)}, 1},
      {"zero diagonal (constant-zero column)", 2, {1, 0, 0, 0}, 1},
      {"not positive semi-definite", 2, {1, 2, 2, 1}, 1},
      {"NaN entry", 2, {1, NAN, NAN, 1}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gram_is_rank_deficient(c.n, c.A.data()), c.deficient) << c.what;
}

TEST(GramIsRankDeficient, LeavesInputAlone) {
  Matrix A = {4, 2, 2, 3}, copy = A;
  EXPECT_EQ(gram_is_rank_deficient(2, A.data()), 0);
  EXPECT_EQ(A, copy);
}

}  // namespace
