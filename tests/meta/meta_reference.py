"""An independent computation of corvane-meta's table, written from the statistics'
definitions with numpy, scipy and mpmath: matrix solves instead of Cholesky factors and
eigenbases, the profile likelihood maximised on a dense grid and refined with brentq, the
null tail of the likelihood-ratio statistic by mpmath's quadrature in 30 digits, m-values
by enumerating the configurations with multivariate normal densities."""
import itertools
import math

import mpmath as mp
import numpy as np
from scipy import optimize, special, stats

NAN = float("nan")
COLUMNS = ["n_tissues", "beta_fe", "se_fe", "p_fe", "cochran_q", "p_q", "i2", "tau2_dl",
           "beta_re", "se_re", "p_re", "stat_lrt", "tau2_ml", "p_lrt_asymptotic", "p_lrt"]


def positive_definite(S):
    """Cholesky pivots, each at least 1e-12 of its diagonal element."""
    k = S.shape[0]
    L = np.zeros_like(S)
    for j in range(k):
        pivot = S[j, j] - np.dot(L[j, :j], L[j, :j])
        if not (S[j, j] > 0 and pivot >= 1e-12 * S[j, j]):
            return False
        L[j, j] = math.sqrt(pivot)
        for i in range(j + 1, k):
            L[i, j] = (S[i, j] - np.dot(L[i, :j], L[j, :j])) / L[j, j]
    return True


def gls(S, beta):
    one = np.ones(len(beta))
    w = np.linalg.solve(S, one)
    est = w @ beta / (w @ one)
    return est, 1.0 / math.sqrt(w @ one)


def profile(S, beta, t):
    """Profile log-likelihood over mu at tau^2 = t, and its derivative in t."""
    k = len(beta)
    A = S + t * np.eye(k)
    mu, _ = gls(A, beta)
    r = beta - mu
    Ai_r = np.linalg.solve(A, r)
    value = -0.5 * np.linalg.slogdet(A)[1] - 0.5 * r @ Ai_r
    slope = 0.5 * (Ai_r @ Ai_r - np.trace(np.linalg.inv(A)))
    return value, slope


def lrt(S, beta):
    k = len(beta)
    lam = np.linalg.eigvalsh(S)
    null = -0.5 * np.linalg.slogdet(S)[1] - 0.5 * beta @ np.linalg.solve(S, beta)
    top = 100.0 * (lam.max() + np.sum((beta - beta.mean()) ** 2))
    ts = np.concatenate([[0.0], np.geomspace(lam.min() * 1e-6, top, 4000)])
    vals = np.array([profile(S, beta, t) for t in ts])
    best_t, best_v = 0.0, profile(S, beta, 0.0)[0]
    for i in range(1, len(ts)):
        if vals[i - 1, 1] > 0 and vals[i, 1] <= 0:
            t = optimize.brentq(lambda x: profile(S, beta, x)[1], ts[i - 1], ts[i], xtol=1e-300, rtol=1e-15)
            v = profile(S, beta, t)[0]
            if v > best_v:
                best_t, best_v = t, v
    return 2.0 * (best_v - null), best_t


def null_tail(k, s):
    """P(S > s), S = X1 + g(X), X1 ~ chi2_1, X ~ chi2_{k-1}, g(x) = x - k - k log(x/k) (x > k)."""
    mp.mp.dps = 30
    s = mp.mpf(s)
    q1 = lambda y: mp.erfc(mp.sqrt(y / 2))
    if k == 1:
        return float(q1(s))
    a = mp.mpf(k - 1) / 2
    g = lambda x: x - k - k * mp.log(x / k)
    f = lambda x: x ** (a - 1) * mp.exp(-x / 2) / (2 ** a * mp.gamma(a))
    xs = mp.findroot(lambda x: g(x) - s, k + mp.sqrt(2 * k * s) + s)
    below = mp.gammainc(a, 0, mp.mpf(k) / 2, regularized=True)
    beyond = mp.gammainc(a, xs / 2, mp.inf, regularized=True)
    points = {mp.mpf(k), xs}
    for j in range(-6, 14):
        for p in (k + mp.mpf(2) ** j, xs - mp.mpf(2) ** j):
            if k < p < xs:
                points.add(p)
    between = mp.quad(lambda x: q1(s - g(x)) * f(x), sorted(points))
    return float(below * q1(s) + between + beyond)


