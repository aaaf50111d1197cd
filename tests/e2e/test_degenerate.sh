# Degenerate but well-formed data through the binary: each case has a defined outcome
# (README, "Edge cases").
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
COMMON=(--corvane_bin_path /opt/m)

# matrix N CROSS: an N x N sharing matrix for tissues of 6 and N - 6 samples: 1 on the
# diagonal, CROSS between samples of different tissues, 0 within a tissue.
matrix() {
  awk -v n="$1" -v c="$2" 'BEGIN { for (i = 0; i < n; i++) for (j = 0; j < n; j++)
    printf "%s%s", (i == j ? 1 : ((i < 6) == (j < 6) ? 0 : c)), (j < n - 1 ? " " : "\n") }'
}
# field FILE LINE COLUMN: one field of a gzip result file.
field() { gz "$1" | awk -v l="$2" -v c="$3" 'NR == l { print $c }'; }
is_nan() { case $1 in nan | -nan) return 0 ;; *) return 1 ;; esac; }
all_nan() {  # all_nan TEXT: every field of the text is a NaN
  local f
  for f in $1; do is_nan "$f" || return 1; done
}

# Two tissues of 6 and 5 samples (N = 11), no covariates (P = 2).
matrix 11 0.3 >K.txt
cat >g.txt <<'G'
2 6 5
rs1 1 100 0 1 2 1 0 2 1 0 1 2 2
mono2 1 200 0 1 2 1 0 2 1 1 1 1 1
G
# g1: ordinary; const2: constant in tissue 2; big and small: g1 times 1e300 and 1e-300.
cat >e.txt <<'E'
g1 1 100 0.62 0.11 0.93 0.45 0.27 0.81 0.36 0.59 0.14 0.77 0.21
const2 1 200 0.62 0.11 0.93 0.45 0.27 0.81 5 5 5 5 5
big 2 300 0.62e300 0.11e300 0.93e300 0.45e300 0.27e300 0.81e300 0.36e300 0.59e300 0.14e300 0.77e300 0.21e300
small 2 300 0.62e-300 0.11e-300 0.93e-300 0.45e-300 0.27e-300 0.81e-300 0.36e-300 0.59e-300 0.14e-300 0.77e-300 0.21e-300
E
run base "${COMMON[@]}" --expr e.txt --geno g.txt --matrix K.txt --output base
status "degenerate set runs" base 0
run tbt "${COMMON[@]}" --tbtonly --expr e.txt --geno g.txt --matrix K.txt --output tbt
status "degenerate set, --tbtonly" tbt 0
P=tbt.SNP.0.tbt.ps.txt.gz
M=base.SNP.0.mm.beta.std.txt.gz

# A gene constant in one tissue: the other tissue's test is unchanged; the mixed model
# standardises each tissue by its SD (0 here), so the whole pair's mixed-model line is NaN.
same "constant gene: the other tissue's p-value is unchanged" <(field $P 2 2) "$(field $P 1 2)"$'\n'
check "constant gene: mixed-model line is NaN" all_nan "$(gz $M | awk '$1 == "rs1:const2" { $1 = ""; print }')"
check "constant gene: its tissue's p-value is NaN, not rounding noise" is_nan "$(field $P 2 3)"

# A SNP constant in one tissue: the mixed model has no decomposition for it (the SNP is
# skipped with a log line); the per-tissue test gives NaN for that tissue only.
contains "SNP constant in one tissue: skipped" base.SNP.0.mm.log "Error while doing eigen decomposition of SNP (mono2), skipping this SNP"
same "SNP constant in one tissue: no mixed-model line" <(gz $M | grep -c '^mono2:') $'0\n'
check "SNP constant in one tissue: NaN for that tissue" is_nan "$(field $P 5 3)"
same "SNP constant in one tissue: the other tissue as for rs1" <(field $P 5 2) "$(field $P 1 2)"$'\n'

