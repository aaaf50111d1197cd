// corvane-prep: builds CorvaneMM's input files; see docs/corvane-prep.md.
#include <cstdio>
#include <new>

#include "prep.h"

// Maps the outcome to an exit status: usage on stdout and 0 for help, otherwise the result of run,
// or 1 with a message on stderr for a PrepError or exhausted memory.
int main(int argc, char** argv) {
  prep::Options opt;
  try {
    if (!prep::parse_options(std::vector<std::string>(argv + 1, argv + argc), opt)) {
      std::fputs(prep::usage_text(), stdout);
      return 0;
    }
    return prep::run(opt);
  } catch (const prep::PrepError& e) {
    std::fprintf(stderr, "corvane-prep: error: %s\n", e.what());
    // An empty command line fails the required-option check, so the usage follows the message.
    if (argc == 1) std::fputs(prep::usage_text(), stderr);
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "corvane-prep: error: out of memory\n");
    return 1;
  }
}
