"""corvane-report: summary plots, tables and a tidy export of a CorvaneMM run.

Reads the result files of one run prefix (<output>.SNP.<start index>) as a stream of line
blocks, so that a genome-wide result is summarised in memory that does not grow with the
number of pairs, and writes an HTML page with its images, summary.tsv and, on request,
one tidy table of every pair and tissue.
"""

import argparse
import gzip
import html
import io
import math
import os
import shutil
import statistics
import sys
import tempfile
import warnings
import zlib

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

USAGE_EPILOG = """\
PREFIX is a run's <output>.SNP.<start index> (e.g. out/example.SNP.0); the files read are
  PREFIX.tbt.ps.txt.gz       per-tissue p-values (required)
  PREFIX.mm.beta.std.txt.gz  mixed-model effects and standard errors (if present)
  PREFIX.mm.corr.txt.gz      effect correlations (if present and not empty)
  PREFIX.mm.sigmag.txt.gz    variance share (if present and not empty)
The result label snp:gene is split at its LAST colon, so SNP IDs holding colons
(22:16050075:A:G) survive; gene IDs must not hold a colon.

DIR receives index.html (open it in a browser; its images lie beside it), one PNG per
plot and summary.tsv. It is written under a temporary name and renamed when complete; an
existing DIR is replaced only if it is empty or holds an earlier report.

--table FILE writes one tab-separated line per pair and tissue with a header:
  snp gene tissue p_tbt [beta sigma z p_mm]
(z = beta/sigma, p_mm its two-sided normal p-value; missing values are NA, infinities
Inf/-Inf), gzip-compressed when FILE ends in .gz.

lambda_gc and the counts in summary.tsv are exact. The QQ plots show the 10,000 smallest
p-values of each tissue exactly; larger quantiles come from bins of relative width 2^-8
(within 0.2% of p).
Exit status: 0 on success, 1 on a bad or unreadable input or a failed write, 2 on a bad
command line."""


class ReportError(Exception):
    pass


def fail(msg):
    raise ReportError(msg)


# ---------------------------------------------------------------------------------------
# Reading: gzip streams in blocks of whole lines


def gzip_reason(exc):
    if isinstance(exc, EOFError):
        return "the gzip stream is cut short (truncated file)"
    if isinstance(exc, gzip.BadGzipFile):
        # A damaged stream can inflate and then fail its check sums.
        if "CRC check failed" in str(exc) or "Incorrect length" in str(exc):
            return f"corrupt gzip data ({exc})"
        return f"not a valid gzip file ({exc})"
    if isinstance(exc, zlib.error):
        return f"corrupt gzip data ({exc})"
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    return str(exc)


def _inflate(path, conn):
    """Decompresses a gzip file into a pipe, in a child process, so that inflating runs
    beside the parsing; a thread sends while the next blocks are inflated.
    Messages: b"D" + data, b"E" + reason, b"" at the end."""
    import queue
    import threading
    blocks = queue.Queue(maxsize=8)

    def send():
        try:
            while True:
                item = blocks.get()
                conn.send_bytes(item)
                if item[:1] != b"D":
                    return
        except OSError:  # the reader has gone
            os._exit(0)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with gzip.open(path, "rb") as f:
            while True:
                data = f.read(LineBlocks.READ_SIZE)
                if not data:
                    break
                blocks.put(b"D" + data)
        blocks.put(b"")
    except BaseException as e:
        blocks.put(b"E" + gzip_reason(e).encode("utf-8", "replace"))
    sender.join()
    conn.close()


class LineBlocks:
    """Whole-line blocks of a gzip file (any number of members), inflated by a child
    process. Create readers before any thread exists: the child is forked."""

    READ_SIZE = 4 << 20

    def __init__(self, path):
        import multiprocessing
        self.path = path
        self.line = 0  # lines handed out so far
        self._parts = []  # (bytes, newlines in it)
        self._newlines = 0
        self._eof = False
        ctx = multiprocessing.get_context("fork")
        self._conn, child_end = ctx.Pipe(duplex=False)
        self._proc = ctx.Process(target=_inflate, args=(path, child_end), daemon=True)
        self._proc.start()
        child_end.close()

    def _more(self):
        try:
            item = self._conn.recv_bytes()
        except EOFError:
            item = b"Ethe decompressing process ended unexpectedly"
        if item[:1] == b"E":
            self._eof = True
            fail(f"{self.path}: {item[1:].decode('utf-8', 'replace')}")
        if not item:
            self._eof = True
            if self._parts and not self._parts[-1][0].endswith(b"\n"):
                self._parts.append((b"\n", 1))  # a last line without its line break
                self._newlines += 1
            return
        item = item[1:]
        c = int(np.count_nonzero(np.frombuffer(item, np.uint8) == 10))  # faster than count
        self._parts.append((item, c))
        self._newlines += c

    def take(self, n):
        """The next n whole lines (fewer at the end of the file) as one bytes object, and
        their number."""
        while self._newlines < n and not self._eof:
            self._more()
        taken, seen = [], 0
        while self._parts and seen < n:
            part, c = self._parts[0]
            if seen + c <= n:
                taken.append(part)
                seen += c
                self._parts.pop(0)
                continue
            cut = int(newlines(part)[n - seen - 1]) + 1
            taken.append(part[:cut])
            if cut < len(part):
                self._parts[0] = (part[cut:], c - (n - seen))
            else:
                self._parts.pop(0)
            seen = n
        self._newlines -= seen
        self.line += seen
        return b"".join(taken), seen

    def at_end(self):
        while not self._parts and not self._eof:
            self._more()
        return not self._parts

    def close(self):
        self._conn.close()
        if self._proc.is_alive():
            self._proc.terminate()
        self._proc.join()


