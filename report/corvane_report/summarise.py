"""The passes over a run's files: blocks handed to a pool of workers in order, their results
merged into one Summary, and the second pass for an exact median."""

import numpy as np

from .blocks import block_job, median_job
from .common import fail
from .reading import LineBlocks
from .stats import Summary
from .table import TableWriter


def block_lines_for(T):
    return max(4096, (1 << 18) // max(1, T * T // 4))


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


def summarise(run, top, top_pairs, table_path, block_lines, jobs):
    s = Summary(run, top, top_pairs)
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
                job = (run, start, windows, top, top_pairs, table is not None, data,
                       parts.get("beta"), parts.get("corr"), parts.get("sigmag"))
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
    s.genes.merge(b)
    if s.top_pairs:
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
        bins, cum = ts.quantile_bins(ts.middle_ranks())
        ts.median_from_bins(bins, cum, lambda b: found.get((k, b), {}), run.tbt)
