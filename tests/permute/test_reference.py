#!/usr/bin/env python3
"""The gene-level pass of the C++ engine against the numpy/scipy reference (reference.py).

    test_reference.py PERMUTE_DRIVER

Seeded data sets go through permute_driver; the permutations must equal the reference's,
the bests equal a brute-force computation (double to 1e-11, single to 2e-5), the
statistics recomputed from the same bests agree within 1e-6, the q-values within 1e-12.
Covers genes without cis SNPs, with one, constant genes, extreme scales, collinear and
constant SNPs, one permutation, 10,000 permutations, ties with the unpermuted statistic
and tied p-values.
"""
import math
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its BLAS
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference as ref  # noqa: E402

DRIVER = sys.argv[1]
failures = []
worst = {}  # the largest relative difference of each statistic, for the log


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


def fmt(v):
    return "nan" if isinstance(v, float) and math.isnan(v) else repr(v)


def run_driver(mode, text):
    with tempfile.TemporaryDirectory() as d:
        inp, out = os.path.join(d, "in.txt"), os.path.join(d, "out.txt")
        with open(inp, "w") as f:
            f.write(text)
        subprocess.run([DRIVER, mode, inp, out], check=True)
        records = []
        with open(out) as f:
            for line in f:
                tag, *vals = line.split()
                records.append((tag, np.array([float(v) for v in vals])))
        return records


def matrix_text(a):
    return "\n".join(" ".join(repr(float(x)) for x in row) for row in np.atleast_2d(a)) + "\n"


def kernel_case(name, rng, n, C, N, S, G, B, genes_fn, cis, seed=1, tissue=0, cov=None,
                snps=None, tie_genes=()):
    cov = rng.standard_normal((C, n)) if cov is None else cov
    if snps is None:
        maf = rng.uniform(0.05, 0.5, S)
        snps = rng.binomial(2, maf[:, None], (S, n)).astype(float)
    genes = genes_fn(cov, snps)
    text = f"{n} {C} {N} {seed} {tissue} {S} {G} {B}\n"
    text += (matrix_text(cov) if C else "") + matrix_text(snps) + matrix_text(genes)
    text += "\n".join(" ".join(str(int(c)) for c in row) for row in cis) + "\n"
    records = run_driver("kernel", text)
    perms = np.array([v for t, v in records if t == "perm"], dtype=np.int64)
    perms_ref = ref.permutations(seed, tissue, n, N)
    check(np.array_equal(perms, perms_ref), f"{name}: permutations equal the reference's")
    get = lambda tag: [v for t, v in records if t == tag]
    bd, bf, lead = get("bests_double"), get("bests_float"), get("lead")
    sd, sf = get("stats_double"), get("stats_float")
    df = n - C - 2
    p_beta = []
    worst_pbeta_single = 0.0
    for g in range(G):
        bests, _ = ref.brute_force_bests(cov, snps, genes[g], cis[g].astype(bool), perms_ref)
        if bests is None:
            check(math.isnan(lead[g][0]), f"{name} gene {g}: no statistic, lead NaN")
            check(all(math.isnan(x) for x in sd[g]), f"{name} gene {g}: no statistic, all NaN")
        else:
            err_d = np.abs(bd[g] - bests).max()
            err_f = np.abs(bf[g] - bests).max()
            check(err_d <= 1e-11, f"{name} gene {g}: double bests within 1e-11 ({err_d:.2e})")
            check(err_f <= 2e-5, f"{name} gene {g}: single bests within 2e-5 ({err_f:.2e})")
            check(abs(lead[g][0] - bests[0]) <= 1e-12, f"{name} gene {g}: lead |r|")
        for tag, got, b in (("double", sd[g], bd[g]), ("single", sf[g], bf[g])):
            want = ref.gene_statistics(b[1:], b[0] if not math.isnan(lead[g][0]) else math.nan,
                                       lead[g][0], df)
            for k, label in enumerate(("effective_df", "shape1", "shape2", "p_empirical", "p_beta")):
                tol = 0.0 if label == "p_empirical" else 1e-6
                check(rel(got[k], want[k]) <= tol,
                      f"{name} gene {g} {tag}: {label} {got[k]!r} against {want[k]!r}")
                worst[label] = max(worst.get(label, 0.0), rel(got[k], want[k]))
        if g in tie_genes and bests is not None:
            y = genes[g]
            same = np.array([np.array_equal(y[p], y) for p in perms_ref])
            check(same.sum() > 0, f"{name} gene {g}: the case has permutations that fix y")
            check(np.all(bd[g][1:][same] == bd[g][0]) and np.all(bf[g][1:][same] == bf[g][0]),
                  f"{name} gene {g}: a permutation that fixes y ties the unpermuted best exactly")
            others = bests[1:][~same]
            check(np.all(np.abs(others - bests[0]) > 1e-9),
                  f"{name} gene {g}: the only ties are the permutations that fix y")
            count = same.sum() + (others > bests[0]).sum()
            want = (1 + count) / (N + 1)
            check(sd[g][3] == want and sf[g][3] == want,
                  f"{name} gene {g}: p_empirical counts the ties ({sd[g][3]} {sf[g][3]} {want})")
        p_beta.append(sd[g][4])
        if math.isfinite(sd[g][4]) and math.isfinite(sf[g][4]):
            worst_pbeta_single = max(worst_pbeta_single, rel(sf[g][4], sd[g][4]))
    q_ref, pi0_ref = ref.qvalues(np.array(p_beta))
    pi0, q = get("pi0")[0][0], get("q")[0]
    check(rel(pi0, pi0_ref) <= 1e-12, f"{name}: pi0 {pi0} against {pi0_ref}")
    check(all(rel(a, b) <= 1e-12 for a, b in zip(q, q_ref)), f"{name}: q-values")
    return worst_pbeta_single


