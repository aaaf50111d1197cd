"""One block of lines: everything the report needs from it, computed in a worker process.
A job is a plain tuple and its result a plain dict, so that both cross a pipe cheaply."""

import math

import numpy as np

from .common import HITS, P_HIST_BINS, TAIL_EXACT, Z_EDGES, fail
from .genes import block_gene_top
from .reading import line_label, newlines, parse_block, split_label
from .stats import p_keys
from .table import table_block


def block_job(job):
    (run, start, windows, top_n, top_pairs, want_table, tbt, beta, corr, sigmag) = job
    T = run.T
    nl = newlines(tbt)
    n = len(nl)
    P = parse_block(tbt, n, run.tbt, start, T + 1, True, "label and T p-values")
    bad = ~np.isnan(P) & ((P < 0) | (P > 1))
    if bad.any():
        r, k = np.argwhere(bad)[0]
        fail(f"{run.tbt}: line {start + r}: p-value {P[r, k]!r} of tissue "
             f"{k + 1} is outside [0, 1]")
    out = {"n": n}
    B = Z = None
    if beta is not None:
        bnl = newlines(beta)
        B = parse_block(beta, n, run.beta, start, 2 * T + 1, True,
                        "label and T effect, standard error pairs")
        for r in (0, n - 1):
            lt, lb = line_label(tbt, nl, r), line_label(beta, bnl, r)
            if lt != lb:
                fail(f"{run.beta}: line {start + r}: label '{lb}' differs from "
                     f"'{lt}' on that line of {run.tbt}")
        with np.errstate(divide="ignore", invalid="ignore"):
            Z = B[:, 0::2] / B[:, 1::2]
    if corr is not None:
        C = parse_block(corr, n, run.corr, start, T * T, False,
                        f"the {T} x {T} correlation matrix")
        fin = np.isfinite(C)
        out["corr_sum"] = np.where(fin, C, 0.0).sum(axis=0)
        out["corr_n"] = fin.sum(axis=0)
    if sigmag is not None:
        G = parse_block(sigmag, n, run.sigmag, start, 1, False, "one value")[:, 0]
        nan = np.isnan(G)
        inside = ~nan & (G >= 0) & (G <= 1)
        out["sig_other"] = [int(nan.sum()), int((~nan & ~inside).sum())]
        out["sig_hist"] = np.bincount(np.minimum((G[inside] * P_HIST_BINS).astype(np.int64),
                                                 P_HIST_BINS - 1), minlength=P_HIST_BINS)
    hit_rows = np.flatnonzero((P < HITS[0]).any(axis=1))
    genes = [set() for _ in range(T)]
    for r in hit_rows:
        gene = split_label(line_label(tbt, nl, r), run.tbt, start + r)[1]
        for k in np.flatnonzero(P[r] < HITS[0]):
            genes[k].add(gene)
    tissues = []
    for k in range(T):
        p = P[:, k]
        p = p[~np.isnan(p)]
        keys, counts = np.unique(p_keys(p), return_counts=True)
        lo, hi = windows[k] if windows else (-math.inf, math.inf)
        t = {"n": len(p), "keys": keys, "key_counts": counts,
             "hist": np.bincount(np.minimum((p * P_HIST_BINS).astype(np.int64),
                                            P_HIST_BINS - 1), minlength=P_HIST_BINS),
             "below": [int(np.count_nonzero(p < h)) for h in HITS],
             "genes": genes[k],
             "tail": np.sort(p if len(p) <= TAIL_EXACT
                             else np.partition(p, TAIL_EXACT - 1)[:TAIL_EXACT]),
             "n_lo": int(np.count_nonzero(p < lo)),
             "window": p[(p >= lo) & (p <= hi)]}
        if Z is not None:
            z = Z[:, k]
            z = z[~np.isnan(z)]
            t["z_n"] = len(z)
            t["z_out"] = [int(np.count_nonzero(z < Z_EDGES[0])),
                          int(np.count_nonzero(z > Z_EDGES[-1]))]
            t["z_hist"] = np.histogram(z, Z_EDGES)[0]
        tissues.append(t)
    out["tissues"] = tissues
    out.update(block_gene_top(P, Z, tbt, nl, run.tbt, start, top_n))
    if top_pairs:
        out["top"] = block_top(P, Z, tbt, nl, start, top_n)
    if windows is None:
        out["first_p"] = P  # the caller sets the windows from the first block
    if want_table:
        out["table"] = table_block(run, tbt, P, beta, B, Z, start)
    return out


def block_top(P, Z, data, nl, start, top_n):
    """The block's top_n pairs by smallest p-value, ties in line order."""
    rowmin = np.fmin.reduce(P, axis=1)
    rows = np.flatnonzero(~np.isnan(rowmin))
    if len(rows) > top_n:
        vals = rowmin[rows]
        kth = np.partition(vals, top_n - 1)[top_n - 1]
        keep = rows[vals < kth]
        ties = rows[vals == kth][:top_n - len(keep)]
        rows = np.sort(np.concatenate([keep, ties]))
    return [(float(rowmin[r]), start + int(r), line_label(data, nl, r), P[r].copy(),
             None if Z is None else Z[r].copy()) for r in rows]


def median_job(job):
    """Second pass: the distinct values (with counts) of the bins holding the two middle
    ranks. Values carry the run's printed digits, so a bin holds few distinct ones."""
    run, start, wanted, tbt = job
    P = parse_block(tbt, len(newlines(tbt)), run.tbt, start, run.T + 1, True,
                    "label and T p-values")
    found = {}
    for k, bins in wanted.items():
        p = P[:, k]
        p = p[~np.isnan(p)]
        keys = p_keys(p)
        for b in bins:
            found[k, b] = np.unique(p[keys == b], return_counts=True)
    return found
