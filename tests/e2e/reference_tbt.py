#!/usr/bin/env python3
"""reference_tbt.py SET RESULT TOLERANCE: the tissue-by-tissue p-values of RESULT (a
tbt.ps.txt.gz of SET.geno/expr/cov.txt, all pairs) against a least-squares fit of each
tissue by QR (numpy) and the t tail of scipy; exit 1 when one is off by more than
TOLERANCE relative. Prints the worst relative error."""
import gzip
import math
import sys

import numpy as np
from scipy import stats

name, result, tolerance = sys.argv[1], sys.argv[2], float(sys.argv[3])
geno = [l.split() for l in open(name + ".geno.txt") if l.strip()]
n = [int(x) for x in geno[0][1:]]
genes = [l.split() for l in open(name + ".expr.txt") if l.strip()]
cov_lines = [l.split() for l in open(name + ".cov.txt") if l.strip()][1:]
cov = [np.array([float(x) for x in c]) for c in cov_lines]
got = [l.split() for l in gzip.open(result, "rt") if l.strip()]

worst, i = 0.0, 0
for snp_line in geno[1:]:
    snp = np.array([float(x) for x in snp_line[3:]])
    for gene in genes:
        y = np.array([float(x) for x in gene[3:]])
        o = 0
        for k, nk in enumerate(n):
            rows = slice(o, o + nk)
            o += nk
            X = np.column_stack([np.ones(nk)] + [c[rows] for c in cov] + [snp[rows]])
            Q, R = np.linalg.qr(X)
            b = np.linalg.solve(R, Q.T @ y[rows])
            r = y[rows] - X @ b
            df = nk - X.shape[1]
            Rinv = np.linalg.inv(R)
            se = math.sqrt((r @ r / df) * (Rinv @ Rinv.T)[-1, -1])
            p = 2 * stats.t.sf(abs(b[-1] / se), df)
            worst = max(worst, abs(float(got[i][1 + k]) - p) / p)
        i += 1
print("worst relative error %.3g" % worst)
sys.exit(0 if worst <= tolerance else 1)
