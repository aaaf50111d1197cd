"""corvane-meta against the independent reference of meta_reference.py on a table of seeded
cases, every column at 15 digits: within 1e-8 relative (p_lrt 1e-6, m-values of the Markov
chain 0.01), NA in the same places; the summary line's count of pairs whose covariance is
not positive definite.

    python3 test_meta_reference.py CORVANE_META WORKDIR
"""
import gzip
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meta_reference as ref  # noqa: E402

NAN = float("nan")


def corr_matrix(rng, T, rho=None):
    if rho is not None:
        R = np.full((T, T), rho)
        np.fill_diagonal(R, 1.0)
        return R
    A = rng.normal(size=(T, T + 2))
    C = A @ A.T
    d = np.sqrt(np.diag(C))
    return C / np.outer(d, d)


def cases():
    """(name, beta, se, R or None, chain): R None is the identity, written as such."""
    rng = np.random.default_rng(20261221)
    out = []
    def add(name, beta, se, R, chain=False):
        out.append((name, np.asarray(beta, float), np.asarray(se, float), R, chain))
    T = 3
    add("k0", [NAN] * 3, [0.1, 0.2, 0.3], np.eye(3))
    add("k1", [0.3, NAN, NAN], [0.1, 0.2, 0.3], np.eye(3))
    add("k1 zero se", [0.3, 0.2, 0.1], [0.1, 0.0, -1.0], corr_matrix(rng, 3))
    add("k2 identity equal", [0.2, -0.1], [0.15, 0.15], None)
    add("k2 correlated unequal", [0.5, 0.1], [0.1, 0.3], corr_matrix(rng, 2, 0.4))
    for i in range(4):
        add(f"k3 correlated {i}", rng.normal(0, 0.3, T), rng.uniform(0.08, 0.3, T), corr_matrix(rng, T))
    add("k3 nan tissue", [0.4, NAN, -0.2, 0.1], [0.1, 0.1, 0.2, 0.15], corr_matrix(rng, 4))
    add("k3 equal identity", [0.3, 0.3, 0.3], [0.2, 0.2, 0.2], None)
    add("k3 equal null", rng.normal(0, 1, 3), [1.0, 1.0, 1.0], None)
    add("k9 correlated", rng.normal(0.2, 0.3, 9), rng.uniform(0.05, 0.4, 9), corr_matrix(rng, 9))
    add("k9 identity unequal", rng.normal(0.0, 0.4, 9), rng.uniform(0.05, 0.4, 9), None)
    add("near-singular R", [0.31, 0.29, 0.1], [0.1, 0.1, 0.2],
        np.array([[1, 0.99999, 0.3], [0.99999, 1, 0.3], [0.3, 0.3, 1.0]]))
    add("singular R", [0.31, 0.29, 0.1], [0.1, 0.1, 0.2],
        np.array([[1, 1, 0.3], [1, 1, 0.3], [0.3, 0.3, 1.0]]))
    add("indefinite R", [0.31, 0.29, 0.1], [0.1, 0.1, 0.2],
        np.array([[1, 0.9, -0.9], [0.9, 1, 0.9], [-0.9, 0.9, 1.0]]))
    add("strong heterogeneity", [1.5, -1.2, 0.05, 2.0], [0.1, 0.12, 0.1, 0.15], corr_matrix(rng, 4))
    add("strong shared effect", [1.1, 1.2, 0.95], [0.05, 0.06, 0.05], corr_matrix(rng, 3))
    # Profile likelihoods with two interior local maxima (the larger second), and with an
    # interior local maximum below the value at tau^2 = 0.
    add("two maxima", [0.4459017263134089, 3.7639730791730615, 0.0991569909445757],
        [0.07824500840833494, 0.9939853053368711, 0.1459563615312536], None)
    add("two maxima k5", [-4.5399345024649875, 3.0894412204672412, 0.21365658835067622,
                          0.0669078444492739, -5.359604000550681],
        [0.9360407780384217, 1.6421038542928958, 0.019507991235081266, 0.030341721460753774,
         1.8982127304954164], None)
    add("interior maximum below zero", [-0.14506879952644494, -1.9414148344443878,
                                        -0.14089707327881978, -0.36448409593324255],
        [0.40604103873442293, 0.6212962421626043, 0.11221611893393979, 2.335449319849414], None)
    # On either side of the edge of tau^2_ML = 0 (the slope at 0 changes sign) with unequal
    # variances and the mixed model's nearly diagonal R, where Q lies well above what the
    # bounds that skip the profile's scan accept: a bound too loose gives 0 for the pairs
    # beyond the edge.
    R_mm = np.eye(3)
    R_mm[0, 1] = R_mm[1, 0] = 2e-5
    R_mm[1, 2] = R_mm[2, 1] = 3e-5
    R_mm[0, 2] = R_mm[2, 0] = 6e-10
    for direction, s in (([1, -1, 0], 0.15992994154476758), ([1, -1, 0], 0.16025012160792027),
                         ([2, -1, -1], 0.09353027019675825), ([2, -1, -1], 0.09371751798493994),
                         ([-1, 2, -1], 0.10970871111061195), ([-1, 2, -1], 0.10992834816989244)):
        add(f"tau2 edge {direction} {s:.4f}", 0.1 + s * np.asarray(direction, float), [0.12, 0.16, 0.2], R_mm)
    add("far tail", [2.0, 2.1, 1.9], [0.1, 0.1, 0.1], None)
    add("far tail correlated", [3.0, 2.6, 3.3, 2.9], [0.1, 0.12, 0.1, 0.11], corr_matrix(rng, 4, 0.3))
    add("k14 correlated", rng.normal(0.1, 0.25, 14), rng.uniform(0.08, 0.3, 14), corr_matrix(rng, 14))
    add("k16 chain", rng.normal(0.15, 0.25, 16), rng.uniform(0.08, 0.3, 16), corr_matrix(rng, 16), True)
    add("k16 chain signs", np.r_[rng.normal(0.6, 0.1, 8), rng.normal(-0.6, 0.1, 8)],
        rng.uniform(0.15, 0.25, 16), corr_matrix(rng, 16, 0.2), True)
    add("k18 identity", rng.normal(0.1, 0.3, 18), rng.uniform(0.08, 0.3, 18), None)
    add("k20 lapack", rng.normal(0.1, 0.3, 20), rng.uniform(0.08, 0.3, 20), corr_matrix(rng, 20), True)
    return out