def first_line_fields(path):
    try:
        with gzip.open(path, "rb") as f:
            line = f.readline()
    except (OSError, EOFError, zlib.error) as e:
        fail(f"{path}: {gzip_reason(e)}")
    if not line:
        return 0
    return len(line.rstrip(b"\n").split(b" "))


def line_label(data, nl, r):
    start = 0 if r == 0 else int(nl[r - 1]) + 1
    end = data.find(b" ", start, int(nl[r]))
    return data[start:end if end >= 0 else int(nl[r])].decode("utf-8", "replace")


def split_label(label, path, line_no):
    cut = label.rfind(":")
    if cut <= 0 or cut == len(label) - 1:
        fail(f"{path}: line {line_no}: the label '{label}' is not snp:gene")
    return label[:cut], label[cut + 1:]


def diagnose(data, path, first_line, fields, what, numpy_msg):
    """Names the first bad line of a block that failed the fast parse."""
    lines = data.split(b"\n")[:-1]
    skip = 1 if what.startswith("label") else 0
    for i, line in enumerate(lines):
        tokens = line.split(b" ")
        if len(tokens) != fields:
            fail(f"{path}: line {first_line + i}: {len(tokens)} space-separated fields, "
                 f"expected {fields} ({what})")
        for j, tok in enumerate(tokens[skip:], start=skip + 1):
            try:
                float(tok)
            except ValueError:
                shown = tok.decode("utf-8", "replace")
                fail(f"{path}: line {first_line + i}: field {j} '{shown}' is not a number")
    fail(f"{path}: lines {first_line}-{first_line + len(lines) - 1}: {numpy_msg}")


def parse_block(data, rows, path, first_line, fields, labelled, what):
    """The numbers of a block of `rows` lines of `fields` space-separated fields each (the
    first a label when `labelled`) as a rows x values array."""
    values = fields - 1 if labelled else fields
    if rows == 0:
        return np.empty((0, values))
    if data.count(b" ") != rows * (fields - 1):
        diagnose(data, path, first_line, fields, what, "wrong number of fields")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = np.loadtxt(io.BytesIO(data), dtype=np.float64, delimiter=" ",
                             comments=None, usecols=range(1 if labelled else 0, fields),
                             ndmin=2)
    except ValueError as e:
        diagnose(data, path, first_line, fields, what, str(e))
    if out.shape != (rows, values):
        diagnose(data, path, first_line, fields, what, "wrong number of values")
    return out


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


# ---------------------------------------------------------------------------------------
# The run's files


class Run:
    def __init__(self, prefix):
        self.prefix = prefix
        self.tbt = prefix + ".tbt.ps.txt.gz"
        self.beta = prefix + ".mm.beta.std.txt.gz"
        self.corr = prefix + ".mm.corr.txt.gz"
        self.sigmag = prefix + ".mm.sigmag.txt.gz"
        if not os.path.exists(self.tbt):
            hint = ""
            d = os.path.dirname(prefix) or "."
            base = os.path.basename(prefix)
            if os.path.isdir(d):
                near = sorted(f[:-len(".tbt.ps.txt.gz")] for f in os.listdir(d)
                              if f.startswith(base + ".SNP.") and f.endswith(".tbt.ps.txt.gz"))
                if near:
                    hint = f" (did you mean {os.path.join(d, near[0])}?)"
            fail(f"{self.tbt}: no such file; PREFIX is <output>.SNP.<start index>{hint}")
        self.T = first_line_fields(self.tbt) - 1
        if self.T == 0:
            fail(f"{self.tbt}: line 1: no p-value after the label")
        self.has_beta = os.path.exists(self.beta)
        self.has_corr = self.has_beta and os.path.exists(self.corr) and \
            first_line_fields(self.corr) > 0
        self.has_sigmag = self.has_beta and os.path.exists(self.sigmag) and \
            first_line_fields(self.sigmag) > 0
        for path in (self.corr, self.sigmag):
            if not self.has_beta and os.path.exists(path) and first_line_fields(path) > 0:
                fail(f"{path}: has lines, but the effect file {self.beta} does not exist")
        if self.T < 0:  # empty p-value file
            self.T = 0
            if self.has_beta and first_line_fields(self.beta) > 0:
                fail(f"{self.beta}: has lines, but {self.tbt} is empty")


