"""Independent checks of a corvane-report output, used by the report's end-to-end tests.

Everything here is recomputed from the result files with plain line-by-line reading and
scipy, sharing no code with the report:
  summary PREFIX DIR           summary.tsv against the result files
  images DIR                   every image index.html names exists, is a PNG of the size
                               its tag states, and every PNG of DIR is named
  table PREFIX FILE            the tidy table against the result files
  top DIR TRUTH                the planted pairs of the truth file lead the top table
                               (of pairs, --top-pairs)
  genes PREFIX DIR N [tsv]     top_genes.tsv and (unless tsv) the page's tables of top
                               genes: per tissue the N genes with the smallest p and
                               their best pairs
  pairs PREFIX DIR N           the page's table of top pairs (--top-pairs): the N pairs
                               with the smallest p in any tissue
  qq PREFIX LOG                the QQ plots as CORVANE_REPORT_PLOT_LOG recorded them: each
                               axis spans its own values, the label covers no point
  meta PREFIX DIR LOG N        the meta-analysis section against PREFIX.meta.txt.gz: the
                               QQ plots and lambda_gc of p_fe, p_re, p_lrt, the top N
                               genes by p_lrt, their forest and m-value plots
  blank PNG                    a screenshot is not blank
Prints one line per failed check and exits 1 if any failed.
"""

import gzip
import html
import json
import math
import os
import re
import struct
import sys

