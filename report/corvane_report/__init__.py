"""corvane-report: summary plots, tables and a tidy export of a CorvaneMM run.

Reads the result files of one run prefix (<output>.SNP.<start index>) as a stream of line
blocks, so that a genome-wide result is summarised in memory that does not grow with the
number of pairs (only, for the top genes, with the number of genes), and writes an HTML
page with its images, summary.tsv, top_genes.tsv and, on request, one tidy table of every
pair and tissue.
"""
