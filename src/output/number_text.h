// The %.*g text of a number with up to 12 significant digits, byte for byte as printf and
// std::to_chars print it, without their general algorithm where a multiplication by a
// power of ten already decides the digits (nearly every number a run writes): the result
// files' append_number and corvane-meta's table lines both print through it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace number_text {

// 10^0 .. 10^22, every one exact in double precision, and their reciprocals (rounded).
constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kInvPow10[23] = {1e-0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                  1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                  1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// 10^m for m = -22 .. 22 at [22 + m]: kPow10[m], or kInvPow10[-m] for m < 0.
constexpr double kScale10[45] = {1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14,
                                 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,
                                 1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,
                                 1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
                                 1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The 8 decimal digits of n < 10^8 as bytes 0..9, the first digit in the lowest byte (so
// in memory order once stored), without a division: two halves of 4 digits in 32-bit
// lanes, split into pairs by a multiplication by 10486 / 2^20 (x / 100 for x < 43699), the
// pairs into digits by 103 / 2^10 (x / 10 for x < 179).
inline std::uint64_t digits8(std::uint32_t n) {
  const std::uint64_t merged = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
  const std::uint64_t top = ((merged * 10486ull) >> 20) & ((0x7full << 32) | 0x7full);
  const std::uint64_t hundreds = ((merged - 100ull * top) << 16) + top;
  std::uint64_t tens = (hundreds * 103ull) >> 10;
  tens &= (0xfull << 48) | (0xfull << 32) | (0xfull << 16) | 0xfull;
  return tens + ((hundreds - 10ull * tens) << 8);
}

inline void store8(char* o, std::uint64_t v) { std::memcpy(o, &v, sizeof v); }

// n = y rounded to an integer in [10^(p-1), 10^p) (hi = 10^p; a carry to hi takes one
// more power of ten into e10); false when y is too near a half for its rounding to decide.
template <typename Integer>
inline bool round_to_digits(double y, double hi, Integer& n, int& e10) {
  n = static_cast<Integer>(y);
  const double frac = y - static_cast<double>(n);
  if (std::fabs(frac - 0.5) <= 8e-16 * hi) return false;
  // Up or down without a branch: which one is a coin toss, mispredicted half the time.
  n += static_cast<Integer>(frac > 0.5);
  if (static_cast<double>(n) == hi) {
    n /= 10;
    ++e10;
  }
  return true;
}

// floor(log10(x)) or one less, for a normal x > 0: with x = f 2^e2, f in [0.5, 1),
// floor((e2 - 1) log10(2)).
inline int decimal_exponent(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7ff) - 1022;
  return ((e2 - 1) * 78913) >> 18;
}

// format_short for p <= 8 digits, the digits made and placed 8 bytes at a time: it writes
// up to 16 bytes past the text's end (the callers leave room). The same numbers fall back
// (returns 0) as there, and the text is the same.
__attribute__((always_inline)) inline int format_short8(char* buffer, int p, double x) {
  if (x == 0.0) {
    buffer[0] = '0';
    return 1;
  }
  if (!(x >= 1e-300) || !(x <= 1e300)) return 0;
  int e10 = decimal_exponent(x);
  const double lo = kPow10[p - 1], hi = kPow10[p];
  const int m = p - 1 - e10;
  if (m > 22 || m < -21) return 0;
  // Both candidates at once: 10^m and 10^(m - 1), the latter when log10(x) is e10 + 1,
  // chosen without a branch (values of a column often lie on both sides of a power of ten).
  const double ya = x * kScale10[22 + m];
  const double yb = x * kScale10[21 + m];
  const bool up = ya >= hi;
  std::uint64_t bits_a, bits_b;
  std::memcpy(&bits_a, &ya, sizeof bits_a);
  std::memcpy(&bits_b, &yb, sizeof bits_b);
  const std::uint64_t chosen = bits_a ^ ((bits_a ^ bits_b) & (std::uint64_t{0} - up));
  double y;
  std::memcpy(&y, &chosen, sizeof y);
  e10 += up ? 1 : 0;
  if (!(y >= lo) || !(y < hi)) return 0;
  // y < 10^8: the signed conversions, single instructions, are exact.
  std::int64_t n;
  if (!round_to_digits(y, hi, n, e10)) return 0;
  const std::uint64_t packed = digits8(static_cast<std::uint32_t>(n));
  const int d = p - (__builtin_clzll(packed) >> 3);  // significant digits without trailing zeros
  const std::uint64_t ascii = (packed >> (8 * (8 - p))) + 0x3030303030303030ull;
  const int X = e10;
  char* o = buffer;
  if (X < -4 || X >= p) {
    o[0] = static_cast<char>(ascii);
    if (d > 1) {
      o[1] = '.';
      store8(o + 2, ascii >> 8);
      o += d + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    *o++ = X < 0 ? '-' : '+';
    const int ax = X < 0 ? -X : X;
    if (ax >= 100) *o++ = static_cast<char>('0' + ax / 100);
    *o++ = static_cast<char>('0' + (ax / 10) % 10);
    *o++ = static_cast<char>('0' + ax % 10);
    return static_cast<int>(o - buffer);
  }
  if (X >= 0) {
    store8(o, ascii);
    if (d <= X + 1) return X + 1;
    o[X + 1] = '.';
    store8(o + X + 2, ascii >> (8 * (X + 1)));  // X + 1 < d <= 8
    return d + 1;
  }
  store8(o, 0x3030303030302e30ull);  // "0.000000"
  store8(o + 1 - X, ascii);
  return 1 - X + d;
}

// The %.*g text of |x| with p digits, when a multiplication by a power of ten decides the
// digits: y = |x| 10^m (10^m exact, or for m < 0 its rounded value, so two roundings) is
// within 2.3e-16 y of the exact value, so its rounding to an integer is the exact one
// unless y lies within 8e-16 10^p of a half. Returns the length written to buffer, or 0
// (the caller formats it the general way).
inline int format_short(char* buffer, int p, double x) {
  if (x == 0.0) {
    buffer[0] = '0';
    return 1;
  }
  if (!(x >= 1e-300) || !(x <= 1e300)) return 0;
  int e10 = decimal_exponent(x);
  double y = 0.0;
  const double lo = kPow10[p - 1], hi = kPow10[p];
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int m = p - 1 - e10;
    if (m > 22 || m < -22) return 0;
    y = x * (m >= 0 ? kPow10[m] : kInvPow10[-m]);
    if (y < lo) {
      --e10;
    } else if (y >= hi) {
      ++e10;
    } else {
      break;
    }
  }
  if (y < lo || y >= hi) return 0;
  std::uint64_t n;
  if (!round_to_digits(y, hi, n, e10)) return 0;
  char digits[16];
  int i = p;
  if (p <= 9) {
    std::uint32_t n32 = static_cast<std::uint32_t>(n);
    while (i >= 2) {
      const std::uint32_t two = n32 % 100;
      n32 /= 100;
      digits[--i] = kDigitPairs[2 * two + 1];
      digits[--i] = kDigitPairs[2 * two];
    }
    if (i == 1) digits[0] = static_cast<char>('0' + n32);
  } else {
    while (i >= 2) {
      const unsigned two = static_cast<unsigned>(n % 100);
      n /= 100;
      digits[--i] = kDigitPairs[2 * two + 1];
      digits[--i] = kDigitPairs[2 * two];
    }
    if (i == 1) digits[0] = static_cast<char>('0' + n);
  }
  int d = p;  // significant digits once trailing zeros are removed
  while (d > 1 && digits[d - 1] == '0') --d;
  const int X = e10;
  char* o = buffer;
  if (X < -4 || X >= p) {
    *o++ = digits[0];
    if (d > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(d - 1));
      o += d - 1;
    }
    *o++ = 'e';
    *o++ = X < 0 ? '-' : '+';
    const int ax = X < 0 ? -X : X;
    if (ax >= 100) *o++ = static_cast<char>('0' + ax / 100);
    *o++ = static_cast<char>('0' + (ax / 10) % 10);
    *o++ = static_cast<char>('0' + ax % 10);
  } else if (X >= 0) {
    std::memcpy(o, digits, static_cast<size_t>(X + 1));
    o += X + 1;
    if (d > X + 1) {
      *o++ = '.';
      std::memcpy(o, digits + X + 1, static_cast<size_t>(d - X - 1));
      o += d - X - 1;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -X - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(d));
    o += d;
  }
  return static_cast<int>(o - buffer);
}


// The text of x with p <= 12 digits at buffer (a sign first), the way append_number
// writes it; 0 when x is not finite or a multiplication cannot decide its digits (the
// caller formats it the general way). Writes up to 16 bytes past the text's end.
inline int format(char* buffer, int p, double x) {
  buffer[0] = '-';
  const int sign = std::signbit(x) ? 1 : 0;
  const int n = p <= 8 ? format_short8(buffer + sign, p, std::fabs(x))
                       : format_short(buffer + sign, p, std::fabs(x));
  return n > 0 ? n + sign : 0;
}

}  // namespace number_text
