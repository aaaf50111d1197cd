// The result files of a run and the meta-analysis launch script.
#pragma once

#include "file_handle.h"
#include "format.h"
#include "result_table.h"
#include "run_settings.h"
#include "tissue_layout.h"

// The result files of the table (result_table.h) that the run writes during the SNP loop,
// open.
struct ResultFiles {
  FileHandle handle[RESULT_FILE_COUNT];
  bool open[RESULT_FILE_COUNT] = {};
};

// Removes what an earlier run left under the prefix that this run will not write (or will
// write only at its end), then opens the files of the table this run writes during the SNP
// loop; a table's header line (for the run's T tissues) is its first text.
Status open_result_files(ResultFiles& files, const RunSettings& settings, int T);
// One result file <prefix>.<suffix>, compressed as the run compresses it; whatever writes
// the same text through it writes the same bytes.
Status open_result_file(const char* prefix, const char* suffix, FileHandle& handle);
// Closes it; a failed write or close, or a file removed meanwhile, is the failure.
Status close_result_file(FileHandle& handle);
// Closes the open files in table order, up to the first that fails.
Status close_result_files(ResultFiles& files);
// A write that already failed (a full disk), so that the run ends now rather than at the end.
Status check_result_files(const ResultFiles& files);

// The result files a run's pairs have lines in.
ResultLines result_lines(const RunSettings& settings);

// Writes <prefix>.ombrant.sh and makes it executable for its owner.
Status write_launch_script(const RunSettings& settings, const TissueLayout& layout);
// Single-quotes an argument for the shell unless it consists only of safe characters.
std::string shell_quote(const std::string& word);
