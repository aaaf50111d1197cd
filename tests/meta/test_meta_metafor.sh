# corvane-meta beside R's metafor (Debian's r-cran-metafor) on seeded pairs: the fixed
# effect and Cochran's Q with correlated estimates (rma.mv without random effects), the
# maximum-likelihood random-effects fit (rma.mv, random = ~ 1 | tissue, method "ML": its
# tau^2 and the likelihood-ratio statistic against beta = 0 from its log-likelihood), and
# for independent estimates the DerSimonian-Laird fit (rma.uni, method "DL"). Skipped
# (status 77) without R or metafor.
#   bash test_meta_metafor.sh <corvane-meta> <source dir> <build dir>
source "$(dirname "$0")/../e2e/lib.sh"
if ! command -v Rscript >/dev/null || ! Rscript -e 'library(metafor)' >/dev/null 2>&1; then
  echo "R with metafor is not installed (apt-get install r-cran-metafor): skipped"
  exit 77
fi

cat >compare.R <<'EOF'
suppressPackageStartupMessages(library(metafor))
args <- commandArgs(trailingOnly = TRUE)
meta <- args[1]
set.seed(17)
cases <- list()
for (k in c(3, 5, 9)) for (correlated in c(FALSE, TRUE)) for (rep in 1:4) {
  se <- runif(k, 0.08, 0.3)
  R <- diag(k)
  if (correlated) {
    A <- matrix(rnorm(k * (k + 2)), k)
    C <- A %*% t(A)
    R <- C / sqrt(outer(diag(C), diag(C)))
  }
  S <- outer(se, se) * R
  # Some pairs homogeneous, some with an effect varying across tissues.
  spread <- if (rep %% 2 == 0) 0.4 else 0.02
  beta <- as.vector(0.2 + rnorm(k, 0, spread) + t(chol(S)) %*% rnorm(k))
  cases[[length(cases) + 1]] <- list(k = k, beta = beta, se = se, R = R, correlated = correlated)
}
# All pairs in one run of 9 tissues: fewer tissues are padded with NaN effects.
T <- 9
beta_lines <- sapply(seq_along(cases), function(i) {
  cs <- cases[[i]]
  b <- c(cs$beta, rep(NaN, T - cs$k))
  s <- c(cs$se, rep(0.1, T - cs$k))
  paste(c(sprintf("case%d:g", i), sprintf("%.17g", as.vector(rbind(b, s)))), collapse = " ")
})
corr_lines <- sapply(cases, function(cs) {
  R <- diag(T)
  R[1:cs$k, 1:cs$k] <- cs$R
  paste(sprintf("%.17g", as.vector(t(R))), collapse = " ")
})
gz <- gzfile("mf.SNP.0.mm.beta.std.txt.gz", "w"); writeLines(gsub("NaN", "nan", beta_lines), gz); close(gz)
gz <- gzfile("mf.SNP.0.mm.corr.txt.gz", "w"); writeLines(corr_lines, gz); close(gz)
if (system2(meta, c("mf.SNP.0", "--n_digits", "15", "--no_mvalue", "--out", "mf.tsv")) != 0)
  stop("corvane-meta failed")
got <- read.delim("mf.tsv")
failures <- 0
worst <- list()
check <- function(name, what, a, b, tol, floor = 1e-12) {
  err <- abs(a - b) / max(abs(b), floor)
  worst[[what]] <<- max(if (is.null(worst[[what]])) 0 else worst[[what]], err)
  if (!is.finite(err) || err > tol) {
    cat(sprintf("FAIL: %s %s: corvane-meta %.15g, metafor %.15g\n", name, what, a, b))
    failures <<- failures + 1
  }
}
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  g <- got[i, ]
  name <- sprintf("case %d (k = %d%s)", i, cs$k, if (cs$correlated) ", correlated" else "")
  V <- outer(cs$se, cs$se) * cs$R
  fe <- rma.mv(cs$beta, V)
  check(name, "beta_fe", g$beta_fe, coef(fe)[[1]], 1e-9)
  check(name, "se_fe", g$se_fe, fe$se, 1e-9)
  check(name, "p_fe", g$p_fe, fe$pval, 1e-8)
  check(name, "cochran_q", g$cochran_q, fe$QE, 1e-8)
  check(name, "p_q", g$p_q, fe$QEp, 1e-8)
  tissue <- seq_len(cs$k)
  fit <- function(init = NULL) {
    control <- list(rel.tol = 1e-10, iter.max = 10000, eval.max = 10000)
    if (!is.null(init)) control$sigma2.init <- init
    ml <- rma.mv(cs$beta, V, random = ~ 1 | tissue, method = "ML", control = control)
    list(tau2 = ml$sigma2, stat = 2 * (as.numeric(logLik(ml)) - null))
  }
  null <- -0.5 * (cs$k * log(2 * pi) + determinant(V)$modulus[1] + sum(cs$beta * solve(V, cs$beta)))
  ml <- fit()
  # The profile over tau^2 can have two local maxima; metafor's optimiser climbs to the
  # nearer one. Where corvane-meta's is higher, metafor started there must agree with it.
  if (g$stat_lrt > ml$stat + 1e-6) {
    cat(sprintf("%s: a higher maximum than metafor's first (%.8g at tau2 %.4g against %.8g at %.4g)\n",
                name, g$stat_lrt, g$tau2_ml, ml$stat, ml$tau2))
    ml <- fit(g$tau2_ml)
  }
  # metafor's optimiser stops within about 1e-8 of the maximum; the statistic is flat there.
  check(name, "tau2_ml", g$tau2_ml, ml$tau2, 1e-4, floor = 1e-6)
  check(name, "stat_lrt", g$stat_lrt, ml$stat, 1e-7)
  if (!cs$correlated) {
    dl <- rma.uni(cs$beta, sei = cs$se, method = "DL")
    check(name, "tau2_dl", g$tau2_dl, dl$tau2, 1e-8)
    check(name, "beta_re", g$beta_re, coef(dl)[[1]], 1e-9)
    check(name, "se_re", g$se_re, dl$se, 1e-9)
    check(name, "p_re", g$p_re, dl$pval, 1e-8)
    check(name, "i2", g$i2, dl$I2 / 100, 1e-8)
  }
}
cat("pairs:", length(cases), "; worst relative differences:",
    paste(sprintf("%s %.2g", names(worst), unlist(worst)), collapse = ", "), "\n")
quit(status = if (failures > 0) 1 else 0)
EOF
Rscript compare.R "$BIN"