def main():
    rng = np.random.default_rng(20261221)

    # A realistic set: 150 samples, 5 covariates (the third one a genotype, so that SNP 17
    # is explained by the covariates), 400 SNPs along 4 Mb, SNP 5 constant, SNPs 30-32 one
    # haplotype (perfect LD), 14 genes with windows of 0, 1, a few and many SNPs.
    n, C, S, G, N = 150, 5, 400, 14, 1000
    maf = rng.uniform(0.03, 0.5, S)
    snps = rng.binomial(2, maf[:, None], (S, n)).astype(float)
    snps[5] = 1.0
    snps[31] = snps[30]
    snps[32] = 2.0 - snps[30]
    cov = rng.standard_normal((C, n))
    cov[2] = snps[17]
    pos = np.sort(rng.uniform(0, 4e6, S))
    gpos = np.array([-5e6, pos[200], 1e6, 2e6, 3e6, 0.5e6, 1.5e6, 2.5e6, 3.5e6, pos[17], 2.2e6,
                     0.1e6, 3.9e6, 1.8e6])
    windows = np.array([1e3, 0.0, 3e5, 3e5, 3e5, 1e6, 1e6, 1e6, 1e6, 2e5, 4e6, 2e5, 2e5, 5e5])
    cis = np.abs(pos[None, :] - gpos[:, None]) <= windows[:, None]
    assert cis[0].sum() == 0 and cis[1].sum() == 1

    def genes_a(cov, snps):
        y = rng.standard_normal((G, n)) + 0.3 * cov[0]
        y[2] = 4.25  # constant
        y[3] += 0.8 * snps[np.flatnonzero(cis[3])[3]]  # a strong eQTL
        y[4] += 0.15 * snps[np.flatnonzero(cis[4])[7]]  # a weak one
        y[6] = 1e4 + 1e-3 * y[6]  # a large mean over a small spread
        y[7] = 1e-200 * y[7]  # tiny values
        y[8] = 1e250 * y[8]  # huge values
        y[9] += 0.5 * snps[17]  # the eQTL is the covariate-explained SNP
        return y

    worst_single = kernel_case("realistic", rng, n, C, N, S, G, 128, genes_a, cis, seed=7, tissue=2,
                        cov=cov, snps=snps)
    check(worst_single < 1e-4, f"single precision moves p_beta by {worst_single:.2e} relative (< 1e-4)")
    print(f"realistic: single precision moves p_beta by at most {worst_single:.2e} relative")

    # One permutation: the beta columns are NaN, p_empirical is 1/2 or 1.
    kernel_case("one permutation", rng, 30, 2, 1, 40, 4, 16,
                lambda cov, snps: rng.standard_normal((4, 30)), np.ones((4, 40), dtype=int))
    # 10,000 permutations.
    kernel_case("10000 permutations", rng, 40, 1, 10000, 25, 3, 128,
                lambda cov, snps: rng.standard_normal((3, 40)) + 0.4 * snps[3],
                np.ones((3, 25), dtype=int), seed=123456789)
    # Ties: a gene with one non-zero value, and one with two values; no covariate makes two
    # samples alike, so only permutations that give back y itself tie with it.
    def genes_tie(cov, snps):
        y = np.zeros((2, 10))
        y[0, 7] = 1.0
        y[1] = (rng.uniform(size=10) < 0.3).astype(float)
        y[1, :2] = [0.0, 1.0]
        return y

    tie_snps = np.array([[0, 1, 2, 1, 0, 0, 1, 2, 1, 0], [1, 1, 0, 0, 2, 1, 0, 1, 2, 2],
                         [2, 0, 1, 1, 1, 0, 0, 2, 0, 1]], dtype=float)
    kernel_case("ties", rng, 10, 1, 2000, 3, 2, 128, genes_tie, np.ones((2, 3), dtype=int),
                snps=tie_snps, tie_genes=(0, 1))

    # Statistics of given bests: realistic ones at N = 10,000 and 1,000, tied p-values,
    # too few permutations, all equal, a perfect correlation, small df, no statistic.
    def bests_from_p(p, df):
        t = ref.scipy.stats.t.isf(p / 2, df)
        return np.sqrt(t * t / (t * t + df))

    cases = []
    for N, df, a, b in ((10000, 300, 0.95, 60.0), (1000, 300, 1.05, 800.0), (1000, 12, 0.9, 20.0),
                        (200, 3, 1.0, 5.0), (50, 150, 0.8, 3000.0)):
        bests = bests_from_p(rng.beta(a, b, N), df)
        cases.append((bests, df, bests.max() * 0.999, bests.max() * 0.999))
        cases.append((bests, df, np.median(bests), np.median(bests)))
    tied = np.round(bests_from_p(rng.beta(1, 40, 1000), 100), 3)
    cases.append((tied, 100, tied[17], tied[17]))
    cases.append((tied[:9], 100, tied[0], tied[0]))
    cases.append((tied[:10], 100, tied[0], tied[0]))
    cases.append((np.full(100, 0.3), 100, 0.3, 0.3))
    perfect = bests_from_p(rng.beta(1, 30, 100), 50)
    perfect[4] = 1.0
    cases.append((perfect, 50, 0.5, 0.5))
    cases.append((bests_from_p(rng.beta(1, 30, 100), 50), 50, math.nan, math.nan))
    cases.append((rng.uniform(0, 0.05, 500), 200, 0.04, 0.04))
    text = "".join(f"{len(b)} {df} {fmt(float(o))} {fmt(float(l))}\n" + matrix_text(b)
                   for b, df, o, l in cases)
    records = run_driver("stats", text)
    stats = [v for t, v in records if t == "stats"]
    objective = [v for t, v in records if t == "objective"]
    for i, ((b, df, o, l), got, obj) in enumerate(zip(cases, stats, objective)):
        want = ref.gene_statistics(b, o, l, df)
        for k, label in enumerate(("effective_df", "shape1", "shape2", "p_empirical", "p_beta")):
            tol = 0.0 if label == "p_empirical" else 1e-6
            check(rel(got[k], want[k]) <= tol,
                  f"stats case {i} (N {len(b)}, df {df}): {label} {got[k]!r} against {want[k]!r}")
            worst[label] = max(worst.get(label, 0.0), rel(got[k], want[k]))
        want_obj = ref.df_objective(b, df) if len(b) > 1 else math.nan
        check(rel(obj[0], want_obj) <= 1e-8 or abs(obj[0] - want_obj) <= 1e-10,
              f"stats case {i}: objective at df {obj[0]!r} against {want_obj!r}")
        if math.isfinite(got[0]) and got[0] != df:
            check(abs(obj[1]) <= 1e-6, f"stats case {i}: first shape 1 at the effective df")

    # q-values of given p: the reference formula.
    qcases = [(rng.uniform(size=300), None), (np.concatenate([rng.uniform(size=200),
                                                              rng.beta(0.2, 8, 100)]), None),
              (np.round(rng.uniform(size=100), 2), None), (rng.uniform(0, 0.5, 50), None),
              (rng.uniform(0, 0.04, 20), None), (rng.uniform(size=40), 1.0),
              (np.array([0.3, math.nan, 0.01, 0.01, 0.9, math.nan]), None), (np.array([0.2]), None),
              (np.array([math.nan, math.nan]), None), (rng.uniform(size=30), 0.6)]
    text = "".join(f"{len(p)} {fmt(math.nan) if pi0 is None else pi0}\n" +
                   " ".join(fmt(float(x)) for x in p) + "\n" for p, pi0 in qcases)
    records = run_driver("qvalues", text)
    pis = [v[0] for t, v in records if t == "pi0"]
    qs = [v for t, v in records if t == "q"]
    for i, ((p, pi0), got_pi0, got_q) in enumerate(zip(qcases, pis, qs)):
        want_q, want_pi0 = ref.qvalues(p, pi0)
        check(rel(got_pi0, want_pi0) <= 1e-12, f"q case {i}: pi0 {got_pi0} against {want_pi0}")
        check(all(rel(a, b) <= 1e-12 for a, b in zip(got_q, want_q)), f"q case {i}: q-values")

    print("largest relative differences to the reference:",
          ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
