#include <unistd.h>

#include <cstdio>

#include "blas_lapack.h"
#include "corvane_main.h"
#include "messages.h"

// The pthread build of OpenBLAS starts its thread pool when it is loaded; with one thread
// per call the pool has nothing to do but spin at first, so it is stopped. Weak, as other
// BLAS builds have no such pool.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));
// blas_buffers.cpp: OpenBLAS's work buffers kept per thread.
void keep_blas_buffers_per_thread();

int main(int argc, char** argv) {
  install_fatal_handlers();
  keep_blas_buffers_per_thread();
  // Each worker thread makes its own BLAS calls; BLAS threads of their own on matrices of a
  // few hundred rows would cost more in synchronisation than they save.
  openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  // stderr carries a log line per SNP: unbuffered, that is a system call each, so it is
  // buffered when it is not a terminal (every end of the process flushes it).
  if (!isatty(STDERR_FILENO)) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  RunSettings settings;
  parse_command_line(argc, argv, settings);
  int status = run_driver(settings);
  finish_log();
  return status;
}
