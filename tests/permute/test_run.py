#!/usr/bin/env python3
"""CorvaneMM's gene-level pass and its --tbt_stats file, through the program, against the
numpy/scipy reference (reference.py).

    test_run.py CORVANEMM

Seeded data sets are written here and run through the program. Per gene and tissue the
reference finds the cis SNPs, the nominal lead (least squares by numpy, the smallest p, the
first SNP on ties) and its effect; the lead SNP and its p must be the program's exactly (the
p the p-value file prints), the effect within 1e-9. The permutation bests the program wrote
(<prefix>.tbt.permutations, read here from its documented format) must equal a brute-force
computation over the reference's permutations within single precision; from those bests the
reference recomputes the effective df, the beta shapes, p_empirical, p_beta and, per tissue,
the q-values, within 1e-6 of the gene table. Genes without a cis SNP, with one, constant in
a tissue; a duplicate SNP (a tie), a SNP without a call, a SNP constant in a tissue; a full
run (mixed model) beside a --tbtonly one; the literal engine; 1 and 10,000 permutations;
--pi0 1 (Benjamini-Hochberg). The --tbt_stats lines against the same least-squares fits and
the tissues' allele frequencies.
"""
import gzip
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its BLAS
import numpy as np
import scipy.stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference as ref  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
failures = []
worst = {}


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def rel(a, b):
    if math.isnan(a) and math.isnan(b):
        return 0.0
    if math.isnan(a) or math.isnan(b):
        return math.inf
    return abs(a - b) / max(abs(b), 1e-300)


def num(text):
    return math.nan if text == "NA" else float(text)


# ---- the data ----

class DataSet:
    """T tissues of n_k samples, C covariates per sample, SNPs (calls 0/1/2, NaN missing) and
    genes with chromosome and position (None: NA)."""

    def __init__(self, n, C, rng):
        self.n = list(n)
        self.T = len(n)
        self.N = sum(n)
        self.C = C
        self.offset = np.concatenate([[0], np.cumsum(n)[:-1]]).astype(int)
        self.cov = rng.standard_normal((C, self.N))
        self.snps = []  # (id, chr, pos, calls with NaN for missing)
        self.genes = []  # (id, chr or None, pos or None, values)
        self.dosage = False  # the SNPs' values are dosages

    def write(self, d):
        tissue_line = f"{self.T} " + " ".join(map(str, self.n))
        with open(os.path.join(d, "geno.txt"), "w") as f:
            f.write(tissue_line + "\n")
            for sid, c, p, x in self.snps:
                if self.dosage:
                    f.write(f"{sid} {c} {p} " + " ".join(repr(float(v)) for v in x) + "\n")
                else:
                    f.write(f"{sid} {c} {p} " + " ".join("9" if math.isnan(v) else str(int(v)) for v in x) + "\n")
        with open(os.path.join(d, "expr.txt"), "w") as f:
            for gid, c, p, y in self.genes:
                f.write(f"{gid} {'NA' if c is None else c} {'NA' if p is None else p} "
                        + " ".join(repr(float(v)) for v in y) + "\n")
        with open(os.path.join(d, "cov.txt"), "w") as f:
            f.write(tissue_line + "\n")
            for row in self.cov:
                f.write(" ".join(repr(float(v)) for v in row) + "\n")
        with open(os.path.join(d, "K.txt"), "w") as f:
            for i in range(self.N):
                f.write(" ".join("1" if i == j else "0" for j in range(self.N)) + "\n")

    def filled(self, x):
        """The calls as the program fits them: a missing call is the mean of the observed."""
        x = np.array(x, dtype=float)
        miss = np.isnan(x)
        if miss.all():
            return None
        x[miss] = x[~miss].mean()
        return x

    def tissue(self, k):
        return slice(self.offset[k], self.offset[k] + self.n[k])


def least_squares(cov, g, y):
    """beta, se, t, p of the SNP in y ~ 1 + cov + g; NaN when g is constant."""
    n = y.size
    if np.all(g == g[0]) or np.all(y == y[0]):
        return (math.nan,) * 4
    X = np.column_stack([np.ones(n), cov.T, g])
    coef, *_ = np.linalg.lstsq(X, y, rcond=None)
    resid = y - X @ coef
    df = n - X.shape[1]
    s2 = resid @ resid / df
    se = math.sqrt(s2 * np.linalg.inv(X.T @ X)[-1, -1])
    t = coef[-1] / se
    return coef[-1], se, t, 2 * scipy.stats.t.sf(abs(t), df)


