// The one table of the files a run writes under its prefix "<output>.SNP.<start index>":
// which exist, which get the pairs' lines, how many fields a line has. The run, its writer,
// the launch script, the stale-file removal and corvane-merge all read it from here.
#pragma once

#include <string>

#include "run_settings.h"

// The gzip result files, in the order a run opens them (and the writer emits a block's text).
enum ResultFileId : int { TBT = 0, BETA, CORR, SIGMAG, RESULT_FILE_COUNT };

struct ResultFileSpec {
  const char* suffix;                          // after "<prefix>."
  bool (*written)(const RunSettings&);         // the run creates the file
  bool (*has_lines)(const RunSettings&);       // the run's pairs have a line each in it
  long long (*fields)(long long T);            // the fields of one line, for T tissues
};

const ResultFileSpec& result_file_spec(int id);

// The launch script of the meta-analysis, written last by a run that succeeds.
constexpr const char* LAUNCH_SCRIPT_SUFFIX = "ombrant.sh";
constexpr const char* LOG_SUFFIX = "mm.log";

// "<output>.SNP.<start index>".
std::string run_prefix(const char* output, int start_snp_index);
// "<prefix>.<suffix>".
std::string run_file(const std::string& prefix, const char* suffix);
std::string run_file(const std::string& prefix, int result_file_id);
