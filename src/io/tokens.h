// Splitting of input lines at runs of delimiter characters, in place.
#pragma once

#include <array>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

// Field delimiters of every input line.
constexpr const char* FIELD_DELIMITERS = " \t\r\n";

using DelimiterTable = std::array<bool, 256>;

// A NUL byte always separates: no token can carry one that would cut it short for strtod.
inline DelimiterTable make_delimiter_table(const char* delimiters) {
  DelimiterTable table{};
  table[0] = true;
  for (const char* d = delimiters; *d != '\0'; ++d) table[static_cast<unsigned char>(*d)] = true;
  return table;
}

// Returns the next token at or after cursor (before end), terminated in place, and moves
// cursor past it; nullptr when the line has no more tokens. *end must be writable or NUL.
// token_end, when given, receives the position of the token's terminating NUL.
inline char* next_token(char*& cursor, char* end, const DelimiterTable& table,
                        char** token_end = nullptr) {
  while (cursor < end && table[static_cast<unsigned char>(*cursor)]) ++cursor;
  if (cursor >= end) return nullptr;
  char* start = cursor;
  while (cursor < end && !table[static_cast<unsigned char>(*cursor)]) ++cursor;
  if (token_end) *token_end = cursor;
  if (cursor < end) *cursor++ = '\0';
  return start;
}

// strtod's value of the token [token, token_end), and in *parsed_end the end of what it
// converted. from_chars is several times faster and rounds the same way; whenever it does
// not take the whole token (hexadecimal, leading '+', partly numeric, out of range) or
// reads a NaN (payload, sign), strtod itself decides.
inline double parse_double(char* token, char* token_end, char** parsed_end) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(token, token_end, value);
  if (ec == std::errc() && ptr == token_end && value == value) {
    *parsed_end = token_end;
    return value;
  }
  return strtod(token, parsed_end);
}

// atoi's reading of a leading integer into value; false when that integer lies outside the
// int range (value then holds the nearest int).
inline bool leading_int_in_range(const char* token, int& value) {
  errno = 0;
  const long parsed = strtol(token, nullptr, 10);
  const bool fits = errno != ERANGE && parsed >= INT_MIN && parsed <= INT_MAX;
  value = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
  return fits;
}

// atoi's reading of a leading integer, without its undefined behaviour on overflow.
inline int leading_int(const char* token) {
  long value = strtol(token, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
