"""corvane-meta's likelihood-ratio test under the null hypothesis, against simulation:

1. With k independent estimates of equal variance the statistic is X1 + g(X) (X1 ~ chi2_1,
   X ~ chi2_{k-1}, g(x) = x - k - k log(x/k) for x > k): corvane-meta's stat_lrt equals it
   on simulated pairs, and its p_lrt at fixed statistics equals the tail of a Monte Carlo
   sample of it (within 5 binomial standard errors).
2. Calibration on simulated null pairs: at alpha = 0.01 the rejection rate of p_lrt is
   alpha for equal variances, below alpha for unequal ones (conservative) and above it
   for estimates correlated 0.8 (slightly anti-conservative; 0.0125 in a run of 400,000).

    python3 test_meta_null.py CORVANE_META WORKDIR
"""
import gzip
import math
import os
import subprocess
import sys

import numpy as np

N_PAIRS = 60000


def write_run(prefix, beta, se, R):
    n, k = beta.shape
    with gzip.open(prefix + ".mm.beta.std.txt.gz", "wt", compresslevel=1) as f:
        for i in range(n):
            f.write(f"p{i}:g " + " ".join(f"{beta[i, t]!r} {se[t]!r}" for t in range(k)) + "\n")
    if R is not None:
        line = " ".join(repr(float(x)) for x in R.reshape(-1)) + "\n"
        with gzip.open(prefix + ".mm.corr.txt.gz", "wt", compresslevel=1) as f:
            f.write(line * n)


def run_meta(exe, prefix):
    subprocess.run([exe, prefix, "--no_mvalue", "--nthreads", "4", "--n_digits", "15"], check=True,
                   capture_output=True)
    with gzip.open(prefix + ".meta.txt.gz", "rt") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    col = {name: i for i, name in enumerate(header)}
    return {name: np.array([float(r[col[name]]) for r in rows]) for name in ("stat_lrt", "p_lrt")}


def main():
    exe, work = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(16)
    failures = []

    # 1. The statistic and its null tail.
    for k in (2, 3, 5, 10):
        x1 = rng.chisquare(1, 2_000_000)
        x = rng.chisquare(k - 1, 2_000_000)
        g = np.where(x > k, x - k - k * np.log(np.maximum(x, k) / k), 0.0)
        sample = np.sort(x1 + g)
        quantiles = [0.5, 0.1, 0.01, 0.001]
        s_values = [float(np.quantile(sample, 1 - q)) for q in quantiles]
        # Equal effects in every tissue: the statistic is k beta^2 exactly.
        beta = np.array([[math.sqrt(s / k)] * k for s in s_values])
        null = rng.normal(size=(4000, k))
        prefix = os.path.join(work, f"tail{k}.SNP.0")
        write_run(prefix, np.vstack([beta, null]), np.ones(k), None)
        got = run_meta(exe, prefix)
        for i, s in enumerate(s_values):
            p = got["p_lrt"][i]
            empirical = (sample.size - np.searchsorted(sample, s, side="right")) / sample.size
            se = math.sqrt(p * (1 - p) / sample.size)
            if abs(got["stat_lrt"][i] - s) > 1e-9 * s:
                failures.append(f"k={k}: statistic {got['stat_lrt'][i]} at equal effects, expected {s}")
            if abs(p - empirical) > 5 * se:
                failures.append(f"k={k}: p_lrt({s:.4g}) = {p:.6g}, Monte Carlo {empirical:.6g} +- {se:.2g}")
        w = ((null - null.mean(1, keepdims=True)) ** 2).sum(1)
        closed = k * null.mean(1) ** 2 + np.where(w > k, w - k - k * np.log(np.maximum(w, k) / k), 0.0)
        stat = got["stat_lrt"][len(s_values):]
        worst = np.max(np.abs(stat - closed) / np.maximum(closed, 1e-3))
        if worst > 1e-9:
            failures.append(f"k={k}: stat_lrt differs from X1 + g(X) by {worst:.2g}")
        print(f"k={k}: p_lrt against Monte Carlo at p = {quantiles}; stat_lrt = X1 + g(X) within {worst:.2g}")

    # 2. Calibration at alpha = 0.01.
    def rejections(name, k, rho, se):
        R = np.full((k, k), rho)
        np.fill_diagonal(R, 1.0)
        beta = rng.multivariate_normal(np.zeros(k), np.outer(se, se) * R, size=N_PAIRS)
        prefix = os.path.join(work, f"{name}.SNP.0")
        write_run(prefix, beta, se, R)
        rate = float(np.mean(run_meta(exe, prefix)["p_lrt"] <= 0.01))
        print(f"{name}: k={k}, correlation {rho}, standard errors {list(se)}: {rate:.5f} rejections at 0.01")
        return rate

    sd = math.sqrt(0.01 * 0.99 / N_PAIRS)
    rate = rejections("equal", 3, 0.0, np.ones(3))
    if abs(rate - 0.01) > 5 * sd:
        failures.append(f"equal variances: rejection rate {rate}, expected 0.01")
    rate = rejections("unequal", 3, 0.0, np.array([0.25, 1.0, 4.0]))
    if not rate < 0.01 - 2 * sd:
        failures.append(f"unequal variances: rejection rate {rate}, expected below 0.01")
    rate = rejections("correlated", 3, 0.8, np.ones(3))
    if not 0.0125 - 5 * sd < rate < 0.0125 + 5 * sd:
        failures.append(f"correlation 0.8: rejection rate {rate}, expected about 0.0125")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