# A covariate constant within one tissue duplicates that tissue's intercept: no SNP effect
# could be estimated there, so the run is refused before any result file exists.
printf '2 6 5\n1 1 1 1 1 1 0.3 0.1 0.5 0.2 0.9\n' >const.cov
for mode in --tbtonly --heuristic; do
  run ccov "${COMMON[@]}" $mode --expr e.txt --geno g.txt --matrix K.txt --cov const.cov --output ccov
  status "constant covariate ($mode)" ccov 1
  same "constant covariate ($mode): log" ccov.SNP.0.mm.log "ERROR: The covariates of tissue 1 are constant or linearly dependent within the tissue (together with its intercept), so no SNP effect can be estimated there: remove or combine them"$'\n'
  absent "constant covariate ($mode): no result file" ccov.SNP.0.tbt.ps.txt.gz
done
# Two covariates that are multiples of each other in tissue 2 only.
printf '2 6 5\n0.1 0.4 0.2 0.8 0.5 0.3 1 2 3 4 6\n0.7 0.2 0.9 0.1 0.4 0.6 2 4 6 8 12\n' >dep.cov
run dep "${COMMON[@]}" --tbtonly --expr e.txt --geno g.txt --matrix K.txt --cov dep.cov --output dep
contains "dependent covariates: names the tissue" dep.SNP.0.mm.log "ERROR: The covariates of tissue 2 are constant or linearly dependent"

# Expression values near the ends of the double range: a p-value does not depend on the
# scale of the expression values.
check "expression values of 1e300: p-values as at scale 1" \
  test "$(field $P 3 2) $(field $P 3 3)" = "$(field $P 1 2) $(field $P 1 3)"
check "expression values of 1e-300: p-values as at scale 1" \
  test "$(field $P 4 2) $(field $P 4 3)" = "$(field $P 1 2) $(field $P 1 3)"

# A SNP constant everywhere in dosage mode: its projected sharing matrix is that of the
# covariates alone, and the tissue-by-tissue fits have no SNP variance.
printf '2 6 5\nrs0 1 1 0 0 0 0 0 0 0 0 0 0 0\n' >zero.geno
run zero "${COMMON[@]}" --dosage --expr e.txt --geno zero.geno --matrix K.txt --output zero
status "dosage SNP of zeros only" zero 0
contains "dosage SNP of zeros only: skipped" zero.SNP.0.mm.log "Error while doing eigen decomposition of SNP (rs0), skipping this SNP"
run zerotbt "${COMMON[@]}" --dosage --tbtonly --expr e.txt --geno zero.geno --matrix K.txt --output zerotbt
check "dosage SNP of zeros only, --tbtonly: NaN p-values" all_nan "$(gz zerotbt.SNP.0.tbt.ps.txt.gz | cut -d' ' -f2- | sort -u)"

# Tissues of exactly P + 1 samples: one residual degree of freedom, finite results. Both
# tissues are the worked example (expression 1 2 4 on SNP 0 1 2).
printf '2 3 3\nrs1 1 1 0 1 2 0 1 2\n' >p1.geno
printf 'g1 1 1 1 2 4 1 2 4\n' >p1.expr
awk 'BEGIN { for (i = 0; i < 6; i++) for (j = 0; j < 6; j++) printf "%s%s", (i == j ? 1 : 0.2), (j < 5 ? " " : "\n") }' >p1.K
run p1 "${COMMON[@]}" --expr p1.expr --geno p1.geno --matrix p1.K --output p1
status "tissues of P + 1 samples" p1 0
same "tissues of P + 1 samples: p-values" <(gz p1.SNP.0.tbt.ps.txt.gz) $'rs1:g1 0.1210377 0.1210377\n'
check "tissues of P + 1 samples: finite mixed-model line" test -z "$(gz p1.SNP.0.mm.beta.std.txt.gz | grep -E 'nan|inf')"

# K = 0 and K = I: V is proportional to I either way, so both give the same effects and
# standard errors; the variance share is not identifiable and lands in [0, 1].
head -n 2 e.txt >e1.txt
matrix 11 0 | awk '{ for (i = 1; i <= NF; i++) $i = 0; print }' >K0.txt
matrix 11 0 >KI.txt
run k0 "${COMMON[@]}" --heuristic --n_digits 5 --expr e1.txt --geno g.txt --matrix K0.txt --output k0
run ki "${COMMON[@]}" --heuristic --n_digits 5 --expr e1.txt --geno g.txt --matrix KI.txt --output ki
status "K = 0" k0 0
status "K = I" ki 0
same "K = 0 and K = I: same effects" <(gz k0.SNP.0.mm.beta.std.txt.gz) "$(gz ki.SNP.0.mm.beta.std.txt.gz)"$'\n'
same "K = 0: correlation of independent tissues" <(gz k0.SNP.0.mm.corr.txt.gz | head -n 1) $'1 0 0 1\n'
for k in k0 ki; do
  check "$k: variance share in [0, 1]" awk '{ exit !($1 >= 0 && $1 <= 1) }' <(gz $k.SNP.0.mm.sigmag.txt.gz | head -n 1)