class Summary:
    def __init__(self, run, top):
        self.run = run
        self.T = run.T
        self.lines = 0
        self.tissues = [TissueStats() for _ in range(run.T)]
        self.top_n = top
        self.top = []  # (min p, line, label, p row, z row)
        self.corr_sum = np.zeros(run.T * run.T)
        self.corr_n = np.zeros(run.T * run.T, np.int64)
        self.sig_hist = np.zeros(P_HIST_BINS, np.int64)
        self.sig_other = [0, 0]  # nan, outside [0, 1]
        self.second_pass = False
        self.table = None


def block_lines_for(T):
    return max(4096, (1 << 18) // max(1, T * T // 4))


# ---------------------------------------------------------------------------------------
# One block of lines: everything the report needs from it, computed in a worker process.
# A job is a plain tuple and its result a plain dict, so that both cross a pipe cheaply.


def newlines(data):
    return np.flatnonzero(np.frombuffer(data, np.uint8) == 10)


def block_job(job):
    (run, start, windows, top_n, want_table, tbt, beta, corr, sigmag) = job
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


class Workers:
    """Runs jobs in a pool of processes, in order, with a bounded number in flight."""

    def __init__(self, jobs):
        self.pool = None
        if jobs > 1:
            import multiprocessing
            self.pool = multiprocessing.get_context("fork").Pool(jobs)
        self.limit = 2 * max(1, jobs)
        self.pending = []

    def submit(self, fn, job):
        if self.pool is None:
            self.pending.append(_Done(fn(job)))
        else:
            self.pending.append(self.pool.apply_async(fn, (job,)))

    def full(self):
        return len(self.pending) >= self.limit

    def next(self):
        return self.pending.pop(0).get()

    def close(self):
        if self.pool is not None:
            self.pool.terminate()
            self.pool.join()


class _Done:
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value


def summarise(run, top, table_path, block_lines, jobs):
    s = Summary(run, top)
    T = run.T
    if T == 0:
        if table_path:
            s.table = TableWriter(table_path, run)
            s.table.finish()
        return s
    readers = {}
    table = None
    workers = None
    try:
        # Readers fork their inflating processes before the pool starts its threads.
        readers["tbt"] = LineBlocks(run.tbt)
        if run.has_beta:
            readers["beta"] = LineBlocks(run.beta)
        if run.has_corr:
            readers["corr"] = LineBlocks(run.corr)
        if run.has_sigmag:
            readers["sigmag"] = LineBlocks(run.sigmag)
        workers = Workers(jobs)
        table = TableWriter(table_path, run) if table_path else None
        windows = None
        first = True
        while True:
            start = readers["tbt"].line + 1
            data, n = readers["tbt"].take(block_lines)
            if n:
                parts = {}
                for name in ("beta", "corr", "sigmag"):
                    if name in readers:
                        parts[name], got = readers[name].take(n)
                        if got < n:
                            fail(f"{readers[name].path}: {readers[name].line} lines, but "
                                 + SHORT_FILE[name].format(run=run))
                job = (run, start, windows, top, table is not None, data, parts.get("beta"),
                       parts.get("corr"), parts.get("sigmag"))
                workers.submit(block_job, job)
            if first or workers.full() or not n:
                # The first block fixes the windows near the median; afterwards results are
                # merged as they come, in order.
                while workers.pending and (first or workers.full() or not n):
                    b = workers.next()
                    if first:
                        first = False
                        windows = []
                        for k, ts in enumerate(s.tissues):
                            if not readers["tbt"].at_end():
                                ts.set_window(b["first_p"][:, k])
                            windows.append((ts.lo, ts.hi))
                            t = b["tissues"][k]  # its window held all of its values
                            t["n_lo"] = int(np.count_nonzero(t["window"] < ts.lo))
                            t["window"] = t["window"][(t["window"] >= ts.lo) &
                                                      (t["window"] <= ts.hi)]
                    merge_block(s, b, table)
            if not n:
                break
        for name in ("beta", "corr", "sigmag"):
            if name in readers and not readers[name].at_end():
                fail(f"{readers[name].path}: more lines than the {s.lines} of {run.tbt}; "
                     f"the files do not belong together")
        if table is not None:
            table.finish()
        for r in readers.values():
            r.close()
        readers = {}
        workers.close()
        workers = None
        pending = [k for k, ts in enumerate(s.tissues) if not ts.median_from_window()]
        if pending:
            s.second_pass = True
            exact_medians(run, s, pending, block_lines, jobs)
    except BaseException:
        if table is not None:
            table.discard()
        raise
    finally:
        for r in readers.values():
            r.close()
        if workers is not None:
            workers.close()
    s.table = table
    return s


SHORT_FILE = {
    "beta": "{run.tbt} has more; the two files do not belong together",
    "corr": "the effect file {run.beta} has more; the correlation file does not match it",
    "sigmag": "the effect file {run.beta} has more; the variance-share file does not match it",
}


def merge_block(s, b, table):
    s.lines += b["n"]
    for ts, t in zip(s.tissues, b["tissues"]):
        ts.merge(t)
    if "corr_sum" in b:
        s.corr_sum += b["corr_sum"]
        s.corr_n += b["corr_n"]
    if "sig_hist" in b:
        s.sig_hist += b["sig_hist"]
        s.sig_other = [x + y for x, y in zip(s.sig_other, b["sig_other"])]
    s.top.extend(b["top"])
    s.top.sort(key=lambda t: (t[0], t[1]))
    del s.top[s.top_n:]
    if table is not None:
        table.write(b["table"])


def exact_medians(run, s, columns, block_lines, jobs):
    want = {}
    for k in columns:
        ts = s.tissues[k]
        bins, cum = ts.quantile_bins(ts.middle_ranks())
        want[k] = sorted({int(x) for x in bins})
    found = {}

    def merge(res):
        for key, (v, c) in res.items():
            d = found.setdefault(key, {})
            for x, m in zip(v.tolist(), c.tolist()):
                d[x] = d.get(x, 0) + m

    reader = LineBlocks(run.tbt)
    workers = Workers(jobs)
    try:
        while True:
            start = reader.line + 1
            data, n = reader.take(block_lines)
            if not n:
                break
            workers.submit(median_job, (run, start, want, data))
            while workers.full():
                merge(workers.next())
        while workers.pending:
            merge(workers.next())
    finally:
        reader.close()
        workers.close()
    for k in columns:
        ts = s.tissues[k]
        mid = []
        bins, cum = ts.quantile_bins(ts.middle_ranks())
        for r, b in zip(ts.middle_ranks(), bins.tolist()):
            seen = int(cum[b - 1]) if b > 0 else 0
            d = found.get((k, b), {})
            for x in sorted(d):
                seen += d[x]
                if seen > r:
                    mid.append(x)
                    break
            else:
                fail(f"{run.tbt}: changed between two readings")
        ts.median = (mid[0], mid[1])


# ---------------------------------------------------------------------------------------
# Tidy table


def number_text(tok, v):
    if math.isnan(v):
        return b"NA"
    if math.isinf(v):
        return b"Inf" if v > 0 else b"-Inf"
    return tok


def float_text(v):
    if math.isnan(v):
        return b"NA"
    if math.isinf(v):
        return b"Inf" if v > 0 else b"-Inf"
    return b"%.7g" % v


def table_block(run, data, P, bdata, B, Z, start):
    """The tidy table's lines of one block: one per pair and tissue."""
    T = run.T
    lines = data.split(b"\n")
    out = []
    if Z is not None:
        from scipy.special import ndtr  # exact normal tail, vectorised
        blines = bdata.split(b"\n")
        with np.errstate(invalid="ignore"):
            PM = 2.0 * ndtr(-np.abs(Z))
        ztxt = [float_text(v) for v in Z.ravel().tolist()]
        ptxt = [float_text(v) for v in PM.ravel().tolist()]
        Bl = B.tolist()
    Pl = P.tolist()
    for r in range(len(Pl)):
        label, *ps = lines[r].split(b" ")
        cut = label.rfind(b":")
        if cut <= 0 or cut == len(label) - 1:
            split_label(label.decode("utf-8", "replace"), run.tbt, start + r)
        snp, gene = label[:cut], label[cut + 1:]
        prow = Pl[r]
        if Z is not None:
            bs = blines[r].split(b" ")
            brow = Bl[r]
            for k in range(T):
                out.append(b"%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\n" % (
                    snp, gene, k + 1, number_text(ps[k], prow[k]),
                    number_text(bs[1 + 2 * k], brow[2 * k]),
                    number_text(bs[2 + 2 * k], brow[2 * k + 1]),
                    ztxt[r * T + k], ptxt[r * T + k]))
        else:
            for k in range(T):
                out.append(b"%s\t%s\t%d\t%s\n" % (snp, gene, k + 1, number_text(ps[k], prow[k])))
    return b"".join(out)


class TableWriter:
    def __init__(self, path, run):
        self.path = path
        self.run = run
        d = os.path.dirname(os.path.abspath(path))
        try:
            fd, self.tmp = tempfile.mkstemp(dir=d, prefix=os.path.basename(path) + ".partial-")
            raw = os.fdopen(fd, "wb")
            self.f = gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1, mtime=0) \
                if path.endswith(".gz") else raw
            self.raw = raw
            head = b"snp\tgene\ttissue\tp_tbt"
            if run.has_beta:
                head += b"\tbeta\tsigma\tz\tp_mm"
            self.f.write(head + b"\n")
        except OSError as e:
            fail(f"{path}: cannot write: {e.strerror or e}")

    def write(self, text):
        try:
            self.f.write(text)
        except OSError as e:
            fail(f"{self.path}: cannot write: {e.strerror or e}")


    def finish(self):
        try:
            self.f.close()
            if self.f is not self.raw:
                self.raw.close()
        except OSError as e:
            fail(f"{self.path}: cannot write: {e.strerror or e}")

    def publish(self):
        try:
            os.replace(self.tmp, self.path)
        except OSError as e:
            fail(f"{self.path}: cannot write: {e.strerror or e}")

    def discard(self):
        try:
            self.f.close()
            self.raw.close()
        except OSError:
            pass
        try:
            os.unlink(self.tmp)
        except OSError:
            pass


