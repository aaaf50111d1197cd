"""The top genes: per tissue, the best pair of each gene (its smallest p-value, the first
such line on ties) and the gene's number of pairs with a p-value there.

A worker reduces its block to per-gene counts and to the block's best top_n genes per
tissue; the main process adds the counts and keeps the top_n leading genes. Keeping only
a block's top_n is exact: a gene among the run's top_n whose best pair lies in a block is
among that block's top_n as well, since no gene's smallest p in a block is below its
smallest p over the run.
"""

from collections import namedtuple

import numpy as np

from .reading import line_label, split_label

# A gene's best pair in one column (a tissue, or all tissues): its p, line and label; for
# the column over all tissues also the pair's p row; z its beta/sigma in that tissue (for
# all tissues its z row), None without effects.
GeneBest = namedtuple("GeneBest", "p line gene label prow z")


def block_genes(data, nl, path, start):
    """The gene of every line of a block (the label's text after its last colon) as rows of
    bytes, zero-padded to a multiple of 8; a label that is not snp:gene ends the run naming
    its line. The lines have passed parse_block, so each holds a space after its label."""
    buf = np.frombuffer(data, np.uint8)
    n = len(nl)
    starts = np.empty(n, np.int64)
    starts[0] = 0
    starts[1:] = nl[:-1] + 1
    spaces = np.flatnonzero(buf == 32)
    ends = spaces[np.searchsorted(spaces, starts)]  # the space that ends each label
    colons = np.flatnonzero(buf == 58)
    if len(colons) == 0:
        split_label(line_label(data, nl, 0), path, start)
    ci = np.searchsorted(colons, ends) - 1
    cut = colons[np.maximum(ci, 0)]
    ok = (ci >= 0) & (cut > starts) & (cut < ends - 1)
    if not ok.all():
        r = int(np.flatnonzero(~ok)[0])
        split_label(line_label(data, nl, r), path, start + r)
    first = cut + 1
    length = ends - first
    width = -(-int(length.max()) // 8) * 8
    chars = np.zeros((n, width), np.uint8)
    last = len(buf) - 1
    for j in range(width):
        chars[:, j] = np.where(length > j, buf[np.minimum(first + j, last)], 0)
    return chars


def group_genes(chars):
    """The rows grouped by gene: the order that sorts them by gene, where each gene's rows
    begin in that order, each sorted row's gene number and the genes' names. The genes are
    compared as 8-byte words, which sorts faster than strings."""
    words = chars.view(np.uint64)
    order = np.lexsort(words.T[::-1])
    w = words[order]
    new = np.empty(len(w), bool)
    new[0] = True
    new[1:] = (w[1:] != w[:-1]).any(axis=1)
    bounds = np.flatnonzero(new)
    names = chars[order[bounds]].view(f"S{chars.shape[1]}").ravel().tolist()
    return order, bounds, np.cumsum(new) - 1, names


def gene_reduce(P, order, bounds, group):
    """Per gene (rows grouped as group_genes does) and column of P: the number of non-nan
    values, the smallest value (inf when none) and the first row holding it (len(P) when
    none)."""
    Ps = P[order]
    nan = np.isnan(Ps)
    counts = np.add.reduceat((~nan).astype(np.int64), bounds, axis=0)
    Pi = np.where(nan, np.inf, Ps)
    best = np.minimum.reduceat(Pi, bounds, axis=0)
    at_best = (Pi == best[group]) & ~nan
    rows = np.minimum.reduceat(np.where(at_best, order[:, None], len(P)), bounds, axis=0)
    return counts, best, rows


def block_gene_top(P, Z, data, nl, path, start, top_n):
    """What the block adds to the top genes: its genes with their counts of non-nan p per
    tissue, and per tissue (and, last, over all tissues) its top_n genes by smallest p as
    GeneBest."""
    T = P.shape[1]
    order, bounds, group, names = group_genes(block_genes(data, nl, path, start))
    rowmin = np.fmin.reduce(P, axis=1)
    counts, best, rows = gene_reduce(np.column_stack([P, rowmin]), order, bounds, group)
    tops = []
    for c in range(T + 1):
        have = np.flatnonzero(counts[:, c] > 0)
        ranked = have[np.lexsort((rows[have, c], best[have, c]))][:top_n]
        top = []
        for g in ranked.tolist():
            r = int(rows[g, c])
            if c < T:
                prow, z = None, None if Z is None else float(Z[r, c])
            else:
                prow, z = P[r].copy(), None if Z is None else Z[r].copy()
            top.append(GeneBest(float(best[g, c]), start + r, names[g],
                                line_label(data, nl, r), prow, z))
        tops.append(top)
    return {"genes": names, "gene_counts": counts[:, :T], "gene_top": tops}


def rank(t):
    return t.p, t.line


class GeneTops:
    """The run's top genes, merged block by block in line order."""

    def __init__(self, T, top_n):
        self.T = T
        self.top_n = top_n
        self.ids = {}  # gene (bytes) -> its row of counts
        self.counts = np.zeros((256, T), np.int64)
        self.leaders = [{} for _ in range(T + 1)]  # per tissue, then over all: gene -> top

    def merge(self, b):
        names = b["genes"]
        ids = np.fromiter((self.ids.setdefault(g, len(self.ids)) for g in names), np.int64,
                          len(names))
        if len(self.ids) > len(self.counts):
            grown = np.zeros((max(len(self.ids), 2 * len(self.counts)), self.T), np.int64)
            grown[:len(self.counts)] = self.counts
            self.counts = grown
        np.add.at(self.counts, ids, b["gene_counts"])
        for lead, tops in zip(self.leaders, b["gene_top"]):
            for t in tops:
                old = lead.get(t.gene)
                if old is None or (t.p, t.line) < (old.p, old.line):
                    lead[t.gene] = t
            if len(lead) > self.top_n:
                keep = sorted(lead.values(), key=rank)[:self.top_n]
                lead.clear()
                lead.update((t.gene, t) for t in keep)

    def ranked(self, c):
        """Column c's top genes (c = T: over all tissues), best first."""
        return sorted(self.leaders[c].values(), key=rank)

    def pairs(self, gene, k):
        return int(self.counts[self.ids[gene], k])
