// Start-up and the run driver.
#pragma once

#include "run_settings.h"

void print_help();
// The option loop alone: fills the settings; a bad option or --help ends the process.
void parse_options(int argc, char** argv, RunSettings& settings);
// Fills the settings, runs the start-up checks and opens the log; ends the process on a
// bad command line.
void parse_command_line(int argc, char** argv, RunSettings& settings);
// Loads the inputs, walks the SNPs and genes and writes the results. Returns the exit status.
int run_driver(const RunSettings& settings);
