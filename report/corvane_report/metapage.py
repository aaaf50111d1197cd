"""The page's section on the meta-analysis table (meta.py): QQ plots of p_fe, p_re and p_lrt
with their lambda_gc, the top genes by p_lrt (also meta_top_genes.tsv) and, for each of
their best pairs, a forest plot and its m-values against the tissue-by-tissue p-values."""

import html
import json
import math
import os
from collections import namedtuple

import numpy as np

from .plots import Images, plot_qq, short

TSV_COLUMNS = ["rank", "gene", "snp", "p_lrt", "pairs_of_gene", "n_tissues", "beta_fe",
               "se_fe", "p_fe", "beta_re", "se_re", "p_re", "tau2_ml"]
TSV_FROM_TABLE = TSV_COLUMNS[5:]
PAGE_COLUMNS = ["n_tissues", "beta_fe", "p_fe", "beta_re", "p_re", "tau2_ml", "p_lrt"]
Z95 = 1.959963984540054  # the two-sided 95% normal quantile
TITLES = {"p_fe": "fixed effect, $p_{fe}$", "p_re": "random effects, $p_{re}$",
          "p_lrt": "likelihood ratio, $p_{lrt}$"}
HTML_NAMES = {"p_fe": "p<sub>fe</sub>", "p_re": "p<sub>re</sub>", "p_lrt": "p<sub>lrt</sub>"}


# What the plots of a pair need of the table: its column indices, tissue names and m-value
# columns (small, for the worker processes that draw them).
Layout = namedtuple("Layout", "index names m_columns")


