# The fast engine against the literal one, on a table of seeded data sets in every mode:
# the same files, lines, messages and skipped SNPs; every number at 15 digits within 1e-9
# relative (1e-12 absolute), the tissue-by-tissue p-values within 1e-10.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate
COMPARE="$SRC/tests/e2e/compare_results.py"

# py CODE ARGS: a few lines of Python (standard library) on the data sets.
py() { python3 -c "$@"; }
# Sharing matrices of other kinds for a simulated set: identity, zero, dense (a random
# positive semi-definite matrix of rank 20), indefinite (identity with one negative value).
kinship() {
  py '
import random, sys
kind, path = sys.argv[1], sys.argv[2]
n = len(open(path).readline().split())
random.seed(7)
if kind == "dense":
    A = [[random.gauss(0, 1) for _ in range(20)] for _ in range(n)]
    K = [[sum(a * b for a, b in zip(A[i], A[j])) / 20 for j in range(n)] for i in range(n)]
else:
    K = [[(1.0 if i == j else 0.0) for j in range(n)] for i in range(n)]
    if kind == "zero": K = [[0.0] * n for _ in range(n)]
    if kind == "indefinite": K[0][0] = -0.5
with open(path, "w") as f:
    for row in K: f.write(" ".join(repr(v) for v in row) + "\n")
' "$1" "$2"
}

# case NAME SIMULATOR-OPTIONS: a data set NAME.* from the simulator.
case_set() { "$SIM" --out "$1" --seed 31 "${@:2}" >/dev/null || fail "simulate $1"; }

case_set t1 --tissues 1 --samples 60 --covariates 0 --kinship grm --genes 6 --snps 12
case_set t2 --tissues 2 --samples 40,35 --covariates 1 --missing-rate 0.03 --genes 8 --snps 15
case_set t3 --tissues 3 --samples 40,35,45 --individuals 50 --covariates 2 --genes 10 --snps 20
case_set t5 --tissues 5 --samples 30,25,35,30,28 --covariates 3 --kinship grm --genes 6 --snps 12
case_set t9 --tissues 9 --samples 22 --individuals 30 --covariates 0 --genes 5 --snps 10
case_set dosage --tissues 3 --samples 30,25,35 --covariates 1 --dosage --genes 6 --snps 12
for k in identity zero dense indefinite; do
  case_set $k --tissues 3 --samples 30,25,35 --covariates 1 --genes 6 --snps 12
  kinship $k $k.kinship.txt
done
# Nearly collinear covariates: the second is the first plus a little noise (NOISE times a
# pattern of -6 ... 6).
collinear_set() {
  case_set $1 --tissues 2 --samples 40,35 --covariates 2 --genes 6 --snps 12
  awk -v noise=$2 'NR == 1 { print; next } NR == 2 { c = $0; print; next } NR == 3 { n = split(c, v, " ");
    for (i = 1; i <= n; i++) printf "%.17g%s", v[i] + noise * ((i * 7919) % 13 - 6), (i < n ? " " : "\n"); next } { print }' \
    $1.cov.txt >c.tmp && mv c.tmp $1.cov.txt
}
collinear_set collinear 1e-2
# A SNP constant in one tissue (skipped by the mixed model, NaN for that tissue's p-value)
# and a gene constant in one tissue (NaN mixed model).
case_set degenerate --tissues 2 --samples 30,25 --covariates 1 --genes 6 --snps 10
awk -v n1=30 'NR == 3 { for (i = 4; i <= 3 + n1; i++) $i = 1 } NR == 5 { for (i = 4; i <= NF; i++) if ($i == 9) $i = 1 } { print }' \
  degenerate.geno.txt >g.tmp && mv g.tmp degenerate.geno.txt
awk 'NR == 2 { for (i = 4; i <= 33; i++) $i = 2.5 } { print }' degenerate.expr.txt >e.tmp && mv e.tmp degenerate.expr.txt

