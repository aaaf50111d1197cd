"""The figures of the page, drawn with matplotlib (Agg) as PNG files of fixed size."""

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

    def save(self, fig, name):
        path = os.path.join(self.dir, name)
        try:
            fig.savefig(path, dpi=FIG_DPI, format="png")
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


def plot_qq(im, ts, k):
    fig = im.figure(420, 420)
    ax = fig.add_subplot()
    if ts.n:
        x, y = qq_points(ts)
        top = max(x.max(), y.max()) * 1.05
        ax.plot([0, top], [0, top], color="0.6", lw=1)
        ax.scatter(x, y, s=6, color="tab:blue", rasterized=True)
        ax.set_xlim(0, top)
        ax.set_ylim(0, top)
        ax.text(0.04, 0.95, f"$\\lambda_{{GC}}$ = {ts.lambda_gc():.4f}\n{ts.n:,} p-values",
                transform=ax.transAxes, va="top")
    else:
        ax.text(0.5, 0.5, "no p-values", ha="center", transform=ax.transAxes)
    ax.set_xlabel("expected $-\\log_{10} p$")
    ax.set_ylabel("observed $-\\log_{10} p$")
    ax.set_title(f"Tissue {k + 1}: QQ plot, tissue-by-tissue p")
    return im.save(fig, f"qq_tissue{k + 1}.png")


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


def plot_heatmap(im, s):
    rows = len(s.top)
    T = s.T
    height = max(300, 120 + 18 * rows)
    fig = im.figure(720, height)
    ax = fig.add_subplot()
    Z = np.array([t[4] for t in s.top])
    finite = np.abs(Z[np.isfinite(Z)])
    lim = max(1.0, float(finite.max())) if finite.size else 1.0
    mesh = ax.imshow(np.ma.masked_invalid(Z), cmap="RdBu_r", vmin=-lim, vmax=lim,
                     aspect="auto", interpolation="nearest")
    ax.set_xticks(range(T), [str(k + 1) for k in range(T)])
    ax.set_yticks(range(rows), [short(t[2], 40) for t in s.top], fontsize=7)
    ax.set_xlabel("tissue")
    ax.set_title(f"$\\beta / \\sigma$ of the {rows} top pairs (by smallest p-value)")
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
