#!/usr/bin/env python3
"""Compare CorvaneMM's one-tissue mixed model with GEMMA's LMM Wald test.

With one tissue CorvaneMM fits y = Xb + g + e, Cov(g) = sg2*K, by REML per SNP-gene
pair, exactly the model of `gemma -lmm 1`. This script simulates one-tissue data sets
with corvane-simulate (siblings share 0.5 in K, so the variance ratio is identifiable),
runs CorvaneMM in its default mode and GEMMA once per gene on the same standardised
phenotype, kinship, covariates (plus intercept) and genotypes, and compares per pair
the SNP effect and the two-sided p-value. Exit status 0 when every figure is within
tolerance, 1 when not, 2 when a tool could not be run or its output not read.

Standard library only, so that it runs with whichever python3 is first on PATH.
"""

import argparse
import gzip
import math
import os
import shutil
import subprocess
import sys
import tempfile

# Each data set: a name, the simulator seed, whether genotypes are dosages, and further
# simulator options. Hard calls take CorvaneMM's 0/1/2 path, dosages its --dosage path;
# the strong planted effects of the second set put some p-values deep in the tail.
DATASETS = [("dosage", 11, True, []),
            ("calls", 23, False, ["--eqtl-effect", "2.5"])]

# Single-threaded BLAS: much faster for these small sizes, and GEMMA's last digits
# then do not depend on the thread count.
ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


class ToolError(Exception):
    pass


def run(cmd, cwd, log_name):
    """Runs a command, its output kept in cwd/log_name; raises with the log on failure."""
    log_path = os.path.join(cwd, log_name)
    with open(log_path, "w") as log:
        status = subprocess.run(cmd, cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=ENV, timeout=120).returncode
    if status != 0:
        with open(log_path) as log:
            tail = log.read()[-2000:]
        raise ToolError("%s exited with status %d:\n%s" % (" ".join(cmd), status, tail))


def read_rows(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


def standardise(values):
    # As CorvaneMM does before its mixed model: mean 0, sd with divisor n - 1.
    n = len(values)
    mean = sum(values) / n
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1))
    return [(v - mean) / sd for v in values]


def normal_two_sided(z):
    # erfc keeps its relative accuracy far into the tail, where 1 - Phi would not.
    return math.erfc(abs(z) / math.sqrt(2.0))


def simulate(args, work, seed, dosage, extra):
    cmd = [args.simulator, "--out", os.path.join(work, "sim"), "--seed", str(seed),
           "--tissues", "1", "--samples", str(args.samples), "--genes", str(args.genes),
           "--snps", str(args.snps), "--covariates", str(args.covariates),
           "--kinship", "grm", "--individual-sd", "1.0", "--chromosomes", "1"]
    if dosage:
        cmd.append("--dosage")
    run(cmd + extra, work, "simulate.log")

    geno = read_rows(os.path.join(work, "sim.geno.txt"))
    if geno[0] != ["1", str(args.samples)]:
        raise ToolError("simulated genotype file has tissue line %s" % " ".join(geno[0]))
    snps = [(r[0], r[3:]) for r in geno[1:]]
    genes = [(r[0], [float(v) for v in r[3:]]) for r in read_rows(os.path.join(work, "sim.expr.txt"))]
    cov = [[float(v) for v in r] for r in read_rows(os.path.join(work, "sim.cov.txt"))[1:]]
    kin = read_rows(os.path.join(work, "sim.kinship.txt"))
    n = args.samples
    if any(len(calls) != n for _, calls in snps) or any(len(y) != n for _, y in genes):
        raise ToolError("simulated files do not hold %d samples per line" % n)
    if any(c == "9" for _, calls in snps for c in calls):
        raise ToolError("simulated genotypes hold missing calls")
    if len(kin) != n or any(len(r) != n for r in kin):
        raise ToolError("simulated sharing matrix is not %d x %d" % (n, n))
    off_diagonal = sum(1 for i in range(n) for j in range(n) if i != j and float(kin[i][j]) != 0.0)
    if off_diagonal == 0:
        raise ToolError("simulated sharing matrix is the identity")
    return snps, genes, cov


def run_corvane(args, work, dosage, prefix, extra):
    cmd = [args.corvane, "--expr", "sim.expr.txt", "--geno", "sim.geno.txt",
           "--matrix", "sim.kinship.txt", "--cov", "sim.cov.txt", "--output", prefix,
           "--corvane_bin_path", "/opt/x"] + extra
    if dosage:
        cmd.append("--dosage")
    run(cmd, work, prefix + ".stdout")
    return prefix + ".SNP.0."


