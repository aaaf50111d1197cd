#include "blas_lapack.h"
#include "corvane_main.h"
#include "messages.h"

int main(int argc, char** argv) {
  // The run is one thread; BLAS threads on matrices of a few hundred rows cost far more
  // in synchronisation than they save.
  openblas_set_num_threads(1);
  RunSettings settings;
  parse_command_line(argc, argv, settings);
  int status = run_driver(settings);
  finish_log();
  return status;
}
