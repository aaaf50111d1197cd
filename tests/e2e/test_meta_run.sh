# CorvaneMM --meta: the run's meta-analysis table is the bytes corvane-meta writes from the
# run's own files at 17 digits (in each random-effects mode, with a gene id holding a colon,
# with a pair whose tissue has no estimable effect); the run's other files and its output
# are those of the run without --meta; the table is the same at 1, 2 and 7 threads and
# after a split run is merged by corvane-merge; a later run without --meta removes an
# earlier run's table; --meta with --tbtonly is refused.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate
META=$BUILD/corvane-meta
MERGE=$BUILD/corvane-merge

"$SIM" --out s --seed 17 --tissues 3 --samples 30,25,35 --individuals 40 --covariates 1 \
  --genes 12 --snps 90 --chromosomes 2 --chromosome-length 2000000 >/dev/null ||
  fail "simulate"
# A gene id with colons (the label "snp:gene" is split at its last colon), and a SNP
# constant in tissue 2 (skipped: no lines).
awk 'NR == 3 { $1 = "chr1:gene:x" } { print }' s.expr.txt >s.tmp && mv s.tmp s.expr.txt
awk 'NR == 12 { for (i = 34; i <= 58; i++) $i = 1 } { print }' s.geno.txt >s.tmp &&
  mv s.tmp s.geno.txt
inputs=(--expr s.expr.txt --geno s.geno.txt --matrix s.kinship.txt --cov s.cov.txt
        --corvane_bin_path /opt/m)