def log_prior(k, n):
    return special.betaln(n + 1, k - n + 1) - special.betaln(1, 1)


def mvalues_brute(S, beta, sigma):
    """Every configuration's multivariate normal density (k <= 12)."""
    k = len(beta)
    logw, configs = [], []
    for c in itertools.product((0, 1), repeat=k):
        c = np.array(c, dtype=float)
        cov = S + sigma * sigma * np.outer(c, c)
        logw.append(log_prior(k, int(c.sum())) + stats.multivariate_normal.logpdf(beta, cov=cov))
        configs.append(c)
    logw = np.array(logw)
    w = np.exp(logw - logw.max())
    return (np.array(configs) * w[:, None]).sum(0) / w.sum()


def mvalues_formula(S, beta, sigma):
    """Every configuration at once through its Bayes factor against none (any k up to 22)."""
    k = len(beta)
    Si = np.linalg.inv(S)
    y = Si @ beta
    C = ((np.arange(2 ** k)[:, None] >> np.arange(k)) & 1).astype(float)
    a = np.einsum("ij,jk,ik->i", C, Si, C)
    b = C @ y
    s2 = sigma * sigma
    n = C.sum(1).astype(int)
    logw = log_prior(k, n) - 0.5 * np.log1p(s2 * a) + 0.5 * s2 * b * b / (1 + s2 * a)
    w = np.exp(logw - logw.max())
    return (C * w[:, None]).sum(0) / w.sum()


def analyse(beta, se, R, prior_sigma=0.4, mvalues=True):
    """Returns (dict of COLUMNS, m-values of all T tissues, Sigma positive definite)."""
    beta, se = np.asarray(beta, float), np.asarray(se, float)
    T = len(beta)
    R = np.eye(T) if R is None else np.asarray(R, float)
    used = [t for t in range(T) if np.isfinite(beta[t]) and np.isfinite(se[t]) and se[t] > 0]
    k = len(used)
    out = {c: NAN for c in COLUMNS}
    out["n_tissues"] = k
    m = np.full(T, NAN)
    if k == 0:
        return out, m, True
    b, s = beta[used], se[used]
    Rk = 0.5 * (R[np.ix_(used, used)] + R[np.ix_(used, used)].T)
    S = np.outer(s, s) * Rk
    if not positive_definite(S):
        return out, m, False
    fe, se_fe = gls(S, b)
    r = b - fe
    q = 0.0 if k == 1 else float(r @ np.linalg.solve(S, r))
    Si = np.linalg.inv(S)
    one = np.ones(k)
    P = Si - np.outer(Si @ one, one @ Si) / (one @ Si @ one)
    tau2 = 0.0 if k == 1 else max(0.0, (q - (k - 1)) / np.trace(P))
    re, se_re = gls(S + tau2 * np.eye(k), b) if tau2 > 0 else (fe, se_fe)
    if k == 1:
        stat, tau2_ml = (b[0] / s[0]) ** 2, 0.0
    else:
        stat, tau2_ml = lrt(S, b)
    out.update(beta_fe=fe, se_fe=se_fe, p_fe=2 * stats.norm.sf(abs(fe / se_fe)), cochran_q=q,
               p_q=stats.chi2.sf(q, k - 1) if k > 1 else NAN,
               i2=max(0.0, (q - (k - 1)) / q) if q > 0 else 0.0, tau2_dl=tau2, beta_re=re, se_re=se_re,
               p_re=2 * stats.norm.sf(abs(re / se_re)), stat_lrt=stat, tau2_ml=tau2_ml,
               p_lrt_asymptotic=0.5 * stats.chi2.sf(stat, 1) + 0.5 * stats.chi2.sf(stat, 2),
               p_lrt=null_tail(k, stat))
    if mvalues:
        mk = mvalues_brute(S, b, prior_sigma) if k <= 10 else mvalues_formula(S, b, prior_sigma)
        m[used] = mk
    return out, m, True
