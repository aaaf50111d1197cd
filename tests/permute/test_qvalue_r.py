#!/usr/bin/env python3
"""The q-values of the C++ engine against R's qvalue package (Debian r-bioc-qvalue).

    test_qvalue_r.py PERMUTE_DRIVER

Exits 77 (skipped) where Rscript or the package is missing. Per case: π₀ by the
bootstrap closed form and the q-values (R: qvalue(p, pi0.method = "bootstrap")), and
π₀ = 1 against qvalue(p, pi0 = 1) and p.adjust(p, "BH"). Where the largest p is below
0.95 the λ grid stops at it; R is then given that grid (when it keeps the 4 values R
asks for).
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

DRIVER = sys.argv[1]
SKIP = 77

R_SCRIPT = r"""
suppressPackageStartupMessages(library(qvalue))
args <- commandArgs(trailingOnly = TRUE)
out <- file(args[2], "w")
for (line in readLines(args[1])) {
  v <- strsplit(line, " ")[[1]]
  L <- as.integer(v[1])
  p <- suppressWarnings(as.numeric(v[-(1:(L + 1))]))
  q <- if (L == 0) qvalue(p, pi0.method = "bootstrap", lfdr.out = FALSE)
       else qvalue(p, lambda = as.numeric(v[2:(L + 1)]), pi0.method = "bootstrap", lfdr.out = FALSE)
  bh <- qvalue(p, pi0 = 1, lfdr.out = FALSE)$qvalues
  adj <- p.adjust(p, "BH")
  f <- function(x) paste(ifelse(is.na(x), "nan", sprintf("%.17g", x)), collapse = " ")
  writeLines(c(f(q$pi0), f(q$qvalues), f(bh), f(adj)), out)
}
close(out)
"""


def rel(a, b):
    if math.isnan(a) and math.isnan(b):
        return 0.0
    if math.isnan(a) or math.isnan(b):
        return math.inf
    return abs(a - b) / max(abs(b), 1e-300)


def lambdas(largest):
    lam = np.minimum(0.05 + np.arange(19) * 0.05, 0.95)
    return lam[lam <= largest]


def main():
    if shutil.which("Rscript") is None:
        print("Rscript not found: skipped")
        return SKIP
    probe = subprocess.run(["Rscript", "-e", "library(qvalue)"], capture_output=True)
    if probe.returncode != 0:
        print("R package qvalue not installed: skipped")
        return SKIP
    rng = np.random.default_rng(4242)
    cases = [
        rng.uniform(size=500),
        np.concatenate([rng.uniform(size=300), rng.beta(0.15, 10, 200)]),
        np.round(rng.uniform(size=200), 2),  # ties
        np.concatenate([rng.uniform(size=50), [0.95, 0.95]]),  # λ = 0.95 reaches the largest p
        np.concatenate([rng.uniform(0, 0.6, 80), [math.nan, math.nan]]),  # grid cut at 0.6
        np.concatenate([rng.beta(0.3, 5, 30), [0.97]]),
        rng.uniform(size=7),
        np.concatenate([rng.uniform(0, 1e-6, 20), rng.uniform(size=20)]),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        cin, cout = os.path.join(d, "c.txt"), os.path.join(d, "c.out")
        rin, rout, rs = os.path.join(d, "r.txt"), os.path.join(d, "r.out"), os.path.join(d, "q.R")
        with open(cin, "w") as f, open(rin, "w") as g:
            for p in cases:
                text = " ".join("nan" if math.isnan(x) else repr(float(x)) for x in p)
                f.write(f"{len(p)} nan\n{text}\n{len(p)} 1\n{text}\n")
                largest = np.nanmax(p)
                lam = lambdas(largest) if largest < 0.95 else np.array([])
                assert lam.size == 0 or lam.size >= 4
                g.write(" ".join([str(lam.size)] + [repr(float(x)) for x in lam] +
                                 ["NA" if math.isnan(x) else repr(float(x)) for x in p]) + "\n")
        with open(rs, "w") as f:
            f.write(R_SCRIPT)
        subprocess.run([DRIVER, "qvalues", cin, cout], check=True)
        subprocess.run(["Rscript", rs, rin, rout], check=True)
        ours = [line.split()[1:] for line in open(cout)]
        theirs = [line.split() for line in open(rout)]
    for i in range(len(cases)):
        pi0, q, _, q_bh = (np.array(x, dtype=float) for x in ours[4 * i:4 * i + 4])
        r_pi0, r_q, r_bh, r_adj = (np.array(x, dtype=float) for x in theirs[4 * i:4 * i + 4])
        checks = [
            (rel(pi0[0], r_pi0[0]) <= 1e-14, f"pi0 {pi0[0]!r} against R's {r_pi0[0]!r}"),
            (max(map(rel, q, r_q)) <= 1e-13, "q-values against R's qvalue"),
            (max(map(rel, q_bh, r_bh)) <= 1e-13, "pi0 1 against qvalue(p, pi0 = 1)"),
            (max(map(rel, q_bh, r_adj)) <= 1e-13, "pi0 1 against p.adjust(p, 'BH')"),
        ]
        for ok, what in checks:
            if not ok:
                failures.append(f"case {i}: {what}")
                print(f"FAIL: case {i}: {what}")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"{len(cases)} cases agree with R's qvalue")
    return 0


if __name__ == "__main__":
    sys.exit(main())
