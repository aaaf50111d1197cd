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
        xmax = -math.log10(0.5 / len(p))  # the expected -log10 p of the smallest value
        ymax = -math.log10(max(float(p.min()), 5e-324))
        x, y = np.array(e["x"]), np.array(e["y"])
        check(abs(x.max() - xmax) <= 1e-9 * xmax and abs(y.max() - ymax) <= 1e-9 * ymax + 1e-12,
              f"tissue {k + 1}: the largest points {x.max()}, {y.max()} are {xmax}, {ymax}")
        (x0, x1), (y0, y1) = e["xlim"], e["ylim"]
        check(x0 == 0 and xmax <= x1 <= 1.1 * xmax,
              f"tissue {k + 1}: the expected axis {e['xlim']} spans the expected range {xmax}")
        check(y0 == 0 and (ymax <= y1 <= 1.1 * ymax if ymax > 0 else y1 > 0),
              f"tissue {k + 1}: the observed axis {e['ylim']} spans the observed range {ymax}")
        lx0, ly0, lx1, ly1 = e["label"]
        fx0, fx1 = lx0 / x1, lx1 / x1
        fy0, fy1 = ly0 / y1, ly1 / y1
        check(0 <= fx0 < fx1 <= 1 and 0 <= fy0 < fy1 <= 1,
              f"tissue {k + 1}: the label {e['label']} lies within the axes")
        fx, fy = x / x1, y / y1
        covered = int(((fx > fx0 - 0.01) & (fx < fx1 + 0.01) &
                       (fy > fy0 - 0.01) & (fy < fy1 + 0.01)).sum())
        check(covered == 0, f"tissue {k + 1}: the label covers {covered} points")
        check(f"{len(p):,} p-values" in e["text"], f"tissue {k + 1}: the label {e['text']!r} "
              f"counts {len(p):,} p-values")
        print(f"tissue {k + 1}: x to {x1:.3g}, y to {y1:.3g}, label at "
              f"({fx0:.2f}-{fx1:.2f}, {fy0:.2f}-{fy1:.2f})")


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
