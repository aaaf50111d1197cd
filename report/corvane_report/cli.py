"""The command line: corvane-report PREFIX --out DIR [--table FILE] ..."""

import argparse
import os
import shutil
import sys
import tempfile

from .common import PROG, ReportError, fail
from .egenes import read_gene_table
from .meta import read_meta
from .page import write_report
from .publish import check_out_dir, publish
from .reading import Run, run_inputs
from .summarise import block_lines_for, summarise


USAGE_EPILOG = """\
PREFIX is a run's <output>.SNP.<start index> (e.g. out/example.SNP.0); the files read are
  PREFIX.tbt.ps.txt.gz       per-tissue p-values (required)
  PREFIX.mm.beta.std.txt.gz  mixed-model effects and standard errors (if present)
  PREFIX.mm.corr.txt.gz      effect correlations (if present and not empty)
  PREFIX.mm.sigmag.txt.gz    variance share (if present and not empty)
  PREFIX.tbt.genes.txt.gz    the gene table of the gene-level pass (--permute; if present)
  PREFIX.meta.txt.gz         the meta-analysis table (corvane-meta; if present)
The result label snp:gene is split at its LAST colon, so SNP IDs holding colons
(22:16050075:A:G) survive; gene IDs must not hold a colon.

DIR receives index.html (open it in a browser; its images lie beside it), one PNG per
plot, summary.tsv, top_genes.tsv, with a gene table egenes.tsv, with a meta-analysis table
meta_top_genes.tsv, and manifest.sha256 (the files the report wrote, as
sha256sum lists them). It is written under a temporary name and swapped in when complete;
an existing DIR is replaced only when it is empty or holds nothing but an earlier report's
files as its manifest lists them, and never when it holds an input of the run.

The top table lists per tissue the N genes with the smallest p-value, each with its best
pair (also top_genes.tsv: tissue gene snp p pairs_of_gene); --top-pairs lists the N pairs
with the smallest p-value in any tissue instead.

With a gene table the page shows per tissue its eGenes (q <= 0.05), the histogram of
p_beta, p_beta against p_empirical and the top 50 eGenes (by q, then p_beta); egenes.tsv
has those rows: tissue rank gene lead_snp lead_distance lead_beta lead_p p_empirical
p_beta q.

With a meta-analysis table the page shows the QQ plots of p_fe, p_re and p_lrt with their
lambda_gc, the N genes with the smallest p_lrt, each with its best pair (the first line on
ties), and per pair a forest plot (beta +/- 1.96 sigma per tissue, the fixed- and
random-effects estimates +/- 1.96 se) and its m-values against -log10 of the tissues'
p-values; meta_top_genes.tsv has those rows: rank gene snp p_lrt pairs_of_gene n_tissues
beta_fe se_fe p_fe beta_re se_re p_re tau2_ml.

--table FILE writes one tab-separated line per pair and tissue with a header:
  snp gene tissue p_tbt [beta sigma z p_mm]
(z = beta/sigma, p_mm its two-sided normal p-value; missing values are NA, infinities
Inf/-Inf), gzip-compressed when FILE ends in .gz.

lambda_gc and the counts in summary.tsv are exact. The QQ plots show the 10,000 smallest
p-values of each tissue exactly; larger quantiles come from bins of relative width 2^-8
(within 0.2% of p).
Exit status: 0 on success, 1 on a bad or unreadable input or a failed write, 2 on a bad
command line."""


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Summary plots and tables of a CorvaneMM run (tissue-by-tissue and "
                    "mixed-model results).", epilog=USAGE_EPILOG)
    ap.add_argument("prefix", metavar="PREFIX", help="<output>.SNP.<start index> of the run")
    ap.add_argument("--out", metavar="DIR", required=True, help="report directory")
    ap.add_argument("--table", metavar="FILE", help="also write the tidy table FILE")
    ap.add_argument("--top", metavar="N", type=int, default=20,
                    help="genes per tissue (pairs with --top-pairs) in the top table and "
                         "heatmap (default 20)")
    ap.add_argument("--top-pairs", action="store_true",
                    help="list the top pairs over all tissues, not the top genes per tissue")
    ap.add_argument("--jobs", metavar="J", type=int, default=0,
                    help="worker processes (default: the CPUs available, at most 8)")
    ap.add_argument("--block-lines", metavar="L", type=int, default=0,
                    help="lines read per block (default: by the number of tissues)")
    args = ap.parse_args(argv)
    if args.top < 1:
        ap.error("--top must be at least 1")
    if args.block_lines < 0:
        ap.error("--block-lines must be positive")
    if args.jobs < 0:
        ap.error("--jobs must be positive")
    jobs = args.jobs or min(8, len(os.sched_getaffinity(0)))
    tmp = None
    summary = None
    try:
        out = args.out.rstrip("/") or "/"
        inputs = run_inputs(args.prefix)
        check_out_dir(out, inputs, args.table)
        run = Run(args.prefix)
        block = args.block_lines or block_lines_for(run.T)
        if args.table and not args.block_lines:
            block = max(4096, block // 4)  # a block's table text is held until written
        if args.table:
            tdir = os.path.dirname(os.path.abspath(args.table))
            if not os.path.isdir(tdir):
                fail(f"{tdir}: no such directory (for --table)")
        summary = summarise(run, args.top, args.top_pairs, args.table, block, jobs)
        genes = read_gene_table(run.genes, run.T) if run.has_genes else None
        meta = read_meta(run, summary.lines, args.top, args.block_lines) if run.has_meta else None
        try:
            tmp = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(out)),
                                   prefix=os.path.basename(out) + ".partial-")
        except OSError as e:
            fail(f"{out}: cannot create the report: {e.strerror or e}")
        write_report(tmp, run, summary, genes, meta, jobs)
        publish(tmp, out, inputs, summary.table)
        tmp = None
        summary.table = None
    except ReportError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
        if summary is not None and summary.table is not None:
            summary.table.discard()
    print(f"{PROG}: wrote {out}/index.html ({summary.lines} pairs, {run.T} tissues)")
    return 0