def write_run(prefix, group):
    T = len(group[0][1])
    with gzip.open(prefix + ".mm.beta.std.txt.gz", "wt") as fb, \
         gzip.open(prefix + ".mm.corr.txt.gz", "wt") as fc:
        for i, (name, beta, se, R, _) in enumerate(group):
            fields = [f"rs{i}:case{i}"] + [repr(float(x)) for pair in zip(beta, se) for x in pair]
            fb.write(" ".join(fields) + "\n")
            Rw = np.eye(T) if R is None else R
            fc.write(" ".join(repr(float(x)) for x in Rw.reshape(-1)) + "\n")


def read_table(path):
    with gzip.open(path, "rt") as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    return header, [line.split("\t") for line in lines[1:]]


def close(a, b, tol):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= tol * max(abs(a), abs(b)) + 1e-300 or abs(a - b) <= 1e-14


def main():
    exe, work = sys.argv[1], sys.argv[2]
    failures, worst = [], {}
    by_T = {}
    for case in cases():
        by_T.setdefault(len(case[1]), []).append(case)
    not_pd_expected = 0
    for T, group in sorted(by_T.items()):
        prefix = os.path.join(work, f"ref{T}.SNP.0")
        write_run(prefix, group)
        run = subprocess.run([exe, prefix, "--n_digits", "15"], capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"T={T}: status {run.returncode}: {run.stderr}")
            continue
        header, rows = read_table(prefix + ".meta.txt.gz")
        assert header[:17] == ["snp", "gene"] + ref.COLUMNS, header
        assert header[17:] == [f"m_{t + 1}" for t in range(T)], header
        not_pd = 0
        for (name, beta, se, R, chain), row in zip(group, rows):
            want, m, pd = ref.analyse(beta, se, R)
            not_pd += 0 if pd else 1
            values = [NAN if v == "NA" else float(v) for v in row[2:]]
            for col, got in zip(ref.COLUMNS + [f"m_{t + 1}" for t in range(T)], values):
                expect = want[col] if col in want else m[int(col[2:]) - 1]
                if col.startswith("m_") and chain:
                    ok = (math.isnan(got) and math.isnan(expect)) or abs(got - expect) <= 0.01
                    err = 0.0 if math.isnan(expect) else abs(got - expect)
                    key = "m (chain, absolute)"
                else:
                    tol = 1e-6 if col == "p_lrt" else 1e-8
                    ok = close(got, expect, tol)
                    err = 0.0 if math.isnan(expect) or expect == got else (
                        abs(got - expect) / abs(expect) if abs(expect) > 1e-12 else abs(got - expect))
                    key = "m" if col.startswith("m_") else col
                worst[key] = max(worst.get(key, 0.0), err if math.isfinite(err) else 0.0)
                if not ok:
                    failures.append(f"{name}: {col} = {got!r}, reference {expect!r}")
        not_pd_expected += not_pd
        summary = f"{not_pd} with a covariance matrix that is not positive definite (NA)"
        if summary not in run.stderr:
            failures.append(f"T={T}: summary '{run.stderr.strip()}' lacks '{summary}'")
    print("worst differences:", ", ".join(f"{k} {v:.2g}" for k, v in worst.items()))
    for f in failures:
        print("FAIL:", f)
    if not_pd_expected != 2:
        print("FAIL: the table should hold two pairs that are not positive definite")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
