"""The gene-level pass of a run (CorvaneMM --permute): its gene table read and checked, and
per tissue the number of eGenes (q <= 0.05), the histogram of p_beta, p_beta against
p_empirical and the eGene table, for the page and egenes.tsv."""

import gzip
import html
import json
import math
import os
import zlib

import numpy as np

from .common import fail
from .reading import gzip_reason
COLUMNS = ["gene", "tissue", "n_snps", "lead_snp", "lead_distance", "lead_beta", "lead_se",
           "lead_p", "df", "effective_df", "beta_shape1", "beta_shape2", "p_empirical",
           "p_beta", "q"]
NUMERIC = COLUMNS[4:]
Q_LEVEL = 0.05
TOP = 50
P_BETA_BINS = 20
EGENES_COLUMNS = ["tissue", "rank", "gene", "lead_snp", "lead_distance", "lead_beta", "lead_p",
                  "p_empirical", "p_beta", "q"]


class TissueGenes:
    """One tissue's rows of the gene table."""

    def __init__(self):
        self.rows = []        # the fields of each line, in file order
        self.tested = 0       # genes with a p_beta
        self.p_beta = []
        self.p_empirical = []  # beside p_beta, for the scatter plot

    def egenes(self):
        """The eGenes (q <= 0.05): by q, then p_beta, then the file order."""
        found = [(float(r[14]), float(r[13]), i, r) for i, r in enumerate(self.rows)
                 if r[14] != "NA" and float(r[14]) <= Q_LEVEL]
        return [r for _, _, _, r in sorted(found, key=lambda t: t[:3])]


def _number(text, path, line_no, column):
    if text == "NA":
        return math.nan
    try:
        v = float(text)
    except ValueError:
        v = None
    if v is None or text.strip() != text or math.isnan(v):
        fail(f"{path}: line {line_no}: {column} is '{text}', not a number or NA")
    return v


def read_gene_table(path, T):
    """The tissues' rows of the gene table at path, checked: its header, 15 tab-separated
    fields a line, tissues 1 ... T, numbers or NA where numbers are. T = 0 (a run without
    pairs, whose p-value file does not say) takes the tissues the table has."""
    if T == 0:
        return _tissues_of(path)
    tissues = [TissueGenes() for _ in range(T)]
    try:
        with gzip.open(path, "rt", encoding="utf-8", newline="\n") as f:
            if f.readline().rstrip("\n").split("\t") != COLUMNS:
                fail(f"{path}: line 1: not the header of a gene table (gene tissue n_snps "
                     "lead_snp ... p_beta q, tab-separated)")
            for line_no, line in enumerate(f, start=2):
                if not line.endswith("\n"):
                    fail(f"{path}: line {line_no}: no line break (the file is cut short)")
                r = line[:-1].split("\t")
                if len(r) != len(COLUMNS):
                    fail(f"{path}: line {line_no}: {len(r)} fields, a gene table has "
                         f"{len(COLUMNS)}")
                if not r[1].isdigit() or not 1 <= int(r[1]) <= T:
                    fail(f"{path}: line {line_no}: tissue '{r[1]}' is none of 1 to {T}")
                if not r[2].isdigit():
                    fail(f"{path}: line {line_no}: n_snps is '{r[2]}', not a count")
                values = [_number(v, path, line_no, c) for v, c in zip(r[4:], NUMERIC)]
                for c, v in zip(("p_empirical", "p_beta", "q"), values[-3:]):
                    if not (math.isnan(v) or 0.0 <= v <= 1.0):
                        fail(f"{path}: line {line_no}: {c} {v!r} is not in [0, 1]")
                t = tissues[int(r[1]) - 1]
                t.rows.append(r)
                p_emp, p_beta = values[-3], values[-2]
                if not math.isnan(p_beta):
                    t.tested += 1
                    t.p_beta.append(p_beta)
                    t.p_empirical.append(p_emp)
    except UnicodeDecodeError:
        fail(f"{path}: not UTF-8 text")
    except (OSError, EOFError, zlib.error) as e:  # gzip.BadGzipFile is an OSError
        fail(f"{path}: cannot read: {gzip_reason(e)}")
    return tissues


def _tissues_of(path):
    """The gene table read for as many tissues as its lines name (at most 10,000)."""
    largest = 0
    try:
        with gzip.open(path, "rt", encoding="utf-8", newline="\n") as f:
            f.readline()
            for line in f:
                r = line.split("\t")
                if len(r) > 1 and r[1].isdigit():
                    largest = max(largest, int(r[1]))
    except (OSError, EOFError, zlib.error, UnicodeDecodeError):
        pass  # read_gene_table names the fault
    return read_gene_table(path, min(max(largest, 1), 10000))