done

# K not positive semi-definite: no SNP can be decomposed, so every SNP is skipped.
awk 'BEGIN { for (i = 0; i < 11; i++) for (j = 0; j < 11; j++) printf "%s%s", (i == j ? 1 : ((i + j) % 2 ? 0.9 : -0.9)), (j < 10 ? " " : "\n") }' >Kneg.txt
run kneg "${COMMON[@]}" --expr e1.txt --geno g.txt --matrix Kneg.txt --output kneg
same "K not PSD: no mixed-model line" <(gz kneg.SNP.0.mm.beta.std.txt.gz) ""
status "K not PSD: the run completes" kneg 0
contains "K not PSD: warned at start-up" kneg.err "WARNING : the kinship matrix is not positive semi-definite (smallest eigenvalue"

# One tissue: one p-value, one effect pair, a 1 x 1 correlation of 1; with one tissue the
# heuristic scaling changes nothing.
printf '1 6\nrs1 1 100 0 1 2 1 0 2\n' >one.geno
printf 'g1 1 100 0.62 0.11 0.93 0.45 0.27 0.81\n' >one.expr
awk 'BEGIN { for (i = 0; i < 6; i++) for (j = 0; j < 6; j++) printf "%s%s", (i == j ? 1 : 0.2), (j < 5 ? " " : "\n") }' >one.K
run one "${COMMON[@]}" --expr one.expr --geno one.geno --matrix one.K --output one
run oneh "${COMMON[@]}" --heuristic --expr one.expr --geno one.geno --matrix one.K --output oneh
status "one tissue" one 0
same "one tissue: fields per line" <(gz one.SNP.0.tbt.ps.txt.gz | awk '{ print NF }'; gz one.SNP.0.mm.beta.std.txt.gz | awk '{ print NF }') $'2\n3\n'
same "one tissue: correlation" <(gz one.SNP.0.mm.corr.txt.gz) $'1\n'
same "one tissue: --heuristic changes nothing" <(gz oneh.SNP.0.mm.beta.std.txt.gz) "$(gz one.SNP.0.mm.beta.std.txt.gz)"$'\n'

# --n_digits: 0 acts as 1, a negative value as 6 (printf's rules); beyond the 767
# significant digits a double can have, more digits change nothing.
for d in 0 -4 17 800 1000 2147483647; do
  run "nd$d" "${COMMON[@]}" --tbtonly --n_digits "$d" --expr one.expr --geno one.geno --matrix one.K --output "nd$d"
  status "--n_digits $d" "nd$d" 0
done
same "--n_digits 0" <(gz nd0.SNP.0.tbt.ps.txt.gz) $'rs1:g1 0.2\n'
same "--n_digits -4" <(gz nd-4.SNP.0.tbt.ps.txt.gz) $'rs1:g1 0.205202\n'
same "--n_digits 17" <(gz nd17.SNP.0.tbt.ps.txt.gz) $'rs1:g1 0.20520180258222834\n'
same "--n_digits 800 and 1000 agree" <(gz nd1000.SNP.0.tbt.ps.txt.gz) "$(gz nd800.SNP.0.tbt.ps.txt.gz)"$'\n'
same "--n_digits 2147483647 ends quickly with the same text" <(gz nd2147483647.SNP.0.tbt.ps.txt.gz) "$(gz nd800.SNP.0.tbt.ps.txt.gz)"$'\n'
check "--n_digits 1000: the exact binary value" test "$(field nd1000.SNP.0.tbt.ps.txt.gz 1 2 | cut -c1-19)" = 0.20520180258222833

finish