# corun NAME OPTIONS...: the run under out/r, its files and outputs moved to NAME/.
corun() {
  local name=$1
  shift
  rm -rf "$name" out && mkdir -p "$name" out
  "$BIN" "${inputs[@]}" --output out/r "$@" >"$name/stdout" 2>"$name/stderr" </dev/null
  echo $? >"$name/status"
  sed -i 's/CPU time is  [0-9.]*/CPU time is  T/' "$name/stdout"
  mv out/* "$name/"
}

# mode | options (each run with --n_digits 17)
while IFS='|' read -r mode opts; do
  # shellcheck disable=SC2086
  corun "$mode.plain" --n_digits 17 $opts
  # shellcheck disable=SC2086
  corun "$mode.meta" --n_digits 17 $opts --meta
  check "$mode: the plain run" [ "$(cat "$mode.plain/status")" = 0 ]
  check "$mode: the --meta run" [ "$(cat "$mode.meta/status")" = 0 ]
  present "$mode: the table" "$mode.meta/r.SNP.0.meta.txt.gz"
  # Every other file and output as without --meta, byte for byte.
  CHECKS=$((CHECKS + 1))
  [ "$(cd "$mode.plain" && ls)" = "$(cd "$mode.meta" && ls | grep -v '^r\.SNP\.0\.meta\.txt\.gz$')" ] ||
    fail "$mode: other files with --meta"
  for f in "$mode.plain"/*; do
    CHECKS=$((CHECKS + 1))
    cmp -s "$f" "$mode.meta/${f##*/}" || fail "$mode: ${f##*/} differs with --meta"
  done
  # corvane-meta on the run's own files gives the same bytes.
  mkdir -p "$mode.files" && cp "$mode.meta"/r.SNP.0.mm.* "$mode.files/"
  "$META" "$mode.files/r.SNP.0" --n_digits 17 --out "$mode.files/X.gz" 2>"$mode.files/err" ||
    fail "$mode: corvane-meta"
  CHECKS=$((CHECKS + 1))
  cmp -s "$mode.files/X.gz" "$mode.meta/r.SNP.0.meta.txt.gz" ||
    { fail "$mode: the --meta table is not corvane-meta's"
      diff <(gz "$mode.files/X.gz") <(gz "$mode.meta/r.SNP.0.meta.txt.gz") | head -6; }
done <<'CASES'
default|
heuristic|--heuristic
old|--old_random_effects
cis|--cisonly 400000
CASES

# The fixture reaches what it is for: the label split, the skipped SNP, sigmag.
contains "label with colons" <(gz default.meta/r.SNP.0.meta.txt.gz) "$(printf 'chr1:gene\tx\t3\t')"
contains "sigmag column" <(gz heuristic.meta/r.SNP.0.meta.txt.gz | head -1) "$(printf 'p_lrt\tsigmag\tm_1\tm_2\tm_3')"
same "pairs" <(gz default.meta/r.SNP.0.meta.txt.gz | wc -l) "1069
"

# Threads: the table's bytes at 1, 2 and 7 threads (7-digit numbers, the run's default).
for n in 1 2 7; do corun "threads.$n" --meta --nthreads "$n"; done
for n in 2 7; do
  CHECKS=$((CHECKS + 1))
  cmp -s threads.1/r.SNP.0.meta.txt.gz "threads.$n/r.SNP.0.meta.txt.gz" ||
    fail "the table at $n threads differs from one thread's"
done

# A split run merged: the single run's table (and its other files), in both modes of sigmag.
for opts in "" "--heuristic"; do
  rm -rf chunks merged && mkdir chunks merged
  for range in "0 30" "30 70" "70 200"; do
    set -- $range
    # shellcheck disable=SC2086
    "$BIN" "${inputs[@]}" $opts --meta --output chunks/a -s "$1" -e "$2" >/dev/null 2>&1 ||
      fail "chunk $range ($opts)"
  done
  # shellcheck disable=SC2086
  (cd merged && "$BIN" --expr ../s.expr.txt --geno ../s.geno.txt --matrix ../s.kinship.txt \
    --cov ../s.cov.txt --corvane_bin_path /opt/m $opts --meta --output one >/dev/null 2>&1) ||
    fail "single run ($opts)"
  # shellcheck disable=SC2086
  "$MERGE" --chunks chunks/a.SNP.0 chunks/a.SNP.30 chunks/a.SNP.70 -- "${inputs[@]}" $opts \
    --meta --output merged/all >merge.out 2>merge.err || { fail "merge ($opts)"; cat merge.err; }
  for suffix in meta.txt.gz tbt.ps.txt.gz mm.beta.std.txt.gz; do
    CHECKS=$((CHECKS + 1))
    cmp -s merged/one.SNP.0.$suffix merged/all.SNP.0.$suffix ||
      fail "merged $suffix ($opts) differs from the single run's"
  done
done
# A chunk whose table lost its header is refused.
gz chunks/a.SNP.30.meta.txt.gz | tail -n +2 | gzip >bad.gz && mv bad.gz chunks/a.SNP.30.meta.txt.gz
"$MERGE" --chunks chunks/a.SNP.0 chunks/a.SNP.30 chunks/a.SNP.70 -- "${inputs[@]}" --heuristic \
  --meta --output merged/bad >bad.out 2>bad.err
echo $? >bad.status
status "a chunk table without its header" bad 1
contains "a chunk table without its header" bad.err \
  "Chunk file chunks/a.SNP.30.meta.txt.gz does not start with the header line of its table"
absent "no merged table" merged/bad.SNP.0.meta.txt.gz
# The workflow's list of a run's files names the table.
"$MERGE" --suffixes -- --meta >suffixes.out 2>&1
contains "suffixes" suffixes.out meta.txt.gz

# A run without --meta under the same prefix removes the earlier run's table.
corun stale1 --meta
mkdir -p out && cp stale1/r.SNP.0.meta.txt.gz out/
"$BIN" "${inputs[@]}" --output out/r >/dev/null 2>&1 || fail "the later run"
absent "an earlier run's table" out/r.SNP.0.meta.txt.gz

# --meta with --tbtonly: refused, as the other conflicting options are, before any file.
rm -rf out && mkdir out
run tbtonly "${inputs[@]}" --output out/r --meta --tbtonly
status "--meta --tbtonly" tbtonly 255
same "--meta --tbtonly: message" tbtonly.err "ERROR: --meta combines the mixed model's effects across tissues, which --tbtonly does not compute: give one of them
"
CHECKS=$((CHECKS + 1))
[ -z "$(ls out)" ] || fail "--meta --tbtonly left files: $(ls out)"
run help --help
contains "--help names --meta" help.err "--meta"

finish
