// Values that every part of the numerics means the same way.
#pragma once

#include <limits>

// An undefined result: printed as "nan" in the result files, NA in the tables.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The largest finite double, the start of a search for a smallest value.
constexpr double LARGEST_DOUBLE = std::numeric_limits<double>::max();
// A SNP's design whose decomposition failed: the SNP is skipped.
constexpr int DECOMPOSITION_FAILED = -100000;
// K counts as positive semi-definite when no eigenvalue is below -SEMIDEFINITE_BOUND; the
// literal engine warns below it, the fast engine keeps its own path only above it.
constexpr double SEMIDEFINITE_BOUND = 1e-6;