# ---- the program's files ----

def read_permutation_file(path):
    """The permutation bests as permute.h and gene_table.h document the file."""
    data = open(path, "rb").read()
    check(data[:8] == b"CVMMPRM1", f"{path}: the magic bytes")
    check(zlib.crc32(data[:-4]) == struct.unpack("<I", data[-4:])[0], f"{path}: the checksum")
    at = 8

    def take(fmt):
        nonlocal at
        v = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return v if len(v) > 1 else v[0]

    def text():
        length = take("I")
        nonlocal at
        s = data[at:at + length].decode()
        at += length
        return s

    T, C, count = take("I"), take("I"), take("I")
    seed = take("Q")
    n = [take("I") for _ in range(T)]
    genes = [text() for _ in range(take("I"))]
    cells = {}
    for g in genes:
        for k in range(T):
            n_snps = take("q")
            cell = {"n_snps": n_snps, "lead": None, "bests": None}
            if n_snps > 0:
                if take("B"):
                    index = take("q")
                    snp = text()
                    distance = take("q")
                    beta, se, p, abs_r = take("dddd")
                    cell["lead"] = dict(index=index, snp=snp, distance=distance, beta=beta, se=se,
                                        p=p, abs_r=abs_r)
                cell["bests"] = np.array(take(f"{count + 1}f"), dtype=float).reshape(-1)
            cells[(g, k)] = cell
    check(at == len(data) - 4, f"{path}: nothing after the last gene")
    return dict(T=T, C=C, count=count, seed=seed, n=n, genes=genes, cells=cells)


def read_table(path):
    with gzip.open(path, "rt") as f:
        lines = f.read().split("\n")
    check(lines[-1] == "", f"{path}: ends with a line break")
    header = lines[0].split("\t")
    return header, [line.split("\t") for line in lines[1:-1]]


def run(d, out, *options):
    args = [PROGRAM, "--expr", "expr.txt", "--geno", "geno.txt", "--matrix", "K.txt", "--cov",
            "cov.txt", "--corvane_bin_path", "/opt/none", "--output", out, *options]
    done = subprocess.run(args, cwd=d, capture_output=True, text=True)
    check(done.returncode == 0, f"{out}: status {done.returncode}: {done.stderr[-500:]}")
    return os.path.join(d, out + ".SNP.0")


# ---- the reference ----

def expected(ds, window, analysed):
    """Per (gene, tissue): the cis SNPs (indices into ds.snps, file order, among analysed) and
    the reference lead with its fit."""
    out = {}
    for gid, gc, gp, y in ds.genes:
        cis = [i for i, (sid, c, p, x) in enumerate(ds.snps)
               if analysed[i] and gc is not None and gp is not None and c == gc and abs(p - gp) <= window]
        for k in range(ds.T):
            sl = ds.tissue(k)
            fits = [least_squares(ds.cov[:, sl], ds.filled(ds.snps[i][3])[sl], y[sl]) for i in cis]
            ps = [f[3] for f in fits]
            lead = None
            finite = [j for j, p in enumerate(ps) if math.isfinite(p)]
            if finite:
                best = min(ps[j] for j in finite)
                j = next(j for j in finite if ps[j] == best)
                lead = (cis[j], fits[j])
            out[(gid, k)] = (cis, lead)
    return out


