"""The meta-analysis table of a run (corvane-meta, or CorvaneMM --meta), read in blocks and
checked: the statistics behind the QQ plots of p_fe, p_re and p_lrt (exact lambda_gc, as for
the tissues), the top genes by p_lrt (each gene's best pair) and, for those pairs, their
lines of the effect and p-value files, which the forest and m-value plots show
(metapage.py)."""

import io
import warnings
from collections import Counter

import numpy as np

from .common import HITS, P_HIST_BINS, TAIL_EXACT, fail
from .reading import LineBlocks, newlines
from .stats import TissueStats, p_keys

COLUMNS = ["snp", "gene", "n_tissues", "beta_fe", "se_fe", "p_fe", "cochran_q", "p_q", "i2",
           "tau2_dl", "beta_re", "se_re", "p_re", "stat_lrt", "tau2_ml", "p_lrt_asymptotic",
           "p_lrt"]
P_COLUMNS = ("p_fe", "p_re", "p_lrt")
BLOCK_LINES = 1 << 16
HEADER_HINT = ("snp gene n_tissues ... p_lrt, then sigmag and m_<tissue> columns if any, "
               "tab-separated")


class MetaTop:
    """One of the top genes by p_lrt: its best pair's line of the table (the pair's line in
    the result files is one less), fields and the gene's pairs with a p_lrt; filled in
    later with the pair's effects (T x 2) and tissue-by-tissue p-values."""

    def __init__(self, p, line, fields, pairs=0):
        self.p = p
        self.line = line
        self.fields = fields  # the table's text, str
        self.pairs = pairs
        self.beta = None
        self.p_tbt = None

    @property
    def gene(self):
        return self.fields[1]

    @property
    def snp(self):
        return self.fields[0]


class MetaTable:
    def __init__(self, path, columns, T):
        self.path = path
        self.columns = columns
        self.index = {c: i for i, c in enumerate(columns)}
        self.has_sigmag = "sigmag" in self.index
        first_m = len(COLUMNS) + self.has_sigmag
        self.m_columns = columns[first_m:]
        self.T = T or len(self.m_columns)
        # Tissue names as the m-value columns give them (corvane-meta --tissue_names),
        # else the tissues' numbers.
        self.names = [f"tissue {k + 1}" for k in range(self.T)]
        if self.m_columns and [c[2:] for c in self.m_columns] != [str(k + 1) for k in
                                                                 range(self.T)]:
            self.names = [c[2:] for c in self.m_columns]
        self.lines = 0  # pairs
        self.block_lines = BLOCK_LINES
        self.stats = {c: TissueStats() for c in P_COLUMNS}
        self.second_pass = False
        self.top = []  # MetaTop, best first


def parse_header(path, data, T):
    try:
        cols = data.decode("utf-8").rstrip("\n").split("\t")
    except UnicodeDecodeError:
        cols = []
    if cols[:len(COLUMNS)] != COLUMNS:
        fail(f"{path}: line 1: not the header of a meta-analysis table ({HEADER_HINT})")
    rest = cols[len(COLUMNS):]
    if rest[:1] == ["sigmag"]:
        rest = rest[1:]
    for i, c in enumerate(rest):
        if not c.startswith("m_") or len(c) == 2 or c in cols[:len(cols) - len(rest) + i]:
            fail(f"{path}: line 1: column {len(cols) - len(rest) + i + 1} '{c}' is not an "
                 "m-value column (m_<tissue>, once each)")
    if rest and T and len(rest) != T:
        fail(f"{path}: line 1: {len(rest)} m-value columns, but the run has {T} tissues")
    return cols


def _diagnose(table, lines, first_line):
    """Names the first bad line of a block that failed the fast parse."""
    cols = table.columns
    for i, line in enumerate(lines):
        tokens = line.split(b"\t")
        if len(tokens) != len(cols):
            fail(f"{table.path}: line {first_line + i}: {len(tokens)} tab-separated fields, "
                 f"the header has {len(cols)}")
        for tok, name in zip(tokens[2:], cols[2:]):
            if tok == b"NA":
                continue
            try:
                float(tok)
            except ValueError:
                fail(f"{table.path}: line {first_line + i}: {name} is "
                     f"'{tok.decode('utf-8', 'replace')}', not a number or NA")
    fail(f"{table.path}: lines {first_line}-{first_line + len(lines) - 1}: not numbers "
         "where the header has them")


