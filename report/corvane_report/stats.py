"""What the report keeps of each tissue's p-values and effects, merged block by block, and the
exact median (lambda_gc) behind it."""

import math
import statistics

import numpy as np

from .genes import GeneTops
from .common import (CHI2_MEDIAN, HITS, KEY_BINS, KEY_SHIFT, P_HIST_BINS, TAIL_EXACT,
                     WINDOW_MAX, Z_EDGES, fail)


# ---------------------------------------------------------------------------------------
# Exact median of the p-values: a window near the median kept in the first pass, else a
# second pass over the bins that hold the two middle values.


def p_keys(p):
    # + 0.0 turns -0 into 0; p in [0, 1] keeps the key below KEY_BINS
    return ((p + 0.0).view(np.int64) >> KEY_SHIFT)


class TissueStats:
    """What the report keeps of one tissue's p-values (and effects), merged block by block."""

    def __init__(self):
        self.n = 0
        self.keys = np.zeros(KEY_BINS, np.int64)
        self.hist = np.zeros(P_HIST_BINS, np.int64)
        self.below = [0 for _ in HITS]
        self.genes = set()
        self.tail = np.empty(0)
        self.lo = -math.inf
        self.hi = math.inf
        self.n_lo = 0
        self.window = []
        self.window_size = 0
        self.window_lost = False
        self.median = None  # (lower, upper) middle p-values
        self.z_hist = np.zeros(len(Z_EDGES) - 1, np.int64)
        self.z_out = [0, 0]  # below -8, above 8
        self.z_n = 0

    def merge(self, b):
        self.n += b["n"]
        np.add.at(self.keys, b["keys"], b["key_counts"])
        self.hist += b["hist"]
        self.below = [x + y for x, y in zip(self.below, b["below"])]
        self.genes.update(b["genes"])
        if len(b["tail"]):
            self.tail = np.sort(np.concatenate([self.tail, b["tail"]]))[:TAIL_EXACT]
        if not self.window_lost:
            self.n_lo += b["n_lo"]
            self.window.append(b["window"])
            self.window_size += len(b["window"])
            if self.window_size > WINDOW_MAX:
                self.window_lost, self.window = True, []
        if "z_hist" in b:
            self.z_hist += b["z_hist"]
            self.z_out = [x + y for x, y in zip(self.z_out, b["z_out"])]
            self.z_n += b["z_n"]

    def set_window(self, p):
        """The window is fixed from the first block: 45% to 55% of its values."""
        p = p[~np.isnan(p)]
        if len(p) >= 1000:
            self.lo, self.hi = (float(x) for x in np.quantile(p, [0.45, 0.55]))

    def middle_ranks(self):
        return (self.n - 1) // 2, self.n // 2

    def median_from_window(self):
        if self.n == 0:
            self.median = (math.nan, math.nan)
            return True
        r1, r2 = self.middle_ranks()
        if self.window_lost or not (self.n_lo <= r1 and r2 < self.n_lo + self.window_size):
            return False
        w = np.concatenate(self.window)
        w.partition([r1 - self.n_lo, r2 - self.n_lo])
        self.median = (float(w[r1 - self.n_lo]), float(w[r2 - self.n_lo]))
        self.window = []
        return True

    def quantile_bins(self, ranks):
        cum = np.cumsum(self.keys)
        return np.searchsorted(cum, np.asarray(ranks), side="right"), cum

    def median_from_bins(self, bins, cum, in_bin, path):
        """The exact median from a second reading: bins and cum as quantile_bins gives them
        for the middle ranks, in_bin(b) the values met in bin b with their counts."""
        mid = []
        for r, b in zip(self.middle_ranks(), bins.tolist()):
            seen = int(cum[b - 1]) if b > 0 else 0
            d = in_bin(b)
            for x in sorted(d):
                seen += d[x]
                if seen > r:
                    mid.append(x)
                    break
            else:
                fail(f"{path}: changed between two readings")
        self.median = (mid[0], mid[1])

    def lambda_gc(self):
        lo, hi = self.median
        if math.isnan(lo):
            return math.nan
        return (chi2_of_p(lo) + chi2_of_p(hi)) / 2 / CHI2_MEDIAN


def chi2_of_p(p):
    if p <= 0:
        return math.inf
    if p >= 1:
        return 0.0
    return statistics.NormalDist().inv_cdf(p / 2) ** 2


class Summary:
    def __init__(self, run, top, top_pairs):
        self.run = run
        self.T = run.T
        self.lines = 0
        self.tissues = [TissueStats() for _ in range(run.T)]
        self.top_n = top
        self.top_pairs = top_pairs  # the top table lists pairs, not genes
        self.top = []  # with top_pairs: (min p, line, label, p row, z row)
        self.genes = GeneTops(run.T, top)
        self.corr_sum = np.zeros(run.T * run.T)
        self.corr_n = np.zeros(run.T * run.T, np.int64)
        self.sig_hist = np.zeros(P_HIST_BINS, np.int64)
        self.sig_other = [0, 0]  # nan, outside [0, 1]
        self.second_pass = False
        self.table = None