def check_run(name, ds, prefix, window, seed, count, analysed, pi0=None, brute=True):
    header, rows = read_table(prefix + ".tbt.genes.txt.gz")
    check(header == ["gene", "tissue", "n_snps", "lead_snp", "lead_distance", "lead_beta", "lead_se",
                     "lead_p", "df", "effective_df", "beta_shape1", "beta_shape2", "p_empirical",
                     "p_beta", "q"], f"{name}: the header")
    check([(r[0], r[1]) for r in rows] == [(g[0], str(k + 1)) for g in ds.genes for k in range(ds.T)],
          f"{name}: a line per gene and tissue, in expression-file order")
    check(all(len(r) == 15 for r in rows), f"{name}: 15 fields a line")
    perm = read_permutation_file(prefix + ".tbt.permutations")
    check((perm["T"], perm["C"], perm["count"], perm["seed"], perm["n"]) ==
          (ds.T, ds.C, count, seed % (1 << 64), ds.n), f"{name}: the permutation file's header")
    # The p-value file's text of each pair, for the exact lead p.
    p_text = {}
    with gzip.open(prefix + ".tbt.ps.txt.gz", "rt") as f:
        for line in f:
            label, *ps = line.split()
            p_text[tuple(label.rsplit(":", 1))] = ps
    want = expected(ds, window, analysed)
    perms = [ref.permutations(seed, k, ds.n[k], count) for k in range(ds.T)]
    p_beta_ref = {k: [] for k in range(ds.T)}
    p_beta_got = {k: [] for k in range(ds.T)}
    q_got = {k: [] for k in range(ds.T)}
    for r in rows:
        gid, k = r[0], int(r[1]) - 1
        cis, lead = want[(gid, k)]
        cell = perm["cells"][(gid, k)]
        where = f"{name} {gid} tissue {k + 1}"
        check(int(r[2]) == len(cis) == cell["n_snps"], f"{where}: n_snps {r[2]} against {len(cis)}")
        if not cis:
            check(r[3:] == ["NA"] * 12, f"{where}: no cis SNP, NA throughout")
            p_beta_ref[k].append(math.nan)
            p_beta_got[k].append(math.nan)
            q_got[k].append(math.nan)
            continue
        df = ds.n[k] - ds.C - 2
        check(r[8] == str(df), f"{where}: df {r[8]}")
        if lead is None:
            check(r[3:8] == ["NA"] * 5 and all(v == "NA" for v in r[9:]),
                  f"{where}: no SNP with a p-value, the lead and the statistics NA")
            p_beta_ref[k].append(math.nan)
            p_beta_got[k].append(math.nan)
            q_got[k].append(math.nan)
            continue
        i, (beta, se, t, p) = lead
        sid, _, spos, _ = ds.snps[i]
        gpos = next(g[2] for g in ds.genes if g[0] == gid)
        check(r[3] == sid, f"{where}: lead SNP {r[3]} against {sid}")
        check(r[4] == str(spos - gpos), f"{where}: lead distance")
        check(r[7] == p_text[(sid, gid)][k], f"{where}: lead p {r[7]} is the p-value file's {p_text[(sid, gid)][k]}")
        for label, got, w in (("lead_beta", num(r[5]), beta), ("lead_se", num(r[6]), se),
                              ("lead_p", num(r[7]), p)):
            check(rel(got, w) <= 1e-9, f"{where}: {label} {got!r} against {w!r}")
            worst[label] = max(worst.get(label, 0.0), rel(got, w))
        bests = cell["bests"]
        if brute:
            sl = ds.tissue(k)
            snps = np.array([ds.filled(ds.snps[j][3])[sl] for j in cis])
            y = next(g[3] for g in ds.genes if g[0] == gid)[sl]
            b_ref, _ = ref.brute_force_bests(ds.cov[:, sl], snps, y, np.ones(len(cis), dtype=bool),
                                             perms[k])
            err = np.abs(bests - b_ref).max()
            check(err <= 2e-5, f"{where}: bests within single precision of brute force ({err:.1e})")
            worst["bests"] = max(worst.get("bests", 0.0), err)
        abs_r = abs(t) / math.sqrt(t * t + df)
        st = ref.gene_statistics(bests[1:], bests[0], abs_r, df)
        for j, label in enumerate(("effective_df", "beta_shape1", "beta_shape2", "p_empirical", "p_beta")):
            got = num(r[9 + j])
            tol = 1e-12 if label == "p_empirical" else 1e-6
            check(rel(got, st[j]) <= tol, f"{where}: {label} {got!r} against {st[j]!r}")
            worst[label] = max(worst.get(label, 0.0), rel(got, st[j]))
        p_beta_ref[k].append(st[4])
        p_beta_got[k].append(num(r[13]))
        q_got[k].append(num(r[14]))
    for k in range(ds.T):
        q_ref, _ = ref.qvalues(np.array(p_beta_ref[k]), pi0)
        for g, (a, b) in enumerate(zip(q_got[k], q_ref)):
            check(rel(a, b) <= 1e-6, f"{name} tissue {k + 1} gene {ds.genes[g][0]}: q {a!r} against {b!r}")
            worst["q"] = max(worst.get("q", 0.0), rel(a, b))
    return rows, perm


