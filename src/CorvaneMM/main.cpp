#include "corvane_main.h"
#include "messages.h"

int main(int argc, char** argv) {
  RunSettings settings;
  parse_command_line(argc, argv, settings);
  int status = run_driver(settings);
  finish_log();
  return status;
}