# ---------------------------------------------------------------------------------------
# Figures


def plt_module():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


class Images:
    def __init__(self, directory):
        self.dir = directory
        self.plt = plt_module()

    def figure(self, width, height):
        return self.plt.figure(figsize=(width / FIG_DPI, height / FIG_DPI), dpi=FIG_DPI,
                               layout="constrained")

    def save(self, fig, name):
        path = os.path.join(self.dir, name)
        try:
            fig.savefig(path, dpi=FIG_DPI, format="png")
        except OSError as e:
            fail(f"{path}: cannot write: {e.strerror or e}")
        finally:
            self.plt.close(fig)
        w, h = (int(round(x)) for x in fig.get_size_inches() * FIG_DPI)
        return name, w, h


def qq_points(ts):
    """Observed against expected -log10 p at about 2,000 ranks: every one of the smallest
    2,000, then log-spaced ranks; the smallest TAIL_EXACT values are exact, beyond them
    the geometric middle of the value's bin."""
    n = ts.n
    head = min(n, 2000)
    ranks = np.arange(head)
    if n > head:
        more = np.unique(np.geomspace(head, n - 1, 2000).astype(np.int64))
        ranks = np.concatenate([ranks, more[more >= head]])
    obs = np.empty(len(ranks))
    exact = ranks < len(ts.tail)
    obs[exact] = ts.tail[ranks[exact]]
    if (~exact).any():
        bins, _ = ts.quantile_bins(ranks[~exact])
        lo = (bins.astype(np.int64) << KEY_SHIFT).view(np.float64)
        hi = ((bins.astype(np.int64) + 1) << KEY_SHIFT).view(np.float64)
        obs[~exact] = np.where(lo > 0, np.sqrt(lo * hi), hi)
    expected = (ranks + 0.5) / n
    return -np.log10(expected), -np.log10(np.maximum(obs, 5e-324))


