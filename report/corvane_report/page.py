"""The page: index.html with its images, summary.tsv and top_genes.tsv."""

import html
import math
import os

from . import egenes, metapage
from .common import fail
from .plots import (Images, plot_corr, plot_heatmap, plot_p_hist, plot_qq, plot_sigmag,
                    plot_z_hist)


def fmt_g(v, digits=4):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "NA"
    return f"{v:.{digits}g}"


def summary_rows(s):
    rows = []
    for k, ts in enumerate(s.tissues):
        lam = ts.lambda_gc() if ts.n else math.nan
        rows.append({
            "tissue": str(k + 1),
            "pairs": str(ts.n),
            "lambda_gc": "NA" if math.isnan(lam) else repr(lam),
            "p_below_1e-5": str(ts.below[0]),
            "p_below_5e-8": str(ts.below[1]),
            "genes_below_1e-5": str(len(ts.genes)),
            "min_p": repr(float(ts.tail[0])) if len(ts.tail) else "NA",
        })
    return rows


SUMMARY_COLUMNS = ["tissue", "pairs", "lambda_gc", "p_below_1e-5", "p_below_5e-8",
                   "genes_below_1e-5", "min_p"]

TOP_GENES_COLUMNS = ["tissue", "gene", "snp", "p", "pairs_of_gene"]


def top_genes(s):
    """The rows of the top genes, tissue by tissue and best first: (tissue index, the gene's
    best pair (GeneBest), its SNP, the gene, the gene's pairs with a p there)."""
    for k in range(s.T):
        for t in s.genes.ranked(k):
            yield (k, t, t.label[:t.label.rfind(":")], t.gene.decode("utf-8", "replace"),
                   s.genes.pairs(t.gene, k))


def z_text(v):
    return "NA" if math.isnan(v) else f"{v:.2f}"


def top_genes_section(run, s):
    e = html.escape
    if not s.T:
        return []
    parts = [f"<h2>Top genes per tissue</h2><p class=\"note\">Per tissue, the {s.top_n} genes "
             "with the smallest tissue-by-tissue p-value, each with its best pair (the first "
             "line on ties); pairs: the gene's pairs with a p-value in that tissue. Also in "
             "<a href=\"top_genes.tsv\">top_genes.tsv</a>; <code>--top-pairs</code> lists "
             "pairs instead.</p>"]
    rows = {}
    for k, t, snp, gene, pairs in top_genes(s):
        rows.setdefault(k, []).append((t, snp, gene, pairs))
    parts.append("<div class=\"figs\">")
    for k in range(s.T):
        genes = rows.get(k, [])
        parts.append(f"<div><h3>Tissue {k + 1}: top {len(genes)} "
                     f"gene{'s' if len(genes) != 1 else ''}</h3>")
        if not genes:
            parts.append("<p>No p-values in this tissue.</p></div>")
            continue
        parts.append("<table><tr><th>rank</th><th>gene</th><th>snp</th><th>line</th><th>p</th>"
                     "<th>pairs</th>" + ("<th>&beta;/&sigma;</th>" if run.has_beta else "") +
                     "</tr>")
        for i, (t, snp, gene, pairs) in enumerate(genes):
            row = (f'<td class="n">{i + 1}</td><td>{e(gene)}</td><td>{e(snp)}</td>'
                   f'<td class="n">{t.line}</td><td class="n">{fmt_g(t.p, 3)}</td>'
                   f'<td class="n">{pairs}</td>')
            if t.z is not None:
                row += f'<td class="n">{z_text(t.z)}</td>'
            parts.append(f"<tr>{row}</tr>")
        parts.append("</table></div>")
    parts.append("</div>")
    return parts


def top_pairs_section(run, s):
    e = html.escape
    if not s.top:
        return []
    parts = [f"<h2>Top {len(s.top)} pairs by smallest tissue-by-tissue p-value</h2>"
             "<table><tr><th>rank</th><th>line</th><th>pair</th>" +
             "".join(f"<th>p<sub>{k + 1}</sub></th>" for k in range(s.T)) +
             ("".join(f"<th>&beta;/&sigma;<sub>{k + 1}</sub></th>" for k in range(s.T))
              if run.has_beta else "") + "</tr>"]
    for i, (m, line, label, prow, zrow) in enumerate(s.top):
        cells = [str(i + 1), str(line)]
        row = "".join(f'<td class="n">{c}</td>' for c in cells) + f"<td>{e(label)}</td>"
        row += "".join(f'<td class="n">{fmt_g(float(v), 3)}</td>' for v in prow)
        if zrow is not None:
            row += "".join(f'<td class="n">{z_text(v)}</td>' for v in zrow.tolist())
        parts.append(f"<tr>{row}</tr>")
    parts.append("</table><p class=\"note\">The best pair of each of the top genes per tissue: "
                 "<a href=\"top_genes.tsv\">top_genes.tsv</a>.</p>")
    return parts


CSS = """body{font-family:sans-serif;margin:1.5em;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:1em 0 0.4em}
table{border-collapse:collapse;font-size:0.85em}td,th{border:1px solid #ccc;padding:2px 6px}
th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}
.figs{display:flex;flex-wrap:wrap;gap:8px}.note{color:#555;font-size:0.85em}
img{border:1px solid #ddd}"""


def img_tag(entry, alt):
    name, w, h = entry
    return (f'<img src="{html.escape(name)}" width="{w}" height="{h}" '
            f'alt="{html.escape(alt)}">')