def read_corvane(work, stem, snps, genes):
    """Per pair (snp, gene): (beta, two-sided p), and the variance share of the --heuristic run."""
    with gzip.open(os.path.join(work, stem + "mm.beta.std.txt.gz"), "rt") as f:
        lines = [line.split() for line in f]
    labels = ["%s:%s" % (s, g) for s, _ in snps for g, _ in genes]
    if [r[0] for r in lines] != labels:
        raise ToolError("CorvaneMM effect-size file does not hold one line per pair in order")
    out = {}
    for r in lines:
        beta, sigma = float(r[1]), float(r[2])
        # sigma is z-equivalent: the normal p-value of beta/sigma is the t-test p-value.
        out[tuple(r[0].split(":", 1))] = (beta, normal_two_sided(beta / sigma))
    return out


def read_shares(work, stem, snps, genes):
    with gzip.open(os.path.join(work, stem + "mm.sigmag.txt.gz"), "rt") as f:
        shares = [float(line) for line in f]
    pairs = [(s, g) for s, _ in snps for g, _ in genes]
    if len(shares) != len(pairs):
        raise ToolError("CorvaneMM variance-share file has %d lines for %d pairs" % (len(shares), len(pairs)))
    return dict(zip(pairs, shares))


def run_gemma(args, work, snps, genes, cov):
    """Per pair: (beta, se, p_wald, lambda = sg2/se2), from one GEMMA run per gene."""
    n = args.samples
    with open(os.path.join(work, "g.geno.txt"), "w") as f:
        for name, calls in snps:
            f.write("%s, A, T, %s\n" % (name, ", ".join(calls)))
    with open(os.path.join(work, "g.pheno.txt"), "w") as f:
        columns = [standardise(y) for _, y in genes]
        for i in range(n):
            f.write(" ".join("%.17g" % c[i] for c in columns) + "\n")
    with open(os.path.join(work, "g.cov.txt"), "w") as f:
        for i in range(n):
            f.write(" ".join(["1"] + ["%.17g" % c[i] for c in cov]) + "\n")
    shutil.copyfile(os.path.join(work, "sim.kinship.txt"), os.path.join(work, "g.kin.txt"))

    out = {}
    for k, (gene, _) in enumerate(genes):
        run([args.gemma, "-g", "g.geno.txt", "-p", "g.pheno.txt", "-n", str(k + 1),
             "-c", "g.cov.txt", "-k", "g.kin.txt", "-lmm", "1", "-outdir", "gemma",
             "-o", gene], work, "gemma.%s.log" % gene)
        rows = read_rows(os.path.join(work, "gemma", gene + ".assoc.txt"))
        head = rows[0]
        col = {name: head.index(name) for name in ("rs", "beta", "se", "l_remle", "p_wald")}
        for r in rows[1:]:
            out[(r[col["rs"]], gene)] = tuple(float(r[col[c]]) for c in ("beta", "se", "p_wald", "l_remle"))
    return out


