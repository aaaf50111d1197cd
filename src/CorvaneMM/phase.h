/*
 * Prints wall-clock time marks to stdout if CORVANE_PHASES is set.
 */
#pragma once
#include <cstdio>
#include <cstdlib>
#include <time.h>
inline void phase(const char* what) {
  /* Looked up once, at the first call; an empty value counts. */
  static const bool on = std::getenv("CORVANE_PHASES") != nullptr;
  if (!on) return;
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  std::fprintf(stdout, "PHASE %.6f %s\n", t.tv_sec + 1e-9 * t.tv_nsec, what);
}
