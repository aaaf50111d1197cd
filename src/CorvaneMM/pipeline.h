#pragma once

#include "engine.h"
#include "load.h"
#include "run_settings.h"

// The engine's run model, the SNP loop and the end of the run; returns the exit status.
int run_pipeline(const RunSettings& settings, LoadedRun& run);
// Passes the messages on in order (stdout, stderr, the log, a fatal error) and ends the
// process when they carry a fatal condition.
void emit_diagnostics(const Diagnostics& diagnostics);