import numpy as np
from scipy import stats

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def read_lines(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n").split(" ") for line in f]


def summary(prefix, directory):
    rows = read_lines(prefix + ".tbt.ps.txt.gz")
    T = len(rows[0]) - 1 if rows else 0
    with open(os.path.join(directory, "summary.tsv")) as f:
        got = [line.rstrip("\n").split("\t") for line in f]
    head = got[0]
    for col in ("tissue", "pairs", "lambda_gc", "p_below_1e-5", "p_below_5e-8",
                "genes_below_1e-5"):
        check(col in head, f"summary.tsv has column {col}")
    check(len(got) == T + 1, f"summary.tsv has {T} tissue rows (has {len(got) - 1})")
    for k in range(T):
        p = np.array([float(r[1 + k]) for r in rows])
        p = p[~np.isnan(p)]
        genes = {r[0].rsplit(":", 1)[1] for r in rows if float(r[1 + k]) < 1e-5}
        lam = np.median(stats.chi2.isf(p, 1)) / stats.chi2.ppf(0.5, 1)
        want = {"tissue": str(k + 1), "pairs": str(len(p)),
                "p_below_1e-5": str(int((p < 1e-5).sum())),
                "p_below_5e-8": str(int((p < 5e-8).sum())),
                "genes_below_1e-5": str(len(genes))}
        row = dict(zip(head, got[k + 1])) if k + 1 < len(got) else {}
        for col, v in want.items():
            check(row.get(col) == v, f"tissue {k + 1} {col}: {row.get(col)} != {v}")
        check(abs(float(row.get("lambda_gc", "nan")) - lam) <= 1e-9 * lam,
              f"tissue {k + 1} lambda_gc: {row.get('lambda_gc')} != {lam!r}")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def images(directory):
    with open(os.path.join(directory, "index.html")) as f:
        page = f.read()
    tags = re.findall(r'<img src="([^"]+)" width="(\d+)" height="(\d+)"', page)
    check(len(tags) == len(re.findall(r"<img ", page)), "every image tag states its size")
    for name, w, h in tags:
        path = os.path.join(directory, name)
        check(os.path.isfile(path), f"image {name} exists")
        if os.path.isfile(path):
            check(png_size(path) == (int(w), int(h)),
                  f"{name} is a PNG of {w} x {h} (is {png_size(path)})")
    named = {t[0] for t in tags}
    for f in os.listdir(directory):
        if f.endswith(".png"):
            check(f in named, f"{f} is shown by index.html")
    print(len(tags), "images")


def table(prefix, path):
    tbt = read_lines(prefix + ".tbt.ps.txt.gz")
    beta_path = prefix + ".mm.beta.std.txt.gz"
    beta = read_lines(beta_path) if os.path.exists(beta_path) else None
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        got = [line.rstrip("\n").split("\t") for line in f]
    head = ["snp", "gene", "tissue", "p_tbt"] + (["beta", "sigma", "z", "p_mm"] if beta else [])
    check(got[0] == head, f"table header {got[0]}")
    T = len(tbt[0]) - 1 if tbt else 0
    check(len(got) == 1 + T * len(tbt), f"table has {T * len(tbt)} rows (has {len(got) - 1})")

    def same(text, v, rel=0.0):
        if math.isnan(v):
            return text == "NA"
        if math.isinf(v):
            return text == ("Inf" if v > 0 else "-Inf")
        x = float(text)
        return x == v if rel == 0 else abs(x - v) <= rel * abs(v) + 1e-300

    bad = 0
    for i, r in enumerate(tbt):
        snp, gene = r[0].rsplit(":", 1)
        for k in range(T):
            row = got[1 + i * T + k]
            ok = row[:3] == [snp, gene, str(k + 1)] and same(row[3], float(r[1 + k]))
            if beta:
                b, s = float(beta[i][1 + 2 * k]), float(beta[i][2 + 2 * k])
                with np.errstate(all="ignore"):
                    z = np.float64(b) / np.float64(s)
                pm = math.erfc(abs(z) / math.sqrt(2)) if not math.isnan(z) else math.nan
                ok = ok and same(row[4], b) and same(row[5], s) and same(row[6], float(z), 1e-6) \
                    and same(row[7], pm, 1e-6)
            if not ok and bad < 5:
                print("table row", 1 + i * T + k, row, "from", r, beta[i] if beta else "")
            bad += not ok
    check(bad == 0, f"{bad} table rows differ from the result files")


def top(directory, truth):
    with open(os.path.join(directory, "index.html")) as f:
        page = f.read()
    section = page[page.index("<h2>Top "):]
    labels = re.findall(r'<td class="n">\d+</td><td class="n">\d+</td><td>([^<]+)</td>', section)
    with open(truth) as f:
        planted = {f"{r[0]}:{r[1]}" for r in (line.split() for line in f.readlines()[1:])}
    check(set(labels[:len(planted)]) == planted,
          f"the top {len(planted)} pairs {labels[:len(planted)]} are the planted {sorted(planted)}")


def best_of_genes(rows, k):
    """Per gene, in tissue k: (smallest p, its first line, its SNP) and the number of
    non-nan p-values, by plain reading."""
    best, count = {}, {}
    for i, r in enumerate(rows):
        p = float(r[1 + k])
        if math.isnan(p):
            continue
        snp, gene = r[0].rsplit(":", 1)
        count[gene] = count.get(gene, 0) + 1
        if gene not in best or p < best[gene][0]:
            best[gene] = (p, i + 1, snp)
    return best, count


def genes(prefix, directory, n, what="page"):
    n = int(n)
    rows = read_lines(prefix + ".tbt.ps.txt.gz")
    T = len(rows[0]) - 1 if rows else 0
    beta_path = prefix + ".mm.beta.std.txt.gz"
    beta = read_lines(beta_path) if os.path.exists(beta_path) else None
    with open(os.path.join(directory, "top_genes.tsv")) as f:
        got = [line.rstrip("\n").split("\t") for line in f]
    check(got[:1] == [["tissue", "gene", "snp", "p", "pairs_of_gene"]],
          f"top_genes.tsv header {got[:1]}")
    with open(os.path.join(directory, "index.html")) as f:
        page = f.read()
    want = []
    for k in range(T):
        best, count = best_of_genes(rows, k)
        ranked = sorted(best.items(), key=lambda kv: (kv[1][0], kv[1][1]))[:n]
        want += [(k, g, b, count[g]) for g, b in ranked]
        # The page's table of tissue k: rank, gene, snp, line, p, pairs (, beta/sigma).
        section = page.split(f"<h3>Tissue {k + 1}: top ")[1].split("</table>")[0] \
            if f"<h3>Tissue {k + 1}: top " in page else ""
        cells = re.findall(r'<tr><td class="n">(\d+)</td><td>([^<]*)</td><td>([^<]*)</td>'
                           r'<td class="n">(\d+)</td><td class="n">[^<]*</td>'
                           r'<td class="n">(\d+)</td>(?:<td class="n">([^<]*)</td>)?</tr>',
                           section)
        shown = [(int(c[0]), html.unescape(c[1]), html.unescape(c[2]), int(c[3]), int(c[4]),
                  c[5]) for c in cells]
        expect = []
        for i, (g, (p, line, snp)) in enumerate(ranked):
            z = ""
            if beta:
                b, sd = float(beta[line - 1][1 + 2 * k]), float(beta[line - 1][2 + 2 * k])
                with np.errstate(all="ignore"):
                    zv = float(np.float64(b) / np.float64(sd))
                z = "NA" if math.isnan(zv) else f"{zv:.2f}"
            expect.append((i + 1, g, snp, line, count[g], z))
        if what == "page":
            check(shown == expect, f"tissue {k + 1}: the page's top genes {shown} != {expect}")
    rows_got = got[1:]
    check(len(rows_got) == len(want), f"top_genes.tsv has {len(rows_got)} rows, not {len(want)}")
    for r, (k, g, (p, line, snp), c) in zip(rows_got, want):
        check(r[:3] == [str(k + 1), g, snp] and float(r[3]) == p and r[4] == str(c),
              f"top_genes.tsv row {r} != {[k + 1, g, snp, p, c]}")
    print(len(want), "top genes")


def pairs(prefix, directory, n):
    rows = read_lines(prefix + ".tbt.ps.txt.gz")
    ranked = []
    for i, r in enumerate(rows):
        p = [float(x) for x in r[1:]]
        p = [x for x in p if not math.isnan(x)]
        if p:
            ranked.append((min(p), i + 1, r[0]))
    ranked = [(line, label) for _, line, label in sorted(ranked)[:int(n)]]
    with open(os.path.join(directory, "index.html")) as f:
        page = f.read()
    section = page[page.index("<h2>Top "):]
    shown = [(int(line), html.unescape(label)) for line, label in
             re.findall(r'<td class="n">\d+</td><td class="n">(\d+)</td><td>([^<]+)</td>',
                        section)]
    check(shown == ranked, f"the top pairs {shown[:5]}... are not {ranked[:5]}...")


def qq(prefix, log):
    rows = read_lines(prefix + ".tbt.ps.txt.gz")
    T = len(rows[0]) - 1 if rows else 0
    with open(log) as f:
        plots = {e["image"]: e for e in map(json.loads, f)}
    for k in range(T):
        e = plots.get(f"qq_tissue{k + 1}.png")
        p = np.array([float(r[1 + k]) for r in rows])
        p = p[~np.isnan(p)]
        check((e is not None) == (len(p) > 0), f"tissue {k + 1}: a QQ plot of points is in "
              f"the log exactly when the tissue has p-values ({len(p)})")
        if e is None or len(p) == 0:
            continue
        qq_plot(e, p, f"tissue {k + 1}")


def qq_plot(e, p, what):
    """One QQ plot as the log recorded it, against its p-values: each axis spans its own
    values, the label covers no point and counts the p-values."""
    xmax = -math.log10(0.5 / len(p))  # the expected -log10 p of the smallest value
    ymax = -math.log10(max(float(p.min()), 5e-324))
    x, y = np.array(e["x"]), np.array(e["y"])
    check(abs(x.max() - xmax) <= 1e-9 * xmax and abs(y.max() - ymax) <= 1e-9 * ymax + 1e-12,
          f"{what}: the largest points {x.max()}, {y.max()} are {xmax}, {ymax}")
    (x0, x1), (y0, y1) = e["xlim"], e["ylim"]
    check(x0 == 0 and xmax <= x1 <= 1.1 * xmax,
          f"{what}: the expected axis {e['xlim']} spans the expected range {xmax}")
    check(y0 == 0 and (ymax <= y1 <= 1.1 * ymax if ymax > 0 else y1 > 0),
          f"{what}: the observed axis {e['ylim']} spans the observed range {ymax}")
    lx0, ly0, lx1, ly1 = e["label"]
    fx0, fx1 = lx0 / x1, lx1 / x1
    fy0, fy1 = ly0 / y1, ly1 / y1
    check(0 <= fx0 < fx1 <= 1 and 0 <= fy0 < fy1 <= 1,
          f"{what}: the label {e['label']} lies within the axes")
    fx, fy = x / x1, y / y1
    covered = int(((fx > fx0 - 0.01) & (fx < fx1 + 0.01) &
                   (fy > fy0 - 0.01) & (fy < fy1 + 0.01)).sum())
    check(covered == 0, f"{what}: the label covers {covered} points")
    check(f"{len(p):,} p-values" in e["text"], f"{what}: the label {e['text']!r} "
          f"counts {len(p):,} p-values")
    print(f"{what}: x to {x1:.3g}, y to {y1:.3g}, label at "
          f"({fx0:.2f}-{fx1:.2f}, {fy0:.2f}-{fy1:.2f})")


META_FIXED = ["snp", "gene", "n_tissues", "beta_fe", "se_fe", "p_fe", "cochran_q", "p_q", "i2",
              "tau2_dl", "beta_re", "se_re", "p_re", "stat_lrt", "tau2_ml",
              "p_lrt_asymptotic", "p_lrt"]


def meta(prefix, directory, log, n):
    """The meta-analysis section against the table, the effect and the p-value files: the
    pairs and lambda_gc of p_fe, p_re and p_lrt (page and QQ labels), the QQ plots, the top
    n genes by p_lrt (meta_top_genes.tsv and the page), and per top pair its forest plot
    and m-values as the log recorded them."""
    n = int(n)
    with gzip.open(prefix + ".meta.txt.gz", "rt") as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    col = {c: i for i, c in enumerate(head)}
    check(head[:17] == META_FIXED, "the table's header")
    mcols = [c for c in head[17:] if c != "sigmag"]
    tbt = read_lines(prefix + ".tbt.ps.txt.gz")
    beta = read_lines(prefix + ".mm.beta.std.txt.gz")
    T = len(tbt[0]) - 1
    with open(os.path.join(directory, "index.html")) as f:
        page = f.read()
    with open(log) as f:
        plots = {e["image"]: e for e in map(json.loads, f)}
    z95 = stats.norm.isf(0.025)
    num = lambda v: math.nan if v == "NA" else float(v)  # noqa: E731
    names = {"p_fe": "p<sub>fe</sub>", "p_re": "p<sub>re</sub>", "p_lrt": "p<sub>lrt</sub>"}
    for c in ("p_fe", "p_re", "p_lrt"):
        p = np.array([float(r[col[c]]) for r in rows if r[col[c]] != "NA"])
        lam = float(np.median(stats.chi2.isf(p, 1)) / stats.chi2.ppf(0.5, 1)) if len(p) else None
        cell = "NA" if lam is None else f"{lam:.4f}"
        check(f'<tr><td>{names[c]}</td><td class="n">{len(p)}</td><td class="n">{cell}</td>'
              in page, f"{c}: the page's row of {len(p)} pairs, lambda_gc {cell}")
        e = plots.get(f"qq_meta_{c}.png")
        check((e is not None) == (len(p) > 0), f"{c}: a QQ plot of points exactly when the "
              "column has p-values")
        if e is not None and len(p):
            check(f"= {lam:.4f}\n" in e["text"], f"{c}: the label {e['text']!r} says lambda_gc "
                  f"{lam:.4f}")
            qq_plot(e, p, c)
    best = {}
    pairs = {}
    for i, r in enumerate(rows):
        if r[col["p_lrt"]] == "NA":
            continue
        g = r[1]
        pairs[g] = pairs.get(g, 0) + 1
        key = (float(r[col["p_lrt"]]), i)
        if g not in best or key < best[g]:
            best[g] = key
    top = sorted(best.values())[:n]
    tsv = ["rank\tgene\tsnp\tp_lrt\tpairs_of_gene\tn_tissues\tbeta_fe\tse_fe\tp_fe\t"
           "beta_re\tse_re\tp_re\ttau2_ml\n"]
    for rank, (_, i) in enumerate(top, start=1):
        r = rows[i]
        tsv.append("\t".join([str(rank), r[1], r[0], r[col["p_lrt"]], str(pairs[r[1]])] +
                             [r[col[c]] for c in ("n_tissues", "beta_fe", "se_fe", "p_fe",
                                                  "beta_re", "se_re", "p_re", "tau2_ml")])
                   + "\n")
        check(f'<td class="n">{rank}</td><td>{html.escape(r[1])}</td><td>{html.escape(r[0])}'
              f'</td><td class="n">{i + 1}</td>' in page, f"rank {rank}: the page's row of "
              f"{r[0]}:{r[1]}, line {i + 1}")
        check(beta[i][0] == f"{r[0]}:{r[1]}", f"rank {rank}: line {i + 1} is the pair")
        b = np.array([float(v) for v in beta[i][1::2]])
        s = np.array([float(v) for v in beta[i][2::2]])
        e = plots.get(f"meta_forest{rank}.png")
        check(e is not None, f"rank {rank}: a forest plot")
        if e is not None:
            check(np.array_equal(e["beta"], b, equal_nan=True) and
                  np.allclose(e["lo"], b - z95 * s, rtol=1e-12, equal_nan=True) and
                  np.allclose(e["hi"], b + z95 * s, rtol=1e-12, equal_nan=True),
                  f"rank {rank}: the forest plot's tissues")
            check(e["used"] == (np.isfinite(b) & np.isfinite(s) & (s > 0)).tolist(),
                  f"rank {rank}: the forest plot's tissues used {e['used']}")
            for which in ("fe", "re"):
                m, se = num(r[col["beta_" + which]]), num(r[col["se_" + which]])
                want = None if math.isnan(m) or math.isnan(se) else [m, m - z95 * se,
                                                                     m + z95 * se]
                check((e[which] is None and want is None) or
                      (want is not None and np.allclose(e[which], want, rtol=1e-12)),
                      f"rank {rank}: the forest plot's {which} {e[which]} is {want}")
        e = plots.get(f"meta_mvalues{rank}.png")
        check((e is not None) == bool(mcols), f"rank {rank}: an m-value plot exactly when "
              "the table has m-values")
        if e is not None:
            m = [num(r[col[c]]) for c in mcols]
            y = [-math.log10(max(float(v), 5e-324)) for v in tbt[i][1:]]
            check(np.array_equal(e["m"], m, equal_nan=True) and
                  np.allclose(e["y"], y, equal_nan=True), f"rank {rank}: the m-values")
    with open(os.path.join(directory, "meta_top_genes.tsv")) as f:
        got = f.read()
    check(got == "".join(tsv), f"meta_top_genes.tsv ({len(top)} genes)")
    check(f"Top {len(top)} gene{'s' if len(top) != 1 else ''} by p<sub>lrt</sub>" in page,
          "the top table's title")
    print(f"meta: {len(rows)} pairs, {T} tissues, {len(mcols)} m-value columns, top "
          f"{len(top)} genes")


def blank(path):
    import matplotlib.image
    img = matplotlib.image.imread(path)[..., :3]
    share = float((img.min(axis=2) < 0.9).mean())
    colours = len(np.unique((img * 255).astype(np.uint8).reshape(-1, 3), axis=0))
    print(f"screenshot {img.shape[1]} x {img.shape[0]}: {share:.1%} non-white, "
          f"{colours} colours")
    check(share > 0.02 and colours > 50, "the screenshot is not blank")


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
    sys.exit(1 if failures else 0)
