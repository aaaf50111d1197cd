"""What every part of the report shares: its name, the error it raises and its constants."""

import os
import statistics
import sys

# The report does no linear algebra: BLAS threads would only spin.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
try:
    import numpy as np
except ImportError:  # pragma: no cover - depends on the machine
    sys.exit("corvane-report: error: needs numpy and matplotlib "
             "(Debian: apt-get install python3-numpy python3-matplotlib)")

PROG = "corvane-report"
CHI2_MEDIAN = statistics.NormalDist().inv_cdf(0.75) ** 2  # median of chi-square, 1 df
KEY_SHIFT = 44            # p-value bins: float64 bit pattern >> 44 (8 mantissa bits)
KEY_BINS = 1 << 18        # every key of a double in [0, 1] is below this
TAIL_EXACT = 10000        # smallest p-values per tissue kept exactly for the QQ plot
WINDOW_MAX = 4_000_000    # values per tissue kept near the median in the first pass
P_HIST_BINS = 50
Z_EDGES = np.linspace(-8.0, 8.0, 161)
HITS = (1e-5, 5e-8)
FIG_DPI = 100


class ReportError(Exception):
    pass


def fail(msg):
    raise ReportError(msg)