def parse_block(table, data, n, first_line):
    """The block's lines (bytes, without line breaks), their genes and their numbers
    (columns n_tissues onwards; NA as nan), checked."""
    ncol = len(table.columns)
    lines = data.split(b"\n")[:n]
    if data.count(b"\t") != n * (ncol - 1):
        _diagnose(table, lines, first_line)
    # NA is nan to the parser; twice, as adjacent fields share their tab. The labels come
    # from the lines themselves, so a gene called NA stays one.
    text = data.replace(b"\tNA\t", b"\tnan\t").replace(b"\tNA\t", b"\tnan\t")
    text = text.replace(b"\tNA\n", b"\tnan\n")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            V = np.loadtxt(io.BytesIO(text), dtype=np.float64, delimiter="\t", comments=None,
                           usecols=range(2, ncol), ndmin=2)
    except ValueError:
        _diagnose(table, lines, first_line)
    if V.shape != (n, ncol - 2):
        _diagnose(table, lines, first_line)
    k = V[:, 0]
    bad = ~((k >= 0) & (k <= table.T) & (k == np.floor(k)))
    if bad.any():
        r = int(np.flatnonzero(bad)[0])
        shown = lines[r].split(b"\t")[2].decode("utf-8", "replace")
        fail(f"{table.path}: line {first_line + r}: n_tissues '{shown}' is not a count of "
             f"0 to {table.T} tissues")
    probs = list(P_COLUMNS) + table.m_columns
    idx = [table.index[c] - 2 for c in probs]
    P = V[:, idx]
    bad = ~np.isnan(P) & ((P < 0) | (P > 1))
    if bad.any():
        r, c = np.argwhere(bad)[0]
        fail(f"{table.path}: line {first_line + r}: {probs[c]} {P[r, c]!r} is not in [0, 1]")
    genes = [line.split(b"\t", 2)[1] for line in lines]
    if data.startswith(b"\t") or b"\n\t" in data or not all(genes):
        r = next(r for r, line in enumerate(lines)
                 if line.startswith(b"\t") or not genes[r])
        fail(f"{table.path}: line {first_line + r}: an empty snp or gene")
    return lines, genes, V


def column_block(p, window):
    """What TissueStats.merge takes from one block of a column of p-values."""
    p = p[~np.isnan(p)]
    keys, counts = np.unique(p_keys(p), return_counts=True)
    lo, hi = window
    return {"n": len(p), "keys": keys, "key_counts": counts,
            "hist": np.bincount(np.minimum((p * P_HIST_BINS).astype(np.int64),
                                           P_HIST_BINS - 1), minlength=P_HIST_BINS),
            "below": [int(np.count_nonzero(p < h)) for h in HITS], "genes": (),
            "tail": np.sort(p if len(p) <= TAIL_EXACT
                            else np.partition(p, TAIL_EXACT - 1)[:TAIL_EXACT]),
            "n_lo": int(np.count_nonzero(p < lo)), "window": p[(p >= lo) & (p <= hi)]}


def _blocks(table):
    """(first line, lines, genes, numbers, whether it is the last) of every block of the
    table after its header."""
    reader = LineBlocks(table.path)
    try:
        reader.take(1)
        while True:
            start = reader.line + 1
            data, n = reader.take(table.block_lines)
            if not n:
                return
            lines, genes, V = parse_block(table, data, n, start)
            yield start, lines, genes, V, reader.at_end()
    finally:
        reader.close()