def plot_qq(im, ts, k):
    fig = im.figure(420, 420)
    ax = fig.add_subplot()
    if ts.n:
        x, y = qq_points(ts)
        top = max(x.max(), y.max()) * 1.05
        ax.plot([0, top], [0, top], color="0.6", lw=1)
        ax.scatter(x, y, s=6, color="tab:blue", rasterized=True)
        ax.set_xlim(0, top)
        ax.set_ylim(0, top)
        ax.text(0.04, 0.95, f"$\\lambda_{{GC}}$ = {ts.lambda_gc():.4f}\n{ts.n:,} p-values",
                transform=ax.transAxes, va="top")
    else:
        ax.text(0.5, 0.5, "no p-values", ha="center", transform=ax.transAxes)
    ax.set_xlabel("expected $-\\log_{10} p$")
    ax.set_ylabel("observed $-\\log_{10} p$")
    ax.set_title(f"Tissue {k + 1}: QQ plot, tissue-by-tissue p")
    return im.save(fig, f"qq_tissue{k + 1}.png")


def plot_p_hist(im, ts, k):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    edges = np.linspace(0, 1, P_HIST_BINS + 1)
    ax.stairs(ts.hist, edges, fill=True, color="tab:blue", alpha=0.7)
    if ts.n:
        ax.axhline(ts.n / P_HIST_BINS, color="0.4", lw=1, ls="--", label="uniform")
        ax.legend(loc="upper right")
    ax.set_xlabel("p-value")
    ax.set_ylabel("pairs")
    ax.set_title(f"Tissue {k + 1}: p-value histogram")
    return im.save(fig, f"phist_tissue{k + 1}.png")


