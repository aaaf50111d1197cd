"""The tidy table: one tab-separated line per pair and tissue."""

import gzip
import math
import os
import tempfile

import numpy as np

from .common import fail
from .reading import split_label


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