def read_meta(run, pairs, top_n, block_lines=0):
    """The run's meta-analysis table, whose lines must be the run's `pairs` pairs; read in
    blocks of block_lines lines (0: BLOCK_LINES)."""
    path = run.meta
    reader = LineBlocks(path)
    try:
        head, n = reader.take(1)
    finally:
        reader.close()
    if not n:
        fail(f"{path}: holds no lines; a meta-analysis table has its header line")
    table = MetaTable(path, parse_header(path, head, run.T), run.T)
    if block_lines:
        table.block_lines = block_lines
    plrt = table.index["p_lrt"] - 2
    cols = {c: table.index[c] - 2 for c in P_COLUMNS}
    windows = None
    best = {}  # gene -> (p_lrt, line, line's bytes) of its best pair
    counts = Counter()
    for start, lines, genes, V, last in _blocks(table):
        if windows is None:
            # As for the tissues: the first block fixes a window near the median.
            for c, ts in table.stats.items():
                if not last:
                    ts.set_window(V[:, cols[c]])
            windows = {c: (ts.lo, ts.hi) for c, ts in table.stats.items()}
        if table.lines + len(lines) > pairs:
            fail(f"{path}: more than the {pairs} pairs of {run.tbt}; the files do not "
                 "belong together")
        table.lines += len(lines)
        for c, ts in table.stats.items():
            ts.merge(column_block(V[:, cols[c]], windows[c]))
        p = V[:, plrt]
        rows = np.flatnonzero(~np.isnan(p))
        if not len(rows):
            continue
        # Each gene's best pair in the block: its rows sorted by p, then line.
        names, gid = np.unique(np.array([genes[r] for r in rows.tolist()]),
                               return_inverse=True)
        pairs_of = np.bincount(gid, minlength=len(names))
        order = np.lexsort((rows, p[rows], gid))
        g_sorted = gid[order]
        firsts = order[np.r_[True, g_sorted[1:] != g_sorted[:-1]]]
        for i in firsts.tolist():
            g = bytes(names[gid[i]])
            counts[g] += int(pairs_of[gid[i]])
            r = int(rows[i])
            key = (float(p[r]), start + r)
            if g not in best or key < best[g][:2]:
                best[g] = key + (lines[r],)
    if table.lines != pairs:
        fail(f"{path}: {table.lines} pairs, but {run.tbt} has {pairs}; the files do not "
             "belong together")
    pending = [c for c, ts in table.stats.items() if not ts.median_from_window()]
    if pending:
        table.second_pass = True
        _exact_medians(table, pending, cols)
    ranked = sorted(best.items(), key=lambda kv: kv[1][:2])[:top_n]
    table.top = [MetaTop(p, line, raw.decode("utf-8", "replace").split("\t"), counts[g])
                 for g, (p, line, raw) in ranked]
    _pick_pairs(run, table)
    return table


def _exact_medians(table, pending, cols):
    """The second pass: the values of the bins that hold a column's two middle ranks."""
    want = {c: table.stats[c].quantile_bins(table.stats[c].middle_ranks()) for c in pending}
    found = {c: {} for c in pending}
    for _, _, _, V, _ in _blocks(table):
        for c in pending:
            p = V[:, cols[c]]
            p = p[~np.isnan(p)]
            keys = p_keys(p)
            for b in set(want[c][0].tolist()):
                d = found[c].setdefault(b, Counter())
                d.update(p[keys == b].tolist())
    for c in pending:
        bins, cum = want[c]
        table.stats[c].median_from_bins(bins, cum, lambda b: found[c].get(b, {}), table.path)


def _pick_pairs(run, table):
    """The top pairs' lines of the effect file (beta, sigma per tissue) and of the p-value
    file, read up to the last of them; each must be the table's pair."""
    wanted = {t.line - 1: t for t in table.top}  # the pair's line in the result files
    if not wanted:
        return
    for path, what in ((run.beta, "beta"), (run.tbt, "p")):
        reader = LineBlocks(path)
        try:
            while reader.line < max(wanted):
                start = reader.line + 1
                data, n = reader.take(BLOCK_LINES)
                if not n:
                    break
                inside = [x for x in wanted if start <= x < start + n]
                if not inside:
                    continue
                nl = newlines(data)
                for x in inside:
                    r = x - start
                    a = 0 if r == 0 else int(nl[r - 1]) + 1
                    tokens = data[a:int(nl[r])].decode("utf-8", "replace").split(" ")
                    t = wanted[x]
                    if tokens[0] != f"{t.snp}:{t.gene}":
                        fail(f"{table.path}: line {t.line}: the pair {t.snp}:{t.gene} is "
                             f"'{tokens[0]}' on line {x} of {path}; the files do not belong "
                             "together")
                    values = np.array([float(v) for v in tokens[1:]])
                    if what == "beta":
                        t.beta = values.reshape(-1, 2)
                    else:
                        t.p_tbt = values
        finally:
            reader.close()

