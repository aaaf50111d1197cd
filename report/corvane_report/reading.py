"""Reading a run's result files: gzip streams in blocks of whole lines, parsed with numpy."""

import gzip
import io
import os
import warnings
import zlib

import numpy as np

from .common import fail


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


def newlines(data):
    return np.flatnonzero(np.frombuffer(data, np.uint8) == 10)


# ---------------------------------------------------------------------------------------
# The run's files


RESULT_SUFFIXES = (".tbt.ps.txt.gz", ".mm.beta.std.txt.gz", ".mm.corr.txt.gz",
                   ".mm.sigmag.txt.gz")


# The gene table of a run with the gene-level pass (--permute), read by egenes.py.
GENE_TABLE_SUFFIX = ".tbt.genes.txt.gz"
# The meta-analysis table (corvane-meta, CorvaneMM --meta), read by meta.py.
META_SUFFIX = ".meta.txt.gz"


def run_inputs(prefix):
    """The result files of the run PREFIX that exist: the report's inputs."""
    return [prefix + s for s in RESULT_SUFFIXES + (GENE_TABLE_SUFFIX, META_SUFFIX)
            if os.path.lexists(prefix + s)]


class Run:
    def __init__(self, prefix):
        self.prefix = prefix
        self.tbt, self.beta, self.corr, self.sigmag = (prefix + s for s in RESULT_SUFFIXES)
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
        for path in run_inputs(prefix):
            # A run writes a gzip stream even when it has no lines; no bytes at all is a
            # file cut short before its first block (or no result file).
            if os.path.isfile(path) and os.path.getsize(path) == 0:
                fail(f"{path}: the file is empty (0 bytes); a result file is a gzip stream, "
                     "also when it has no lines")
        self.T = first_line_fields(self.tbt) - 1
        if self.T == 0:
            fail(f"{self.tbt}: line 1: no p-value after the label")
        self.genes = prefix + GENE_TABLE_SUFFIX
        self.has_genes = os.path.exists(self.genes)
        self.has_beta = os.path.exists(self.beta)
        self.meta = prefix + META_SUFFIX
        self.has_meta = os.path.exists(self.meta)
        if self.has_meta and not self.has_beta:
            fail(f"{self.meta}: a meta-analysis table, but the effect file {self.beta} does "
                 "not exist; the files do not belong together")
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
