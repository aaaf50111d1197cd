"""The figures of the page, drawn with matplotlib (Agg) as PNG files of fixed size."""

import json
import math
import os

import numpy as np

from .common import FIG_DPI, KEY_SHIFT, P_HIST_BINS, Z_EDGES, fail


def plt_module():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


class Images:
    def __init__(self, directory):
        self.dir = directory
        self.plt = plt_module()

    def figure(self, width, height):
        return self.plt.figure(figsize=(width / FIG_DPI, height / FIG_DPI), dpi=FIG_DPI,
                               layout="constrained")

    def save(self, fig, name, inspect=None):
        """Writes the figure as the PNG name; inspect(fig, name), if given, sees the figure
        as drawn."""
        path = os.path.join(self.dir, name)
        try:
            fig.savefig(path, dpi=FIG_DPI, format="png")
            if inspect is not None:
                inspect(fig, name)
        except OSError as e:
            fail(f"{path}: cannot write: {e.strerror or e}")
        finally:
            self.plt.close(fig)
        w, h = (int(round(x)) for x in fig.get_size_inches() * FIG_DPI)
        return name, w, h


def qq_points(ts):
    """Observed against expected -log10 p at about 2,000 ranks: every one of the smallest
    2,000, then log-spaced ranks; the smallest TAIL_EXACT values are exact, beyond them
    the geometric middle of the value's bin."""
    n = ts.n
    head = min(n, 2000)
    ranks = np.arange(head)
    if n > head:
        more = np.unique(np.geomspace(head, n - 1, 2000).astype(np.int64))
        ranks = np.concatenate([ranks, more[more >= head]])
    obs = np.empty(len(ranks))
    exact = ranks < len(ts.tail)
    obs[exact] = ts.tail[ranks[exact]]
    if (~exact).any():
        bins, _ = ts.quantile_bins(ranks[~exact])
        lo = (bins.astype(np.int64) << KEY_SHIFT).view(np.float64)
        hi = ((bins.astype(np.int64) + 1) << KEY_SHIFT).view(np.float64)
        obs[~exact] = np.where(lo > 0, np.sqrt(lo * hi), hi)
    expected = (ranks + 0.5) / n
    return -np.log10(expected), -np.log10(np.maximum(obs, 5e-324))


# Corners for the QQ plot's label, tried in turn: (ha, va, x, y) in axes fractions.
QQ_CORNERS = (("left", "top", 0.03, 0.97), ("right", "bottom", 0.97, 0.03),
              ("right", "top", 0.97, 0.97), ("left", "bottom", 0.03, 0.03))
MARKER_MARGIN = 0.015  # a point's half-width, in axes fractions, and some air


def points_inside(box, fx, fy):
    """The number of points (in axes fractions) within the box, widened by a marker."""
    m = MARKER_MARGIN
    return int(np.count_nonzero((fx > box.x0 - m) & (fx < box.x1 + m) &
                                (fy > box.y0 - m) & (fy < box.y1 + m)))


def place_in_free_corner(fig, ax, text, fx, fy):
    """Moves the text to the first corner of the axes where it covers no point. The QQ
    curve rises in both coordinates, so it always leaves the upper-left or the lower-right
    corner free for a box under half the axes; else the corner with the fewest points.
    The box is measured before the layout widens the axes, so it is if anything too big."""
    renderer = fig.canvas.get_renderer()
    best = None
    for corner in QQ_CORNERS:
        ha, va, x, y = corner
        text.set_position((x, y))
        text.set_horizontalalignment(ha)
        text.set_verticalalignment(va)
        box = text.get_window_extent(renderer).transformed(ax.transAxes.inverted())
        covered = points_inside(box, fx, fy)
        if covered == 0:
            return
        if best is None or covered < best[0]:
            best = (covered, corner)
    ha, va, x, y = best[1]
    text.set_position((x, y))
    text.set_horizontalalignment(ha)
    text.set_verticalalignment(va)


def log_qq(ax, text, x, y):
    """With CORVANE_REPORT_PLOT_LOG set, what a QQ plot shows as one JSON line (for the
    tests): the axis ranges, the points and the label's box, in data coordinates, as
    drawn in the saved image."""
    path = os.environ.get("CORVANE_REPORT_PLOT_LOG")
    if not path:
        return None

    def write(fig, name):
        box = text.get_window_extent().transformed(ax.transData.inverted())
        entry = {"image": name, "xlim": list(ax.get_xlim()), "ylim": list(ax.get_ylim()),
                 "x": x.tolist(), "y": y.tolist(),
                 "label": [box.x0, box.y0, box.x1, box.y1], "text": text.get_text()}
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
    return write


