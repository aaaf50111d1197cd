#include <unistd.h>

#include <cstdio>

#include "blas_lapack.h"
#include "corvane_main.h"
#include "messages.h"

int main(int argc, char** argv) {
  // Each worker thread makes its own BLAS calls; BLAS threads of their own on matrices of a
  // few hundred rows would cost more in synchronisation than they save.
  openblas_set_num_threads(1);
  // stderr carries a log line per SNP: unbuffered, that is a system call each, so it is
  // buffered when it is not a terminal (every end of the process flushes it).
  if (!isatty(STDERR_FILENO)) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  RunSettings settings;
  parse_command_line(argc, argv, settings);
  int status = run_driver(settings);
  finish_log();
  return status;
}
