#!/usr/bin/env python3
"""compare_results.py A B [--skip FILE_SUFFIX ...]: the result files of two runs (output
prefixes A and B) agree: the same files, lines, labels and not-a-numbers, every number
within 1e-9 relative or 1e-12 absolute, and the tissue-by-tissue p-values within 1e-10
relative. Prints the worst difference per file; exit status 1 on any disagreement.

Standard library only."""

import gzip
import math
import os
import sys

SUFFIXES = ["tbt.ps.txt.gz", "mm.beta.std.txt.gz", "mm.corr.txt.gz", "mm.sigmag.txt.gz"]


def read(path):
    with gzip.open(path, "rt") as f:
        return f.read().split("\n")


def number(token):
    try:
        return float(token)
    except ValueError:
        return None


def compare(path_a, path_b, relative):
    a, b = read(path_a), read(path_b)
    problems, worst = [], (0.0, None)
    if len(a) != len(b):
        return ["%d lines against %d" % (len(a), len(b))], worst
    for n, (line_a, line_b) in enumerate(zip(a, b), 1):
        fa, fb = line_a.split(), line_b.split()
        if len(fa) != len(fb):
            problems.append("line %d: %d fields against %d" % (n, len(fa), len(fb)))
            continue
        for x, y in zip(fa, fb):
            vx, vy = number(x), number(y)
            if vx is None or vy is None or math.isnan(vx) or math.isnan(vy):
                if x != y:
                    problems.append("line %d: %s against %s" % (n, x, y))
                continue
            if vx == vy:
                continue
            d = abs(vx - vy)
            r = d / max(abs(vx), abs(vy))
            if r > worst[0]:
                worst = (r, "line %d: %s against %s" % (n, x, y))
            if r > relative and d > 1e-12:
                problems.append("line %d: %s against %s (relative %.3g)" % (n, x, y, r))
    return problems, worst


def main():
    a, b = sys.argv[1], sys.argv[2]
    skip = sys.argv[sys.argv.index("--skip") + 1:] if "--skip" in sys.argv else []
    failed = False
    for suffix in SUFFIXES:
        pa, pb = a + "." + suffix, b + "." + suffix
        if os.path.exists(pa) != os.path.exists(pb):
            print("%s: exists in one run only" % suffix)
            failed = True
            continue
        if not os.path.exists(pa) or suffix in skip:
            continue
        problems, worst = compare(pa, pb, 1e-10 if suffix.startswith("tbt") else 1e-9)
        print("%s: worst relative difference %.3g %s" % (suffix, worst[0], worst[1] or ""))
        for p in problems[:10]:
            print("  " + p)
        failed = failed or bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