def plot_qq(im, ts, k, title=None, name=None):
    """Observed against expected -log10 p; each axis spans its own values, so a strong
    signal does not flatten the bulk of the curve against one axis. title and name (the
    PNG's) default to those of tissue k's plot."""
    fig = im.figure(420, 420)
    ax = fig.add_subplot()
    inspect = None
    if ts.n:
        x, y = qq_points(ts)
        xtop = float(x.max()) * 1.05
        ytop = float(y.max()) * 1.05 if y.max() > 0 else 1.0
        diag = min(xtop, ytop)
        ax.plot([0, diag], [0, diag], color="0.6", lw=1)
        ax.scatter(x, y, s=6, color="tab:blue", rasterized=True)
        ax.set_xlim(0, xtop)
        ax.set_ylim(0, ytop)
        # On white, so that the reference line may pass behind it.
        text = ax.text(0, 0, f"$\\lambda_{{GC}}$ = {ts.lambda_gc():.4f}\n{ts.n:,} p-values",
                       transform=ax.transAxes, zorder=3,
                       bbox={"boxstyle": "square,pad=0.15", "facecolor": "white",
                             "edgecolor": "none", "alpha": 0.85})
        place_in_free_corner(fig, ax, text, x / xtop, y / ytop)
        inspect = log_qq(ax, text, x, y)
    else:
        ax.text(0.5, 0.5, "no p-values", ha="center", transform=ax.transAxes)
    ax.set_xlabel("expected $-\\log_{10} p$")
    ax.set_ylabel("observed $-\\log_{10} p$")
    ax.set_title(title or f"Tissue {k + 1}: QQ plot, tissue-by-tissue p")
    return im.save(fig, name or f"qq_tissue{k + 1}.png", inspect)


def plot_p_hist(im, ts, k):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    edges = np.linspace(0, 1, P_HIST_BINS + 1)
    ax.stairs(ts.hist, edges, fill=True, color="tab:blue", alpha=0.7)
    if ts.n:
        ax.axhline(ts.n / P_HIST_BINS, color="0.4", lw=1, ls="--", label="uniform")
        ax.legend(loc="upper right")
    ax.set_xlabel("p-value")
    ax.set_ylabel("pairs")
    ax.set_title(f"Tissue {k + 1}: p-value histogram")
    return im.save(fig, f"phist_tissue{k + 1}.png")


def plot_z_hist(im, ts, k):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    ax.stairs(ts.z_hist, Z_EDGES, fill=True, color="tab:green", alpha=0.7)
    if ts.z_n:
        x = np.linspace(Z_EDGES[0], Z_EDGES[-1], 400)
        width = Z_EDGES[1] - Z_EDGES[0]
        ax.plot(x, ts.z_n * width * np.exp(-x * x / 2) / math.sqrt(2 * math.pi),
                color="0.3", lw=1, label="N(0, 1)")
        ax.legend(loc="upper right")
    ax.text(0.02, 0.95, f"{ts.z_n:,} values\n{ts.z_out[0]:,} below -8\n"
            f"{ts.z_out[1]:,} above 8", transform=ax.transAxes, va="top", fontsize=8)
    ax.set_xlabel("$\\beta / \\sigma$")
    ax.set_ylabel("pairs")
    ax.set_title(f"Tissue {k + 1}: mixed-model $\\beta / \\sigma$")
    return im.save(fig, f"z_tissue{k + 1}.png")


def plot_heatmap(im, rows, T, what):
    """beta/sigma across tissues of the pairs of rows: (label, z row)."""
    n = len(rows)
    height = max(300, 120 + 18 * n)
    fig = im.figure(720, height)
    ax = fig.add_subplot()
    Z = np.array([z for _, z in rows])
    finite = np.abs(Z[np.isfinite(Z)])
    lim = max(1.0, float(finite.max())) if finite.size else 1.0
    mesh = ax.imshow(np.ma.masked_invalid(Z), cmap="RdBu_r", vmin=-lim, vmax=lim,
                     aspect="auto", interpolation="nearest")
    ax.set_xticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_yticks(range(n), [short(label, 40) for label, _ in rows], fontsize=7)
    ax.set_xlabel("tissue")
    ax.set_title(f"$\\beta / \\sigma$ of {what} (by smallest p-value)")
    fig.colorbar(mesh, ax=ax, label="$\\beta / \\sigma$")
    return im.save(fig, "top_pairs_heatmap.png")


def plot_corr(im, s):
    T = s.T
    with np.errstate(invalid="ignore"):
        M = (s.corr_sum / np.maximum(s.corr_n, 1)).reshape(T, T)
    M[(s.corr_n == 0).reshape(T, T)] = np.nan
    fig = im.figure(520, 440)
    ax = fig.add_subplot()
    mesh = ax.imshow(np.ma.masked_invalid(M), cmap="viridis", vmin=min(0.0, np.nanmin(M))
                     if np.isfinite(M).any() else 0, vmax=1, interpolation="nearest")
    if T <= 12:
        for i in range(T):
            for j in range(T):
                ax.text(j, i, "" if np.isnan(M[i, j]) else f"{M[i, j]:.3f}", ha="center",
                        va="center", fontsize=8, color="w" if M[i, j] < 0.6 else "k")
    ax.set_xticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_yticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_xlabel("tissue")
    ax.set_ylabel("tissue")
    ax.set_title("Mean correlation of the effects")
    fig.colorbar(mesh, ax=ax)
    return im.save(fig, "effect_correlation.png"), M


def plot_sigmag(im, s):
    fig = im.figure(420, 315)
    ax = fig.add_subplot()
    ax.stairs(s.sig_hist, np.linspace(0, 1, P_HIST_BINS + 1), fill=True, color="tab:purple",
              alpha=0.7)
    ax.text(0.02, 0.95, f"{s.sig_other[0]:,} nan\n{s.sig_other[1]:,} outside [0, 1]",
            transform=ax.transAxes, va="top", fontsize=8)
    ax.set_xlabel("variance share $\\sigma_g^2 / (\\sigma_g^2 + \\sigma_e^2)$")
    ax.set_ylabel("pairs")
    ax.set_title("Variance share of the random effect")
    return im.save(fig, "variance_share.png")


def short(text, n):
    return text if len(text) <= n else text[:n - 1] + "\u2026"
