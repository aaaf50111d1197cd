# Samples of the same individual: the individual-sized run model against the literal engine
# (the reference), on a table of seeded data sets, and the run-model line of the log.
# Every number at 15 digits within 1e-9 relative (1e-12 absolute), the tissue-by-tissue
# p-values within 1e-10, the same lines, messages and skipped SNPs; then byte-identical
# outputs at 1, 2 and 15 threads on the individual-sized path.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate
COMPARE="$SRC/tests/e2e/compare_results.py"

# NAME|SIMULATOR OPTIONS|RUN MODEL ("individual" for individual-sized, r from the matrix)
CASES='one|--tissues 1 --samples 60 --individuals 60 --replicates 0.6 --covariates 1|individual
two|--tissues 2 --samples 40,40 --individuals 40 --replicates 0.25 --covariates 1|individual
three|--tissues 3 --samples 40,35,45 --individuals 50 --covariates 2 --missing-rate 0.03|individual
five|--tissues 5 --samples 30,25,35,30,28 --individuals 40 --covariates 3|individual
ten|--tissues 10 --samples 20 --individuals 40 --covariates 1 --replicates 0.2|individual
dense|--tissues 3 --samples 40,35,45 --individuals 45 --kinship dense --covariates 1|individual
siblings|--tissues 3 --samples 40,35,45 --individuals 50 --kinship grm --covariates 0|individual
disjoint|--tissues 2 --samples 30,25 --disjoint --kinship dense --covariates 1|Run model: sample-sized (r = 55 groups of identical rows among N = 55 samples, more than N/2)
indefinite|--tissues 3 --samples 40,35,45 --individuals 50 --kinship indefinite --covariates 1|Run model: sample-sized (the sharing matrix is not positive semi-definite)'

# run_engine DIR SET OPTIONS...: one engine's run of SET into DIR/r.
run_engine() {
  local dir=$1 set=$2
  shift 2
  rm -rf "$dir" && mkdir "$dir"
  local opts=(--expr $set.expr.txt --geno $set.geno.txt --matrix $set.kinship.txt
              --corvane_bin_path /opt/m --output "$dir/r" "$@")
  [ -e $set.cov.txt ] && opts+=(--cov $set.cov.txt)
  "$BIN" "${opts[@]}" >"$dir/out" 2>"$dir/err" </dev/null
  echo $? >"$dir/status"
  sed -i 's/elapsed CPU time is  [0-9.]*/elapsed CPU time is  T/' "$dir/out"
  sed -i "s|$dir/r|OUT|g" "$dir/err"
}

while IFS='|' read -r name options model; do
  # shellcheck disable=SC2086
  "$SIM" --out $name --seed 17 --genes 6 --snps 12 $options >/dev/null || fail "simulate $name"
  if [ "$model" = individual ]; then
    model="Run model: individual-sized, r = $(sort -u $name.kinship.txt | wc -l)"
  fi
  for mode in "" "--heuristic" "--old_random_effects" "--cisonly 3000000"; do
    label="$name ${mode:-default}"
    # shellcheck disable=SC2086
    run_engine fast $name --n_digits 15 $mode
    # shellcheck disable=SC2086
    run_engine literal $name --n_digits 15 --literal $mode
    same_file "$label: status" fast/status literal/status
    same_file "$label: stdout" fast/out literal/out
    same_file "$label: stderr" fast/err literal/err
    same "$label: the run model" <(head -n 1 fast/r.SNP.0.mm.log) "$model"$'\n'
    same_file "$label: log" <(tail -n +2 fast/r.SNP.0.mm.log) <(tail -n +2 literal/r.SNP.0.mm.log)
    CHECKS=$((CHECKS + 1))
    python3 "$COMPARE" fast/r.SNP.0 literal/r.SNP.0 >cmp.txt || { fail "$label: numbers"; cat cmp.txt; }
  done
done <<<"$CASES"

# Threads on the individual-sized path: the same bytes at 1, 2 and 15 threads (several
# blocks, cis windows, the heuristic's variance-share file).
"$SIM" --out many --seed 5 --tissues 6 --samples 50,45,60,40,55,50 --individuals 70 \
  --covariates 2 --missing-rate 0.01 --genes 40 --snps 400 >/dev/null || fail "simulate many"
for n in 1 2 15; do
  run_engine t$n many --cisonly 2000000 --heuristic --nthreads $n
done
contains "threads: individual-sized" t1/r.SNP.0.mm.log "Run model: individual-sized, r = "
for n in 2 15; do
  for f in t1/r.*.gz t1/r.*.log; do
    same_file "threads $n: ${f#t1/}" "t$n/${f#t1/}" "$f"
  done
  # The launch script names its own output directory.
  same_file "threads $n: launch script" <(sed "s|t$n/|t1/|g" t$n/r.SNP.0.ombrant.sh) t1/r.SNP.0.ombrant.sh
  same_file "threads $n: stdout" t$n/out t1/out
  same_file "threads $n: stderr" t$n/err t1/err
done
finish
