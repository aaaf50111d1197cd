// Log-gamma, digamma, trigamma and the regularised incomplete beta function, to double
// precision, for the beta fits of the gene-level pass. Plain functions of their arguments:
// no state, no messages, the same value on every thread and with every C library (only
// log, log1p, exp and sqrt are called).
#pragma once

// ln Γ(x) for x > 0 (NaN otherwise), within a few units in the last place.
double log_gamma(double x);
// ln B(a, b) = ln Γ(a) + ln Γ(b) − ln Γ(a + b), for a, b > 0.
double log_beta(double a, double b);
// ψ(x) = d ln Γ(x) / dx and ψ'(x), for x > 0 (NaN otherwise).
double digamma(double x);
double trigamma(double x);
// I_x(a, b), the distribution function of the beta distribution with shapes a, b > 0 at x
// (0 below 0, 1 above 1); NaN for shapes that are not positive or when the continued
// fraction does not settle.
double beta_cdf(double x, double a, double b);
