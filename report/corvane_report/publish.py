"""Putting a finished report in place of its folder, deleting nothing the report did not
write.

A report folder holds a manifest (manifest.sha256, in the format of sha256sum) of the
files the report wrote. An existing folder is replaced only when it is empty or holds
nothing but its manifest and files that match it; never when it holds an input of the
run. The new report is built under a temporary name beside the folder and swapped in at
the end, together with the tidy table, so a failed run leaves the earlier ones as they
were.
"""

import hashlib
import os
import re
import stat
import sys
import tempfile

from .common import PROG, fail

MANIFEST = "manifest.sha256"
_MANIFEST_LINE = re.compile(r"([0-9a-f]{64})  ([^/\n]+)\n")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_manifest(directory):
    """Lists every file of the freshly built report folder in its manifest."""
    names = sorted(os.listdir(directory))
    try:
        text = "".join(f"{sha256_of(os.path.join(directory, n))}  {n}\n" for n in names)
        with open(os.path.join(directory, MANIFEST), "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        fail(f"{directory}: cannot write the manifest: {e.strerror or e}")


def earlier_report(path):
    """(names, None) when the folder may be replaced: the files of an earlier report in it
    (none for an empty folder); else (None, why not)."""
    try:
        names = sorted(os.listdir(path))
    except OSError as e:
        return None, f"cannot list it: {e.strerror or e}"
    if not names:
        return [], None
    if MANIFEST not in names:
        return None, f"it holds {names[0]} and no {MANIFEST} of a report"
    try:
        with open(os.path.join(path, MANIFEST), encoding="utf-8") as f:
            lines = f.readlines()
    except (OSError, UnicodeDecodeError) as e:
        return None, f"its {MANIFEST} cannot be read ({getattr(e, 'strerror', None) or e})"
    listed = {}
    for line in lines:
        m = _MANIFEST_LINE.fullmatch(line)
        if not m or m.group(2) in (".", "..", MANIFEST):
            return None, f"its {MANIFEST} is not a report's"
        listed[m.group(2)] = m.group(1)
    for n in names:
        if n == MANIFEST:
            continue
        if n not in listed:
            return None, f"it holds {n}, which the report did not write"
        full = os.path.join(path, n)
        try:
            if not stat.S_ISREG(os.lstat(full).st_mode) or sha256_of(full) != listed[n]:
                return None, f"{n} changed since the report wrote it"
        except OSError as e:
            return None, f"{n} cannot be read ({e.strerror or e})"
    return names, None


def _inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def check_out_dir(out, inputs, table=None):
    """Refuses a DIR that is not a directory, holds an input of the run or files no report
    wrote, and a table FILE that is an input or lies in DIR. Returns the names of the
    earlier report's files in DIR (empty when there is none)."""
    real_out = os.path.realpath(out)
    if table is not None:
        real_table = os.path.realpath(table)
        if any(real_table == os.path.realpath(f) for f in inputs):
            fail(f"{table}: is an input of this run; not writing the table over it")
        if _inside(real_table, real_out):
            fail(f"{table}: lies in the report folder {out}; give the table a path outside it")
        if os.path.isdir(table):
            fail(f"{table}: is a directory; --table names the table's file")
    if not os.path.lexists(out):
        parent = os.path.dirname(os.path.abspath(out))
        if not os.path.isdir(parent):
            fail(f"{parent}: no such directory")
        return []
    if not os.path.isdir(out) or os.path.islink(out):
        fail(f"{out}: exists and is not a directory")
    for f in inputs:
        if _inside(os.path.realpath(f), real_out):
            fail(f"{out}: holds {f}, an input of this run; choose another folder for the "
                 "report")
    names, why = earlier_report(out)
    if names is None:
        fail(f"{out}: exists and is neither empty nor an earlier report; not replacing it "
             f"({why})")
    return names


def _remove_earlier(old, names):
    """Deletes the earlier report, moved to old/report: its listed files, then the folders
    if that emptied them; whatever else appeared meanwhile is kept, with a warning."""
    report = os.path.join(old, "report")
    try:
        for n in names:
            os.unlink(os.path.join(report, n))
        os.rmdir(report)
        os.rmdir(old)
    except OSError:
        print(f"{PROG}: warning: {old}: kept; it holds files the earlier report did not "
              "write", file=sys.stderr)


def publish(tmp, out, inputs, table):
    """Swaps the finished report folder tmp (and the finished table, if any) in for the
    earlier ones. Until the last step nothing earlier is lost; a failed step puts the
    earlier report back."""
    names = check_out_dir(out, inputs, table.path if table else None)
    write_manifest(tmp)
    absout = os.path.abspath(out)
    old = None
    try:
        if os.path.isdir(out):
            old = tempfile.mkdtemp(dir=os.path.dirname(absout),
                                   prefix=os.path.basename(absout) + ".old-")
            os.rename(out, os.path.join(old, "report"))
        os.rename(tmp, out)
    except OSError as e:
        if old and not os.path.lexists(out):
            os.rename(os.path.join(old, "report"), out)
            os.rmdir(old)
        fail(f"{out}: cannot put the report in place: {e.strerror or e}")
    if table is not None:
        try:
            table.publish()
        except BaseException:
            os.rename(out, tmp)  # the caller removes tmp
            if old:
                os.rename(os.path.join(old, "report"), out)
                os.rmdir(old)
            raise
    if old:
        _remove_earlier(old, names)