def check_stats(name, ds, prefix, window, analysed):
    header, rows = read_table(prefix + ".tbt.stats.txt.gz")
    check(header == ["snp", "gene", "tissue", "distance", "maf", "beta", "se", "t", "p"],
          f"{name}: the --tbt_stats header")
    want = []
    for i, (sid, c, p, x) in enumerate(ds.snps):
        if not analysed[i]:
            continue
        g_all = ds.filled(x)
        for gid, gc, gp, y in ds.genes:
            if gc is None or gp is None or c != gc or abs(p - gp) > window:
                continue
            for k in range(ds.T):
                sl = ds.tissue(k)
                calls = np.array(x[sl])
                obs = calls[~np.isnan(calls)]
                f = obs.mean() / 2 if obs.size else math.nan
                want.append((sid, gid, k + 1, p - gp, min(f, 1 - f),
                             least_squares(ds.cov[:, sl], g_all[sl], y[sl])))
    check(len(rows) == len(want), f"{name}: a --tbt_stats line per pair and tissue ({len(rows)} against {len(want)})")
    for r, (sid, gid, k, dist, maf, fit) in zip(rows, want):
        where = f"{name} {sid}:{gid} tissue {k}"
        check(r[:4] == [sid, gid, str(k), str(dist)], f"{where}: the line's pair {r[:4]}")
        check(rel(num(r[4]), maf) <= 1e-12, f"{where}: maf {r[4]} against {maf}")
        for j, label in enumerate(("beta", "se", "t", "p")):
            got = num(r[5 + j])
            check(rel(got, fit[j]) <= 1e-9, f"{where}: {label} {got!r} against {fit[j]!r}")
            worst["stats " + label] = max(worst.get("stats " + label, 0.0), rel(got, fit[j]))


