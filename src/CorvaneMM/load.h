// Loading a run: the inputs read, checked and turned into plain arrays, in the order the
// messages of the start-up come out.
#pragma once

#include <string>
#include <vector>

#include "engine.h"
#include "file_handle.h"
#include "run_settings.h"
#include "tissue_layout.h"

struct LoadedRun {
  TissueLayout layout;
  FileHandle geno;                    // positioned at the start index
  std::vector<std::string> gene_ids;  // G
  std::vector<int> gene_chr, gene_pos;  // -1 for NA
  RunInputs inputs;                   // for the engine; inputs.layout points at layout
};

// Reads the tissue line, the sharing matrix, the expression file and the covariates, skips
// to the start index and runs the start-up checks. Every failure ends the process.
void load_run(const RunSettings& settings, LoadedRun& run);