# run_both SET OPTIONS...: both engines, outputs under fast/ and literal/.
run_both() {
  local set=$1 e opts
  shift
  for e in fast literal; do
    rm -rf $e && mkdir $e
    opts=(--expr $set.expr.txt --geno $set.geno.txt --matrix $set.kinship.txt --n_digits 15
          --corvane_bin_path /opt/m --output $e/r "$@")
    [ -e $set.cov.txt ] && opts+=(--cov $set.cov.txt)
    [ $e = literal ] && opts+=(--literal)
    [ $set = dosage ] && opts+=(--dosage)
    "$BIN" "${opts[@]}" >$e/out 2>$e/err </dev/null
    echo $? >$e/status
    sed -i 's/elapsed CPU time is  [0-9.]*/elapsed CPU time is  T/' $e/out
    sed -i 's|literal/r|fast/r|' $e/err
    # The run model differs by engine (the literal one is sample-sized): kept apart.
    grep '^Run model: ' $e/r.*.mm.log >$e/model 2>/dev/null
    sed -i '/^Run model: /d' $e/r.*.mm.log 2>/dev/null
  done
}

MODES=("" "--old_random_effects" "--heuristic" "--old_random_effects --heuristic" "--tbtonly")
for set in t1 t2 t3 t5 t9 dosage identity zero dense indefinite collinear degenerate; do
  for mode in "${MODES[@]}"; do
    label="$set ${mode:-default}"
    # shellcheck disable=SC2086
    run_both $set $mode
    same_file "$label: status" fast/status literal/status
    same_file "$label: stdout" fast/out literal/out
    same_file "$label: stderr" fast/err literal/err
    prefix=$(cd fast && ls *.mm.log | sed 's/\.mm\.log$//')
    same_file "$label: log" fast/$prefix.mm.log literal/$prefix.mm.log
    case $mode in
      --tbtonly) same "$label: no run model without the mixed model" literal/model "" ;;
      *) same "$label: the literal run model" literal/model "Run model: sample-sized (--literal)"$'\n' ;;
    esac
    # With K proportional to I the variance ratio is not identifiable: the share then
    # lies where rounding puts it, in either engine; nothing else depends on it.
    skip=()
    case $set in identity | zero | t1) [ $set = t1 ] || skip=(--skip mm.sigmag.txt.gz) ;; esac
    CHECKS=$((CHECKS + 1))
    python3 "$COMPARE" fast/$prefix literal/$prefix "${skip[@]}" >cmp.txt || { fail "$label: numbers"; cat cmp.txt; }
  done
done
# cis windows and a SNP range.
for opts in "--cisonly 2000000" "--start_snp_index 3 --end_snp_index 17" "--cisonly 1500000 --heuristic"; do
  # shellcheck disable=SC2086
  run_both t3 $opts
  prefix=$(cd fast && ls *.mm.log | sed 's/\.mm\.log$//')
  same_file "t3 $opts: log" fast/$prefix.mm.log literal/$prefix.mm.log
  CHECKS=$((CHECKS + 1))
  python3 "$COMPARE" fast/$prefix literal/$prefix >cmp.txt || { fail "t3 $opts: numbers"; cat cmp.txt; }
done
# The degenerate set does skip a SNP and has NaN lines, so the table above saw both.
run_both degenerate
contains "degenerate: a SNP is skipped" literal/r.SNP.0.mm.log "Error while doing eigen decomposition of SNP"
contains "degenerate: NaN lines" <(gzip -dc literal/r.SNP.0.mm.beta.std.txt.gz) "-nan"

# Covariates so nearly collinear that the literal engine's normal equations lose digits
# (condition of the tissue's design about 5e3): there both engines are held against an
# independent QR fit of each tissue, which the fast engine (residualising on an orthonormal
# basis) follows to 1e-10.
collinear_set steep 1e-4
if /usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null; then
  run_both steep --tbtonly
  CHECKS=$((CHECKS + 1))
  /usr/bin/python3 "$SRC/tests/e2e/reference_tbt.py" steep fast/r.SNP.0.tbt.ps.txt.gz 1e-10 >ref.txt ||
    { fail "steep covariates: fast engine against the QR reference"; cat ref.txt; }
else
  echo "note: numpy/scipy not found for /usr/bin/python3; the steep-covariates reference skipped"
fi
finish
