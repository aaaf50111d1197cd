"""Independent reference of the gene-level pass in numpy and scipy.

Written from the formulas, not from the C++ code: least squares by numpy's lstsq, t tails
from scipy.stats, roots by scipy's brentq, beta fits by scipy's root finder on the score
equations, beta CDF from scipy.stats. The permutation generator is the one spelled out in
src/engine/permute/permute.h, in plain Python integers.
"""
import math

import numpy as np
import scipy.optimize
import scipy.special
import scipy.stats

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def _mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def permutations(seed, tissue, n, count):
    """count x n array; row j is permutation j: (Π y)[i] = y[row[i]]."""
    state = _mix((_mix(seed & MASK) + tissue + 1) & MASK)
    out = np.empty((count, n), dtype=np.int64)
    for j in range(count):
        p = list(range(n))
        for i in range(n - 1, 0, -1):
            bound = i + 1
            threshold = (1 << 64) % bound
            while True:
                state = (state + GOLDEN) & MASK
                m = _mix(state) * bound
                if (m & MASK) >= threshold:
                    break
            u = m >> 64
            p[i], p[u] = p[u], p[i]
        out[j] = p
    return out


def residualise(design, a):
    coef, *_ = np.linalg.lstsq(design, a, rcond=None)
    return a - design @ coef


def brute_force_bests(cov, snps, y, cis, perms):
    """|r| best over the cis SNPs for the identity (column 0) and each permutation.

    cov: C x n, snps: S x n, y: n, cis: S flags, perms: N x n. A SNP that is constant or
    that the covariates explain has no statistic. Returns (bests, lead SNP index) or
    (None, None) when no cis SNP has a statistic or y is constant.
    """
    n = y.size
    # r does not change with the scale of y nor with a shift (the intercept is in the
    # design): centre and scale, so that squares neither overflow nor lose the spread.
    y = np.asarray(y, dtype=float)
    if np.all(y == y[0]):
        return None, None
    y = y - y.mean()
    y = y / np.abs(y).max()
    design = np.column_stack([np.ones(n), cov.T]) if cov.size else np.ones((n, 1))
    g = snps[cis].T.astype(float)
    if g.shape[1] == 0:
        return None, None
    gr = residualise(design, g)
    gg = (g * g).sum(axis=0)
    rr = (gr * gr).sum(axis=0)
    ok = np.array([not np.all(g[:, s] == g[0, s]) for s in range(g.shape[1])]) & (rr >= 1e-10 * gg)
    if not ok.any():
        return None, None
    yall = np.column_stack([y] + [y[p] for p in perms])
    ry = residualise(design, yall)
    r = (gr[:, ok].T @ yall) / np.sqrt(rr[ok])[:, None] / np.sqrt((ry * ry).sum(axis=0))[None, :]
    bests = np.abs(r).max(axis=0)
    lead = np.flatnonzero(cis)[np.flatnonzero(ok)[np.argmax(np.abs(r[:, 0]))]]
    return bests, lead


def p_of(r, d):
    r = np.abs(np.asarray(r, dtype=float))
    with np.errstate(divide="ignore"):
        t = r * np.sqrt(d / ((1 - r) * (1 + r)))
    return np.where(r >= 1, 0.0, 2 * scipy.stats.t.sf(t, d))


def df_objective(bests, d):
    p = p_of(bests, d)
    m, v = p.mean(), p.var(ddof=1)
    if not v > 0:
        return math.nan
    return m * (m * (1 - m) / v - 1) - 1


def effective_df(bests, df):
    """The d in [df/10, 10 df] where the moment-matched first shape is 1 (the bracket split
    at df, the lower half first); df when there is none."""
    at = df_objective(bests, df)
    if not abs(at) > 0:
        return df
    lo, hi = df / 10, df * 10
    f = lambda d: df_objective(bests, d)
    at_lo = f(lo)
    if at_lo * at < 0:
        return scipy.optimize.brentq(f, lo, df, xtol=1e-13 * df, rtol=1e-15, maxiter=500)
    at_hi = f(hi)
    if at * at_hi < 0:
        return scipy.optimize.brentq(f, df, hi, xtol=1e-13 * df, rtol=1e-15, maxiter=500)
    return df


