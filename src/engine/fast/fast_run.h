// The fast engine: one decomposition per run (of the sharing matrix projected on the
// complement of the intercepts and covariates), per SNP only products with its T columns.
#pragma once

#include "engine.h"

std::unique_ptr<Engine> prepare_fast_run(RunInputs&& inputs, Diagnostics& diagnostics);