def compare(name, corvane, shares, gemma, args):
    """Prints the figures of one data set; returns the list of failures."""
    failures = []
    missing = sorted(set(corvane) - set(gemma))
    if missing:
        failures.append("%s: GEMMA gave no result for %d pairs, e.g. %s" % (name, len(missing), missing[0]))
    worst_rel = worst_rel_clear = worst_abs = worst_se = worst_dlogp = worst_dlnl = 0.0
    worst_rel_pair = worst_p_pair = None
    interior = 0
    for pair in sorted(set(corvane) & set(gemma)):
        bc, pc = corvane[pair]
        bg, sg, pg, lg = gemma[pair]
        if not all(math.isfinite(v) for v in (bc, pc, bg, sg, pg)) or min(pc, pg, sg) <= 0.0:
            failures.append("%s %s:%s: non-finite or zero value: CorvaneMM beta %r p %r, GEMMA beta %r se %r p %r"
                            % (name, pair[0], pair[1], bc, pc, bg, sg, pg))
            continue
        diff = abs(bc - bg)
        rel = diff / max(abs(bg), 1e-300)
        dlogp = abs(math.log10(pc) - math.log10(pg))
        worst_abs = max(worst_abs, diff)
        worst_se = max(worst_se, diff / sg)
        if abs(bg) >= sg:
            worst_rel_clear = max(worst_rel_clear, rel)
        if rel > worst_rel:
            worst_rel, worst_rel_pair = rel, pair
        if dlogp > worst_dlogp:
            worst_dlogp, worst_p_pair = dlogp, pair
        # Effects near 0 have no meaningful relative difference; a difference that is a
        # tiny fraction of the standard error is as good.
        if diff > args.beta_rel_tol * abs(bg) and diff > args.beta_se_tol * sg:
            failures.append("%s %s:%s: beta %.7g vs GEMMA %.7g (relative difference %.2e)"
                            % (name, pair[0], pair[1], bc, bg, rel))
        if dlogp > args.log10p_tol:
            failures.append("%s %s:%s: p %.7g vs GEMMA %.7g (|log10 p| difference %.2e)"
                            % (name, pair[0], pair[1], pc, pg, dlogp))
        # Both searches are bounded (ln delta in [-10, 10]; lambda in [1e-5, 1e5]), so the
        # variance ratios agree only where neither estimate sits at a bound.
        share = shares[pair]
        if 1e-4 < share < 1.0 - 1e-4 and args.lambda_min * 1.01 < lg < args.lambda_max / 1.01:
            interior += 1
            dlnl = abs(math.log(share / (1.0 - share)) - math.log(lg))
            worst_dlnl = max(worst_dlnl, dlnl)
            if dlnl > args.lnlambda_tol:
                failures.append("%s %s:%s: variance ratio sg2/se2 %.6g vs GEMMA %.6g (|ln| difference %.2e)"
                                % (name, pair[0], pair[1], share / (1.0 - share), lg, dlnl))
    compared = len(set(corvane) & set(gemma))
    print("%s: %d pairs compared, %d with an interior variance ratio" % (name, compared, interior))
    if worst_rel_pair:
        bc, bg = corvane[worst_rel_pair][0], gemma[worst_rel_pair][0]
        print("  beta: max abs difference %.3e, max difference / se %.3e, max relative difference %.3e"
              " (%s:%s, %.7g vs %.7g)"
              % (worst_abs, worst_se, worst_rel, worst_rel_pair[0], worst_rel_pair[1], bc, bg))
        print("        max relative difference %.3e where |beta| >= se" % worst_rel_clear)
    if worst_p_pair:
        pc, pg = corvane[worst_p_pair][1], gemma[worst_p_pair][2]
        print("  p:    max |log10 p| difference %.3e (%s:%s, %.7g vs %.7g)"
              % (worst_dlogp, worst_p_pair[0], worst_p_pair[1], pc, pg))
    print("  variance ratio: max |ln difference| %.3e over the interior pairs" % worst_dlnl)
    if interior < compared // 2:
        failures.append("%s: only %d of %d pairs have an interior variance ratio; the data set does not test REML"
                        % (name, interior, compared))
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corvane", required=True, help="CorvaneMM binary")
    ap.add_argument("--simulator", required=True, help="corvane-simulate binary")
    ap.add_argument("--gemma", default="gemma", help="gemma binary (default: gemma on PATH)")
    ap.add_argument("--samples", type=int, default=150)
    ap.add_argument("--snps", type=int, default=20)
    ap.add_argument("--genes", type=int, default=10)
    ap.add_argument("--covariates", type=int, default=2)
    # CorvaneMM's bisection stops within 1e-4 of the REML root in ln delta, GEMMA's
    # Newton steps much closer; at that distance effects move by well under 1e-4 of
    # their standard error and p-values by under 1e-4 in log10. The bounds leave a
    # margin of five, and still catch a residual degree of freedom too many or too few
    # in the strongly associated pairs.
    ap.add_argument("--beta-rel-tol", type=float, default=5e-4)
    ap.add_argument("--beta-se-tol", type=float, default=5e-4)
    ap.add_argument("--log10p-tol", type=float, default=5e-4)
    ap.add_argument("--lnlambda-tol", type=float, default=5e-4)
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and keep the files")
    args = ap.parse_args()
    args.lambda_min, args.lambda_max = 1e-5, 1e5  # GEMMA's default search range

    gemma = shutil.which(args.gemma)
    if gemma is None:
        print("FAIL: gemma is not installed (Debian package gemma); cannot compare", file=sys.stderr)
        return 2
    args.gemma = gemma
    args.corvane = os.path.abspath(args.corvane)
    args.simulator = os.path.abspath(args.simulator)

    top = args.keep or tempfile.mkdtemp(prefix="corvane-gemma.")
    failures = []
    try:
        for name, seed, dosage, extra in DATASETS:
            work = os.path.join(top, name)
            os.makedirs(work, exist_ok=True)
            snps, genes, cov = simulate(args, work, seed, dosage, extra)
            stem = run_corvane(args, work, dosage, "mm", [])
            corvane = read_corvane(work, stem, snps, genes)
            # The variance share is written only with --heuristic, which with one
            # tissue leaves the effects unchanged; a second run reads it, with enough
            # digits that share / (1 - share) keeps its precision near share = 1.
            shares = read_shares(work, run_corvane(args, work, dosage, "share",
                                                   ["--heuristic", "--n_digits", "15"]),
                                 snps, genes)
            failures += compare(name, corvane, shares, run_gemma(args, work, snps, genes, cov), args)
    except (ToolError, OSError, ValueError, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 2
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)

    print("tolerances: beta relative %.0e (or %.0e of its se), |log10 p| %.0e, |ln variance ratio| %.0e"
          % (args.beta_rel_tol, args.beta_se_tol, args.log10p_tol, args.lnlambda_tol))
    for f in failures[:20]:
        print("FAIL: " + f)
    if failures:
        print("%d disagreements with GEMMA" % len(failures))
        return 1
    print("CorvaneMM agrees with GEMMA")
    return 0


if __name__ == "__main__":
    sys.exit(main())