def plot_z_hist(im, ts, k):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    ax.stairs(ts.z_hist, Z_EDGES, fill=True, color="tab:green", alpha=0.7)
    if ts.z_n:
        x = np.linspace(Z_EDGES[0], Z_EDGES[-1], 400)
        width = Z_EDGES[1] - Z_EDGES[0]
        ax.plot(x, ts.z_n * width * np.exp(-x * x / 2) / math.sqrt(2 * math.pi),
                color="0.3", lw=1, label="N(0, 1)")
        ax.legend(loc="upper right")
    ax.text(0.02, 0.95, f"{ts.z_n:,} values\n{ts.z_out[0]:,} below -8\n"
            f"{ts.z_out[1]:,} above 8", transform=ax.transAxes, va="top", fontsize=8)
    ax.set_xlabel("$\\beta / \\sigma$")
    ax.set_ylabel("pairs")
    ax.set_title(f"Tissue {k + 1}: mixed-model $\\beta / \\sigma$")
    return im.save(fig, f"z_tissue{k + 1}.png")


def plot_heatmap(im, s):
    rows = len(s.top)
    T = s.T
    height = max(300, 120 + 18 * rows)
    fig = im.figure(720, height)
    ax = fig.add_subplot()
    Z = np.array([t[4] for t in s.top])
    finite = np.abs(Z[np.isfinite(Z)])
    lim = max(1.0, float(finite.max())) if finite.size else 1.0
    mesh = ax.imshow(np.ma.masked_invalid(Z), cmap="RdBu_r", vmin=-lim, vmax=lim,
                     aspect="auto", interpolation="nearest")
    ax.set_xticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_yticks(range(rows), [short(t[2], 40) for t in s.top], fontsize=7)
    ax.set_xlabel("tissue")
    ax.set_title(f"$\\beta / \\sigma$ of the {rows} top pairs (by smallest p-value)")
    fig.colorbar(mesh, ax=ax, label="$\\beta / \\sigma$")
    return im.save(fig, "top_pairs_heatmap.png")


def plot_corr(im, s):
    T = s.T
    with np.errstate(invalid="ignore"):
        M = (s.corr_sum / np.maximum(s.corr_n, 1)).reshape(T, T)
    M[(s.corr_n == 0).reshape(T, T)] = np.nan
    fig = im.figure(520, 440)
    ax = fig.add_subplot()
    mesh = ax.imshow(np.ma.masked_invalid(M), cmap="viridis", vmin=min(0.0, np.nanmin(M))
                     if np.isfinite(M).any() else 0, vmax=1, interpolation="nearest")
    if T <= 12:
        for i in range(T):
            for j in range(T):
                ax.text(j, i, "" if np.isnan(M[i, j]) else f"{M[i, j]:.3f}", ha="center",
                        va="center", fontsize=8, color="w" if M[i, j] < 0.6 else "k")
    ax.set_xticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_yticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_xlabel("tissue")
    ax.set_ylabel("tissue")
    ax.set_title("Mean correlation of the effects")
    fig.colorbar(mesh, ax=ax)
    return im.save(fig, "effect_correlation.png"), M


def plot_sigmag(im, s):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    ax.stairs(s.sig_hist, np.linspace(0, 1, P_HIST_BINS + 1), fill=True, color="tab:purple",
              alpha=0.7)
    ax.text(0.02, 0.95, f"{s.sig_other[0]:,} nan\n{s.sig_other[1]:,} outside [0, 1]",
            transform=ax.transAxes, va="top", fontsize=8)
    ax.set_xlabel("variance share $\\sigma_g^2 / (\\sigma_g^2 + \\sigma_e^2)$")
    ax.set_ylabel("pairs")
    ax.set_title("Variance share of the random effect")
    return im.save(fig, "variance_share.png")


def short(text, n):
    return text if len(text) <= n else text[:n - 1] + "\u2026"


# ---------------------------------------------------------------------------------------
# Output


def fmt_g(v, digits=4):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "NA"
    return f"{v:.{digits}g}"