def write_text(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        fail(f"{path}: cannot write: {e.strerror or e}")


def write_report(directory, run, s, genes=None, meta=None, jobs=1):
    """genes: the gene table's tissues (egenes.read_gene_table), when the run has one; meta:
    its meta-analysis table (meta.read_meta), when it has one, whose pairs' plots `jobs`
    worker processes draw."""
    rows = summary_rows(s)
    write_text(os.path.join(directory, "summary.tsv"),
               "\t".join(SUMMARY_COLUMNS) + "\n" +
               "".join("\t".join(r[c] for c in SUMMARY_COLUMNS) + "\n" for r in rows))
    write_text(os.path.join(directory, "top_genes.tsv"),
               "\t".join(TOP_GENES_COLUMNS) + "\n" +
               "".join(f"{k + 1}\t{gene}\t{snp}\t{t.p!r}\t{pairs}\n"
                       for k, t, snp, gene, pairs in top_genes(s)))
    im = Images(directory)
    e = html.escape
    parts = [f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             f"<title>CorvaneMM report: {e(os.path.basename(run.prefix))}</title>"
             f"<style>{CSS}</style></head><body>",
             f"<h1>CorvaneMM report: {e(os.path.basename(run.prefix))}</h1>"]
    kind = "mixed model and tissue-by-tissue" if run.has_beta else "tissue-by-tissue only"
    files = [run.tbt] + [p for p, h in ((run.beta, run.has_beta), (run.corr, run.has_corr),
                                        (run.sigmag, run.has_sigmag),
                                        (run.genes, genes is not None),
                                        (run.meta, meta is not None)) if h]
    parts.append(f"<p>{s.lines:,} pairs, {s.T} tissue{'s' if s.T != 1 else ''}, {kind}. "
                 f"Files: {', '.join('<code>' + e(os.path.basename(f)) + '</code>' for f in files)}."
                 "</p>")
    parts.append("<h2>Summary per tissue</h2><table><tr>" +
                 "".join(f"<th>{e(c)}</th>" for c in SUMMARY_COLUMNS) + "</tr>")
    for r in rows:
        parts.append("<tr>" + "".join(
            f'<td class="n">{e(r[c] if c != "lambda_gc" or r[c] == "NA" else f"{float(r[c]):.4f}")}</td>'
            for c in SUMMARY_COLUMNS) + "</tr>")
    parts.append("</table><p class=\"note\">pairs: non-nan p-values; lambda_gc: median of the "
                 "&chi;&sup2;<sub>1</sub> quantiles of p over 0.4549 (exact); genes: distinct "
                 "genes with a pair below 1e-5 (the label is split at its last colon). Also in "
                 "<a href=\"summary.tsv\">summary.tsv</a>.</p>")
    if s.T == 0:
        parts.append("<p>The result holds no pairs.</p>")
    parts += top_pairs_section(run, s) if s.top_pairs else top_genes_section(run, s)
    if genes is not None:
        write_text(os.path.join(directory, "egenes.tsv"), egenes.egenes_text(genes))
        parts += egenes.section(im, genes, run.genes, img_tag)
    if run.has_beta and s.T:
        parts.append("<h2>Mixed model across tissues</h2><div class=\"figs\">")
        if s.top_pairs and s.top:
            parts.append(img_tag(plot_heatmap(im, [(t[2], t[4]) for t in s.top], s.T,
                                              f"the {len(s.top)} top pairs"),
                                 "beta/sigma of the top pairs"))
        elif not s.top_pairs and s.genes.ranked(s.T):
            best = s.genes.ranked(s.T)
            parts.append(img_tag(plot_heatmap(im, [(t.label, t.z) for t in best], s.T,
                                              f"the best pairs of the {len(best)} top genes"),
                                 "beta/sigma of the best pairs of the top genes"))
        if run.has_corr:
            entry, M = plot_corr(im, s)
            parts.append(img_tag(entry, "mean effect correlation"))
        if run.has_sigmag:
            parts.append(img_tag(plot_sigmag(im, s), "variance share"))
        parts.append("</div>")
    if meta is not None:
        write_text(os.path.join(directory, "meta_top_genes.tsv"), metapage.top_genes_text(meta))
        parts += metapage.section(im, meta, img_tag, jobs)
    for k, ts in enumerate(s.tissues):
        parts.append(f"<h2>Tissue {k + 1}</h2><div class=\"figs\">")
        parts.append(img_tag(plot_qq(im, ts, k), f"QQ plot, tissue {k + 1}"))
        parts.append(img_tag(plot_p_hist(im, ts, k), f"p-value histogram, tissue {k + 1}"))
        if run.has_beta:
            parts.append(img_tag(plot_z_hist(im, ts, k), f"beta/sigma, tissue {k + 1}"))
        parts.append("</div>")
    if s.T:
        parts.append("<p class=\"note\">QQ plots: the 10,000 smallest p-values of a tissue are "
                     "plotted exactly; larger quantiles come from bins of relative width "
                     "2<sup>-8</sup> (within 0.2% of p).</p>")
    parts.append(f"<p class=\"note\">Made by corvane-report from <code>{e(run.prefix)}</code>."
                 f"{' The median needed a second pass over the p-values.' if s.second_pass else ''}"
                 "</p></body></html>\n")
    write_text(os.path.join(directory, "index.html"), "\n".join(parts))