def _plot_log(entry):
    path = os.environ.get("CORVANE_REPORT_PLOT_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _field(table, t, column):
    return t.fields[table.index[column]]


def _number(text):
    return math.nan if text == "NA" else float(text)


def top_genes_text(table):
    """meta_top_genes.tsv: the top genes by p_lrt as the page lists them, values as the
    table has them."""
    out = ["\t".join(TSV_COLUMNS) + "\n"]
    for i, t in enumerate(table.top):
        out.append("\t".join([str(i + 1), t.gene, t.snp, _field(table, t, "p_lrt"),
                              str(t.pairs)] + [_field(table, t, c) for c in TSV_FROM_TABLE])
                   + "\n")
    return "".join(out)


def plot_forest(im, table, t, rank):
    """beta +/- 1.96 sigma per tissue, then the fixed- and random-effects estimates with
    their 95% intervals; tissues the pair does not use are listed, without a bar."""
    T = len(t.beta)
    b, s = t.beta[:, 0], t.beta[:, 1]
    used = np.isfinite(b) & np.isfinite(s) & (s > 0)
    est = {c: (_number(_field(table, t, f"beta_{c}")), _number(_field(table, t, f"se_{c}")))
           for c in ("fe", "re")}
    fig = im.figure(520, max(240, 110 + 22 * (T + 2)))
    ax = fig.add_subplot()
    y = np.arange(T + 2)[::-1].astype(float)  # tissues from the top, the two estimates last
    ax.errorbar(b[used], y[:T][used], xerr=Z95 * s[used], fmt="s", color="tab:blue",
                ms=5, capsize=3, lw=1)
    summary = {}
    for j, (c, colour) in enumerate((("fe", "tab:red"), ("re", "tab:purple"))):
        m, se = est[c]
        yy = y[T + j]
        if math.isfinite(m) and math.isfinite(se):
            ax.errorbar([m], [yy], xerr=[Z95 * se], fmt="D", color=colour, ms=6,
                        capsize=3, lw=1.5)
            summary[c] = [m, m - Z95 * se, m + Z95 * se]
        else:
            summary[c] = None
    ax.axvline(0, color="0.5", lw=1, ls="--")
    labels = [f"{n}" if used[k] else f"{n} (not used)" for k, n in enumerate(table.names)]
    labels += ["fixed effect", "random effects"]
    ax.set_yticks(y, labels, fontsize=8)
    ax.set_ylim(-0.7, T + 1.7)
    ax.set_xlabel("effect $\\beta$ (95% interval)")
    ax.set_title(f"{short(t.snp + ':' + t.gene, 44)}: forest plot", fontsize=10)
    name = f"meta_forest{rank}.png"
    _plot_log({"image": name, "beta": b.tolist(), "lo": (b - Z95 * s).tolist(),
               "hi": (b + Z95 * s).tolist(), "used": used.tolist(), "fe": summary["fe"],
               "re": summary["re"]})
    return im.save(fig, name)


def plot_mvalues(im, table, t, rank):
    """Per tissue its m-value (the posterior probability of an effect there) against
    -log10 of its tissue-by-tissue p-value, each point named by its tissue."""
    m = np.array([_number(_field(table, t, c)) for c in table.m_columns])
    with np.errstate(divide="ignore"):
        y = -np.log10(np.maximum(t.p_tbt, 5e-324))
    shown = np.isfinite(m) & np.isfinite(y)
    fig = im.figure(420, 340)
    ax = fig.add_subplot()
    for x0 in (0.1, 0.9):  # the usual bounds of "no effect" and "an effect"
        ax.axvline(x0, color="0.7", lw=1, ls=":")
    if shown.any():
        ax.scatter(m[shown], y[shown], s=18, color="tab:green", zorder=3)
        for k in np.flatnonzero(shown).tolist():
            ax.annotate(short(table.names[k], 12), (m[k], y[k]), xytext=(4, 3),
                        textcoords="offset points", fontsize=7)
        ax.set_ylim(0, max(1.0, float(y[shown].max())) * 1.12)
    else:
        ax.text(0.5, 0.5, "no m-values for this pair", ha="center", transform=ax.transAxes)
    ax.set_xlim(-0.05, 1.05)
    ax.set_xlabel("m-value")
    ax.set_ylabel("$-\\log_{10}$ tissue-by-tissue p")
    ax.set_title(f"{short(t.snp + ':' + t.gene, 44)}: m-values", fontsize=10)
    name = f"meta_mvalues{rank}.png"
    _plot_log({"image": name, "m": m.tolist(), "y": y.tolist()})
    return im.save(fig, name)


def section(im, table, img_tag, jobs=1):
    """The page's section on the meta-analysis; the pairs' plots drawn by `jobs` worker
    processes."""
    e = html.escape
    parts = ["<h2>Meta-analysis across tissues</h2>",
             f"<p class=\"note\">From <code>{e(os.path.basename(table.path))}</code>: per pair "
             "the fixed-effect (p<sub>fe</sub>) and random-effects (p<sub>re</sub>) tests "
             "of the mixed-model effects over the tissues the pair has, the likelihood-ratio "
             "test of the random-effects model (p<sub>lrt</sub>, its exact null tail for "
             "independent estimates of equal variance)"
             f"{' and per tissue its m-value, the posterior probability of an effect there' if table.m_columns else ''}"
             ". lambda_gc as for the tissues (exact)"
             f"{'; their medians needed a second pass over the table' if table.second_pass else ''}"
             ".</p>"]
    if not table.lines:
        parts.append("<p>The table holds no pairs.</p>")
        return parts
    parts.append("<table><tr><th>p-value</th><th>pairs</th><th>lambda_gc</th><th>min p</th>"
                 "</tr>")
    for c, ts in table.stats.items():
        lam = ts.lambda_gc() if ts.n else math.nan
        parts.append(f"<tr><td>{HTML_NAMES[c]}</td><td class=\"n\">{ts.n}</td>"
                     f"<td class=\"n\">{'NA' if math.isnan(lam) else f'{lam:.4f}'}</td>"
                     f"<td class=\"n\">{f'{float(ts.tail[0]):.3g}' if len(ts.tail) else 'NA'}"
                     "</td></tr>")
    parts.append("</table><div class=\"figs\">")
    for c, ts in table.stats.items():
        parts.append(img_tag(plot_qq(im, ts, 0, title=f"QQ plot, {TITLES[c]}",
                                     name=f"qq_meta_{c}.png"), f"QQ plot, {c}"))
    parts.append("</div>")
    n = len(table.top)
    parts.append(f"<h3>Top {n} gene{'s' if n != 1 else ''} by p<sub>lrt</sub></h3>"
                 "<p class=\"note\">Each gene's best pair (its smallest p<sub>lrt</sub>, the "
                 "first line on ties); pairs: the gene's pairs with a p<sub>lrt</sub>. Also in "
                 "<a href=\"meta_top_genes.tsv\">meta_top_genes.tsv</a>.</p>")
    if not n:
        parts.append("<p>No pair has a p<sub>lrt</sub>.</p>")
        return parts
    parts.append("<table><tr><th>rank</th><th>gene</th><th>snp</th><th>line</th>" +
                 "".join(f"<th>{e(c)}</th>" for c in PAGE_COLUMNS) + "<th>pairs</th></tr>")
    for i, t in enumerate(table.top):
        parts.append(f'<tr><td class="n">{i + 1}</td><td>{e(t.gene)}</td><td>{e(t.snp)}</td>'
                     f'<td class="n">{t.line - 1}</td>' +
                     "".join(f'<td class="n">{e(_field(table, t, c))}</td>'
                             for c in PAGE_COLUMNS) +
                     f'<td class="n">{t.pairs}</td></tr>')
    parts.append("</table>")
    parts.append("<p class=\"note\">Per pair: &beta; &plusmn; 1.96&sigma; per tissue (the "
                 "effect file), the fixed- and random-effects estimates &plusmn; 1.96 se"
                 f"{'; m-values against the tissue-by-tissue p-values' if table.m_columns else ''}"
                 ".</p>")
    for i, (t, images) in enumerate(zip(table.top, draw_pairs(im.dir, table, jobs))):
        parts.append(f"<h3>{i + 1}. {e(t.gene)}, {e(t.snp)}</h3><div class=\"figs\">")
        parts.append(img_tag(images[0], f"forest plot of {t.snp}:{t.gene}"))
        if table.m_columns:
            parts.append(img_tag(images[1], f"m-values of {t.snp}:{t.gene}"))
        parts.append("</div>")
    return parts


def _draw_pair(job):
    directory, layout, t, rank = job
    im = Images(directory)
    drawn = [plot_forest(im, layout, t, rank)]
    if layout.m_columns:
        drawn.append(plot_mvalues(im, layout, t, rank))
    return drawn


def draw_pairs(directory, table, jobs):
    """The forest and m-value plots of the top pairs, in up to `jobs` worker processes (a
    figure takes a few tenths of a second to draw): per pair its images, in rank order."""
    layout = Layout(table.index, table.names, table.m_columns)
    work = [(directory, layout, t, i + 1) for i, t in enumerate(table.top)]
    jobs = min(jobs, len(work))
    if jobs <= 1:
        return [_draw_pair(w) for w in work]
    import multiprocessing
    pool = multiprocessing.get_context("fork").Pool(jobs)
    try:
        return pool.map(_draw_pair, work, chunksize=1)
    finally:
        pool.terminate()
        pool.join()