def main():
    rng = np.random.default_rng(20261222)
    window = 250000
    # Three tissues of 30, 25 and 35 samples, two covariates.
    ds = DataSet((30, 25, 35), 2, rng)
    N = ds.N
    pos1 = np.sort(rng.choice(np.arange(100000, 3000000), 200, replace=False))
    pos2 = np.sort(rng.choice(np.arange(100000, 2000000), 60, replace=False))
    for i, p in enumerate(pos1):
        x = rng.binomial(2, rng.uniform(0.1, 0.5), N).astype(float)
        x[rng.uniform(size=N) < 0.02] = math.nan
        ds.snps.append((f"rs{i}", 1, int(p), x))
    for i, p in enumerate(pos2):
        ds.snps.append((f"rt{i}", 2, int(p), rng.binomial(2, rng.uniform(0.1, 0.5), N).astype(float)))
    ds.snps.append(("rsolo", 3, 5000, rng.binomial(2, 0.3, N).astype(float)))
    # A SNP without a call (skipped), one the duplicate of the SNP before it (its p ties), one
    # constant in tissue 1 (NaN there; the mixed model skips it).
    ds.snps[10] = (ds.snps[10][0], 1, ds.snps[10][2], np.full(N, math.nan))
    ds.snps[41] = (ds.snps[41][0], 1, ds.snps[41][2], ds.snps[40][3].copy())
    x = ds.snps[70][3].copy()
    x[ds.tissue(0)] = 1.0
    ds.snps[70] = (ds.snps[70][0], 1, ds.snps[70][2], x)
    # Genes: along chromosome 1 and 2, strong eQTLs at the duplicate pair and elsewhere; one
    # on chromosome 3 with its one SNP; one without a position, one far from every SNP; one
    # constant in tissue 2.
    gpos = [int(ds.snps[40][2]) + 1000] + [int(p) for p in np.linspace(150000, 2900000, 9)]
    for j, p in enumerate(gpos):
        y = rng.standard_normal(N) + 0.4 * ds.cov[0]
        ds.genes.append((f"g{j}", 1, p, y))
    ds.genes[0] = ("g0", 1, gpos[0], ds.genes[0][3] + 2.5 * ds.filled(ds.snps[40][3]))
    ds.genes[4] = ("g4", 1, gpos[4], ds.genes[4][3] + 0.6 * ds.filled(ds.snps[110][3]))
    for j, p in enumerate((300000, 1200000, 1900000)):
        ds.genes.append((f"h{j}", 2, p, rng.standard_normal(N)))
    ds.genes.append(("solo", 3, 5200, rng.standard_normal(N) + 0.5 * ds.snps[-1][3]))
    ds.genes.append(("nowhere", None, None, rng.standard_normal(N)))
    ds.genes.append(("far", 1, 20000000, rng.standard_normal(N)))
    y = rng.standard_normal(N)
    y[ds.tissue(1)] = 5.0
    ds.genes.append(("flat2", 1, int(ds.snps[70][2]), y))

    analysed = [not np.all(np.isnan(s[3])) for s in ds.snps]
    full_analysed = [a and i != 70 for i, a in enumerate(analysed)]
    with tempfile.TemporaryDirectory() as d:
        ds.write(d)
        common = ("--cisonly", str(window), "--permute", "1000", "--seed", "7", "--n_digits", "15")
        tbt = run(d, "tbt", "--tbtonly", "--tbt_stats", *common)
        rows, perm = check_run("tbtonly", ds, tbt, window, 7, 1000, analysed)
        check_stats("tbtonly", ds, tbt, window, analysed)
        g0 = next(r for r in rows if r[0] == "g0" and r[1] == "1")
        check(g0[3] == ds.snps[40][0], "the duplicate SNP's tie goes to the first in the file")
        solo = [r for r in rows if r[0] == "solo"]
        check(all(r[2] == "1" and "NA" not in r for r in solo),
              "the gene with one cis SNP has a defined line in every tissue")
        flat = [r for r in rows if r[0] == "flat2"]
        check(flat[1][3] == "NA" and flat[0][3] != "NA" and flat[2][3] != "NA",
              "the gene constant in tissue 2 has no lead there, and one elsewhere")

        # A full run: the mixed model skips the SNP constant in tissue 1, so the pass does too.
        full = run(d, "full", *common)
        check_run("full run", ds, full, window, 7, 1000, full_analysed, brute=False)

        # The literal engine residualises the SNPs the same way: the same bests, bit for bit.
        lit = run(d, "lit", "--tbtonly", "--literal", *common)
        lperm = read_permutation_file(lit + ".tbt.permutations")
        check(all(np.array_equal(lperm["cells"][c]["bests"], perm["cells"][c]["bests"])
                  for c in perm["cells"] if perm["cells"][c]["bests"] is not None),
              "--literal: the bests equal the default engine's bit for bit")
        check_run("literal", ds, lit, window, 7, 1000, analysed, brute=False)

        # One permutation: p_empirical 1/2 or 1, the beta columns and q NA.
        one = run(d, "one", "--tbtonly", "--cisonly", str(window), "--permute", "1", "--n_digits", "15")
        rows1, _ = check_run("one permutation", ds, one, window, 1, 1, analysed)
        check(all(r[12] in ("0.5", "1") for r in rows1 if r[7] != "NA"), "N = 1: p_empirical 1/2 or 1")
        check(all(r[9:12] == ["NA"] * 3 and r[13:] == ["NA"] * 2 for r in rows1),
              "N = 1: no beta fit, no q")

        # Benjamini-Hochberg, and a negative seed (taken as 2^64 + S).
        bh = run(d, "bh", "--tbtonly", "--cisonly", str(window), "--permute", "200", "--seed", "-3",
                 "--pi0", "1", "--n_digits", "15")
        check_run("--pi0 1", ds, bh, window, -3, 200, analysed, pi0=1.0)

    # 10,000 permutations on a small set: two tissues, one covariate.
    small = DataSet((22, 26), 1, rng)
    for i in range(30):
        small.snps.append((f"s{i}", 5, 1000 + 200 * i, rng.binomial(2, 0.35, small.N).astype(float)))
    for j in range(3):
        small.genes.append((f"e{j}", 5, 1000 + 2500 * j,
                            rng.standard_normal(small.N) + 0.7 * small.snps[4 * j][3]))
    with tempfile.TemporaryDirectory() as d:
        small.write(d)
        many = run(d, "many", "--tbtonly", "--cisonly", "3000", "--permute", "10000", "--seed", "99",
                   "--n_digits", "15")
        check_run("10000 permutations", small, many, 3000, 99, 10000, [True] * len(small.snps))

    # Dosages: the allele frequencies of --tbt_stats are the tissues' mean dosages over 2.
    dos = DataSet((25, 30), 1, rng)
    dos.dosage = True
    for i in range(20):
        dos.snps.append((f"d{i}", 2, 500 + 100 * i, rng.uniform(0, 2, dos.N) * rng.uniform(0.2, 1)))
    for j in range(2):
        dos.genes.append((f"f{j}", 2, 800 + 900 * j, rng.standard_normal(dos.N) + 0.8 * dos.snps[3 + 8 * j][3]))
    with tempfile.TemporaryDirectory() as d:
        dos.write(d)
        out = run(d, "dos", "--tbtonly", "--dosage", "--cisonly", "1000", "--permute", "50",
                  "--tbt_stats", "--n_digits", "15")
        check_run("dosages", dos, out, 1000, 1, 50, [True] * len(dos.snps))
        check_stats("dosages", dos, out, 1000, [True] * len(dos.snps))

    print("largest differences to the reference:", ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