def summary_rows(s):
    rows = []
    for k, ts in enumerate(s.tissues):
        lam = ts.lambda_gc() if ts.n else math.nan
        rows.append({
            "tissue": str(k + 1),
            "pairs": str(ts.n),
            "lambda_gc": "NA" if math.isnan(lam) else repr(lam),
            "p_below_1e-5": str(ts.below[0]),
            "p_below_5e-8": str(ts.below[1]),
            "genes_below_1e-5": str(len(ts.genes)),
            "min_p": repr(float(ts.tail[0])) if len(ts.tail) else "NA",
        })
    return rows


SUMMARY_COLUMNS = ["tissue", "pairs", "lambda_gc", "p_below_1e-5", "p_below_5e-8",
                   "genes_below_1e-5", "min_p"]

CSS = """body{font-family:sans-serif;margin:1.5em;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;font-size:0.85em}td,th{border:1px solid #ccc;padding:2px 6px}
th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}
.figs{display:flex;flex-wrap:wrap;gap:8px}.note{color:#555;font-size:0.85em}
img{border:1px solid #ddd}"""


def img_tag(entry, alt):
    name, w, h = entry
    return (f'<img src="{html.escape(name)}" width="{w}" height="{h}" '
            f'alt="{html.escape(alt)}">')


def write_text(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        fail(f"{path}: cannot write: {e.strerror or e}")


def write_report(directory, run, s):
    rows = summary_rows(s)
    write_text(os.path.join(directory, "summary.tsv"),
               "\t".join(SUMMARY_COLUMNS) + "\n" +
               "".join("\t".join(r[c] for c in SUMMARY_COLUMNS) + "\n" for r in rows))
    im = Images(directory)
    e = html.escape
    parts = [f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             f"<title>CorvaneMM report: {e(os.path.basename(run.prefix))}</title>"
             f"<style>{CSS}</style></head><body>",
             f"<h1>CorvaneMM report: {e(os.path.basename(run.prefix))}</h1>"]
    kind = "mixed model and tissue-by-tissue" if run.has_beta else "tissue-by-tissue only"
    files = [run.tbt] + [p for p, h in ((run.beta, run.has_beta), (run.corr, run.has_corr),
                                        (run.sigmag, run.has_sigmag)) if h]
    parts.append(f"<p>{s.lines:,} pairs, {s.T} tissue{'s' if s.T != 1 else ''}, {kind}. "
                 f"Files: {', '.join('<code>' + e(os.path.basename(f)) + '</code>' for f in files)}."
                 "</p>")
    parts.append("<h2>Summary per tissue</h2><table><tr>" +
                 "".join(f"<th>{e(c)}</th>" for c in SUMMARY_COLUMNS) + "</tr>")
    for r in rows:
        parts.append("<tr>" + "".join(
            f'<td class="n">{e(r[c] if c != "lambda_gc" or r[c] == "NA" else f"{float(r[c]):.4f}")}</td>'
            for c in SUMMARY_COLUMNS) + "</tr>")
    parts.append("</table><p class=\"note\">pairs: non-nan p-values; lambda_gc: median of the "
                 "&chi;&sup2;<sub>1</sub> quantiles of p over 0.4549 (exact); genes: distinct "
                 "genes with a pair below 1e-5 (the label is split at its last colon). Also in "
                 "<a href=\"summary.tsv\">summary.tsv</a>.</p>")
    if s.T == 0:
        parts.append("<p>The result holds no pairs.</p>")
    if s.top:
        parts.append(f"<h2>Top {len(s.top)} pairs by smallest tissue-by-tissue p-value</h2>"
                     "<table><tr><th>rank</th><th>line</th><th>pair</th>" +
                     "".join(f"<th>p<sub>{k + 1}</sub></th>" for k in range(s.T)) +
                     ("".join(f"<th>&beta;/&sigma;<sub>{k + 1}</sub></th>" for k in range(s.T))
                      if run.has_beta else "") + "</tr>")
        for i, (m, line, label, prow, zrow) in enumerate(s.top):
            cells = [str(i + 1), str(line)]
            row = "".join(f'<td class="n">{c}</td>' for c in cells) + f"<td>{e(label)}</td>"
            row += "".join(f'<td class="n">{fmt_g(float(v), 3)}</td>' for v in prow)
            if zrow is not None:
                row += "".join(f'<td class="n">{"NA" if math.isnan(v) else f"{v:.2f}"}</td>'
                               for v in zrow.tolist())
            parts.append(f"<tr>{row}</tr>")
        parts.append("</table>")
    if run.has_beta and s.T:
        parts.append("<h2>Mixed model across tissues</h2><div class=\"figs\">")
        if s.top:
            parts.append(img_tag(plot_heatmap(im, s), "beta/sigma of the top pairs"))
        if run.has_corr:
            entry, M = plot_corr(im, s)
            parts.append(img_tag(entry, "mean effect correlation"))
        if run.has_sigmag:
            parts.append(img_tag(plot_sigmag(im, s), "variance share"))
        parts.append("</div>")
    for k, ts in enumerate(s.tissues):
        parts.append(f"<h2>Tissue {k + 1}</h2><div class=\"figs\">")
        parts.append(img_tag(plot_qq(im, ts, k), f"QQ plot, tissue {k + 1}"))
        parts.append(img_tag(plot_p_hist(im, ts, k), f"p-value histogram, tissue {k + 1}"))
        if run.has_beta:
            parts.append(img_tag(plot_z_hist(im, ts, k), f"beta/sigma, tissue {k + 1}"))
        parts.append("</div>")
    if s.T:
        parts.append("<p class=\"note\">QQ plots: the 10,000 smallest p-values of a tissue are "
                     "plotted exactly; larger quantiles come from bins of relative width "
                     "2<sup>-8</sup> (within 0.2% of p).</p>")
    parts.append(f"<p class=\"note\">Made by corvane-report from <code>{e(run.prefix)}</code>."
                 f"{' The median needed a second pass over the p-values.' if s.second_pass else ''}"
                 "</p></body></html>\n")
    write_text(os.path.join(directory, "index.html"), "\n".join(parts))


def looks_like_report(path):
    names = set(os.listdir(path))
    return not names or {"index.html", "summary.tsv"} <= names


def check_out_dir(out):
    if os.path.lexists(out):
        if not os.path.isdir(out) or os.path.islink(out):
            fail(f"{out}: exists and is not a directory")
        if not looks_like_report(out):
            fail(f"{out}: exists and is neither empty nor an earlier report; not replacing it")
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        fail(f"{parent}: no such directory")


def publish(tmp, out):
    """Puts the finished report in place of DIR (empty or an earlier report)."""
    check_out_dir(out)
    old = None
    try:
        if os.path.isdir(out):
            old = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(out)),
                                   prefix=os.path.basename(out) + ".old-")
            os.rename(out, os.path.join(old, "report"))
        os.rename(tmp, out)
    except OSError as e:
        fail(f"{out}: cannot put the report in place: {e.strerror or e}")
    if old:
        shutil.rmtree(old, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Summary plots and tables of a CorvaneMM run (tissue-by-tissue and "
                    "mixed-model results).", epilog=USAGE_EPILOG)
    ap.add_argument("prefix", metavar="PREFIX", help="<output>.SNP.<start index> of the run")
    ap.add_argument("--out", metavar="DIR", required=True, help="report directory")
    ap.add_argument("--table", metavar="FILE", help="also write the tidy table FILE")
    ap.add_argument("--top", metavar="N", type=int, default=20,
                    help="pairs in the top table and heatmap (default 20)")
    ap.add_argument("--jobs", metavar="J", type=int, default=0,
                    help="worker processes (default: the CPUs available, at most 8)")
    ap.add_argument("--block-lines", metavar="L", type=int, default=0,
                    help="lines read per block (default: by the number of tissues)")
    args = ap.parse_args(argv)
    if args.top < 1:
        ap.error("--top must be at least 1")
    if args.block_lines < 0:
        ap.error("--block-lines must be positive")
    if args.jobs < 0:
        ap.error("--jobs must be positive")
    jobs = args.jobs or min(8, len(os.sched_getaffinity(0)))
    tmp = None
    summary = None
    try:
        out = args.out.rstrip("/") or "/"
        check_out_dir(out)
        run = Run(args.prefix)
        block = args.block_lines or block_lines_for(run.T)
        if args.table and not args.block_lines:
            block = max(4096, block // 4)  # a block's table text is held until written
        if args.table:
            tdir = os.path.dirname(os.path.abspath(args.table))
            if not os.path.isdir(tdir):
                fail(f"{tdir}: no such directory (for --table)")
        summary = summarise(run, args.top, args.table, block, jobs)
        try:
            tmp = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(out)),
                                   prefix=os.path.basename(out) + ".partial-")
        except OSError as e:
            fail(f"{out}: cannot create the report: {e.strerror or e}")
        write_report(tmp, run, summary)
        publish(tmp, out)
        tmp = None
        if summary.table is not None:
            summary.table.publish()
            summary.table = None
    except ReportError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
        if summary is not None and summary.table is not None:
            summary.table.discard()
    print(f"{PROG}: wrote {out}/index.html ({summary.lines} pairs, {run.T} tissues)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