def beta_mle(p):
    """Maximum-likelihood beta shapes: the root of the score equations in log-shapes."""
    p = np.asarray(p, dtype=float)
    if p.size < 2 or np.any(p <= 0) or np.any(p >= 1) or np.all(p == p[0]):
        return math.nan, math.nan
    l1, l2 = np.log(p).mean(), np.log1p(-p).mean()
    m, v = p.mean(), p.var(ddof=1)
    c = m * (1 - m) / v - 1
    start = (m * c, (1 - m) * c) if m * c > 0 and (1 - m) * c > 0 else (1.0, 1.0)

    def score(u):
        a, b = np.exp(u)
        s = scipy.special.digamma(a + b)
        return [scipy.special.digamma(a) - s - l1, scipy.special.digamma(b) - s - l2]

    def jacobian(u):
        a, b = np.exp(u)
        t = scipy.special.polygamma(1, a + b)
        return np.array([[(scipy.special.polygamma(1, a) - t) * a, -t * b],
                         [-t * a, (scipy.special.polygamma(1, b) - t) * b]])

    sol = scipy.optimize.root(score, np.log(start), jac=jacobian, method="hybr", tol=1e-15)
    a, b = np.exp(sol.x)
    if not sol.success and max(abs(x) for x in score(sol.x)) > 1e-12:
        raise RuntimeError(f"beta fit did not converge: {sol.message}")
    return float(a), float(b)


def gene_statistics(bests, observed, lead, df, min_beta=10):
    """(effective_df, shape1, shape2, p_empirical, p_beta) as NaN where undefined."""
    nan = math.nan
    bests = np.asarray(bests, dtype=float)
    if bests.size < 1 or math.isnan(observed) or math.isnan(lead):
        return (nan,) * 5
    p_emp = (1 + int((bests >= observed).sum())) / (bests.size + 1)
    if bests.size < min_beta:
        return nan, nan, nan, p_emp, nan
    d = effective_df(bests, df)
    a, b = beta_mle(p_of(bests, d))
    if math.isnan(a):
        return d, nan, nan, p_emp, nan
    return d, a, b, p_emp, float(scipy.stats.beta.cdf(p_of(lead, d), a, b))


def lambdas(largest):
    lam = np.minimum(0.05 + np.arange(19) * 0.05, 0.95)
    return lam[lam <= largest]


def pi0_bootstrap(p):
    p = np.asarray(p, dtype=float)
    m = p.size
    lam = lambdas(p.max())
    if lam.size == 0:
        return 1.0
    W = np.array([(p >= l).sum() for l in lam], dtype=float)
    pi0 = W / (m * (1 - lam))
    q10 = np.quantile(pi0, 0.1)
    mse = (W / (m ** 2 * (1 - lam) ** 2)) * (1 - W / m) + (pi0 - q10) ** 2
    return min(pi0[mse == mse.min()].min(), 1.0)


def qvalues(p, pi0=None):
    """Storey's q-values of the finite p (NaN elsewhere) and the π₀ used."""
    p = np.asarray(p, dtype=float)
    q = np.full(p.size, math.nan)
    ok = np.isfinite(p)
    if not ok.any():
        return q, math.nan
    v = p[ok]
    m = v.size
    if pi0 is None:
        pi0 = pi0_bootstrap(v)
    order = np.argsort(v, kind="stable")
    ranks = np.arange(1, m + 1)
    running = np.minimum.accumulate((v[order] * m / ranks)[::-1])[::-1]
    out = np.empty(m)
    out[order] = pi0 * np.minimum(1, running)
    q[ok] = out
    return q, pi0
