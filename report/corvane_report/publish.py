"""Putting a finished report in place of its folder."""

import os
import shutil
import tempfile

from .common import fail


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
