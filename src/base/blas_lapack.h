// Reference BLAS/LAPACK interface: every argument by address, 32-bit integers.
#pragma once

#include <cblas.h>

extern "C" {
// Matrices are column-major, and each ld argument is the distance between the starts of
// neighbouring columns, so a block inside a larger matrix can be passed without a copy.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy);
// Overwrites a, so a caller that still needs the matrix must keep a copy. Calling with lwork and
// liwork at -1 just returns the needed workspace sizes in work[0] and iwork[0].
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
// Replaces a by its LU factors; dgetri_ needs those factors and the same ipiv. A positive info
// means an exactly zero pivot, so there is no inverse to compute.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
             const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
             double* c, const int* ldc);
// A positive info means the matrix is not positive definite and the factor is incomplete, so check
// it before dpotrs_, which must get the same uplo.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
// Leaves R in the upper triangle and Q as reflectors below it and in tau; dorgqr_ and dormqr_ need
// both unchanged.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda, const double* tau,
             double* work, const int* lwork, int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info);
}

// Program-wide constants passed by address.
inline constexpr double ONE = 1.0;
// As beta it makes the output array write-only, so that array may be uninitialised.
inline constexpr double ZERO = 0.0;
inline constexpr double MINUS_ONE = -1.0;
inline constexpr int INT_ONE = 1;