def _plot_log(entry):
    path = os.environ.get("CORVANE_REPORT_PLOT_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def plot_p_beta_hist(im, t, k):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    edges = np.linspace(0, 1, P_BETA_BINS + 1)
    counts, _ = np.histogram(np.array(t.p_beta, dtype=float), bins=edges)
    ax.stairs(counts, edges, fill=True, color="tab:purple", alpha=0.7)
    if t.tested:
        ax.axhline(t.tested / P_BETA_BINS, color="0.4", lw=1, ls="--", label="uniform")
        ax.legend(loc="upper right")
    ax.set_xlabel("$p_{beta}$")
    ax.set_ylabel("genes")
    ax.set_title(f"Tissue {k + 1}: gene-level $p_{{beta}}$")
    name = f"pbeta_hist_tissue{k + 1}.png"
    _plot_log({"image": name, "counts": counts.tolist()})
    return im.save(fig, name)


def plot_p_beta_vs_empirical(im, t, k):
    """-log10 p_beta against -log10 p_empirical, with the diagonal: the beta approximation
    follows the permutations where they resolve p, and goes on below 1 / (N + 1)."""
    fig = im.figure(420, 420)
    ax = fig.add_subplot()
    x = -np.log10(np.maximum(np.array(t.p_empirical, dtype=float), 5e-324))
    y = -np.log10(np.maximum(np.array(t.p_beta, dtype=float), 5e-324))
    if t.tested:
        top = float(max(x.max(), y.max(), 1.0)) * 1.05
        ax.plot([0, top], [0, top], color="0.6", lw=1)
        ax.scatter(x, y, s=8, color="tab:purple")
        ax.set_xlim(0, top)
        ax.set_ylim(0, top)
    ax.set_xlabel("$-\\log_{10}\\ p_{empirical}$")
    ax.set_ylabel("$-\\log_{10}\\ p_{beta}$")
    ax.set_title(f"Tissue {k + 1}: $p_{{beta}}$ against $p_{{empirical}}$")
    name = f"pbeta_empirical_tissue{k + 1}.png"
    _plot_log({"image": name, "x": x.tolist(), "y": y.tolist()})
    return im.save(fig, name)


def egenes_text(tissues):
    """egenes.tsv: per tissue its top eGenes as the page lists them, values as the table has
    them."""
    out = ["\t".join(EGENES_COLUMNS) + "\n"]
    for k, t in enumerate(tissues):
        for i, r in enumerate(t.egenes()[:TOP]):
            out.append("\t".join([str(k + 1), str(i + 1), r[0], r[3], r[4], r[5], r[7], r[12],
                                  r[13], r[14]]) + "\n")
    return "".join(out)


def section(im, tissues, path, img_tag):
    """The page's section on the gene-level pass."""
    e = html.escape
    parts = ["<h2>Genes with an eQTL (permutations)</h2>",
             f"<p class=\"note\">From <code>{e(os.path.basename(path))}</code>: per gene and "
             "tissue its lead SNP and the gene-level p-value p<sub>beta</sub> (the beta "
             "approximation of the permutations), q: Storey's q-value over the tissue's genes. "
             f"eGenes: q &le; {Q_LEVEL}. Also in <a href=\"egenes.tsv\">egenes.tsv</a>.</p>",
             "<table><tr><th>tissue</th><th>genes</th><th>with a cis SNP</th>"
             "<th>with p<sub>beta</sub></th><th>eGenes (q &le; 0.05)</th></tr>"]
    for k, t in enumerate(tissues):
        cis = sum(1 for r in t.rows if r[2] != "0")
        parts.append(f'<tr><td class="n">{k + 1}</td><td class="n">{len(t.rows)}</td>'
                     f'<td class="n">{cis}</td><td class="n">{t.tested}</td>'
                     f'<td class="n">{len(t.egenes())}</td></tr>')
    parts.append("</table>")
    for k, t in enumerate(tissues):
        found = t.egenes()
        parts.append(f"<h3>Tissue {k + 1}: {len(found)} eGene{'s' if len(found) != 1 else ''}"
                     f"{f', the top {TOP}' if len(found) > TOP else ''}</h3>"
                     "<div class=\"figs\">")
        parts.append(img_tag(plot_p_beta_hist(im, t, k), f"p_beta histogram, tissue {k + 1}"))
        parts.append(img_tag(plot_p_beta_vs_empirical(im, t, k),
                             f"p_beta against p_empirical, tissue {k + 1}"))
        parts.append("</div>")
        if not found:
            parts.append("<p>No gene at q &le; 0.05 in this tissue.</p>")
            continue
        parts.append("<table><tr><th>rank</th><th>gene</th><th>lead SNP</th><th>distance</th>"
                     "<th>&beta;</th><th>lead p</th><th>p<sub>empirical</sub></th>"
                     "<th>p<sub>beta</sub></th><th>q</th></tr>")
        for i, r in enumerate(found[:TOP]):
            cells = [f'<td class="n">{i + 1}</td>', f"<td>{e(r[0])}</td>", f"<td>{e(r[3])}</td>"]
            cells += [f'<td class="n">{e(v)}</td>' for v in (r[4], r[5], r[7], r[12], r[13], r[14])]
            parts.append("<tr>" + "".join(cells) + "</tr>")
        parts.append("</table>")
    return parts
