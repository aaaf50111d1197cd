# Shared helpers of the workflow tests, run as
#   bash test_X.sh <CorvaneMM binary> <source dir> <build dir> <corvane-merge binary>
# on top of the end-to-end helpers (run in a fresh temporary directory, checks, finish).
MERGE=$(readlink -f "$4")
# shellcheck source=../e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
SNAKEFILE="$SRC/workflow/Snakefile"
PROFILES="$SRC/workflow/profiles"
SIMULATE="$BUILD/corvane-simulate"

# same_run LABEL EXPECTED_PREFIX ACTUAL_PREFIX: the two runs wrote the same set of files,
# byte for byte (the compressed bytes too), and the same decompressed text.
same_run() {
  local label=$1 expected=$2 actual=$3 f name
  CHECKS=$((CHECKS + 1))
  local want got
  want=$(cd "$(dirname "$expected")" && ls -1 "$(basename "$expected")".* | sed "s|^$(basename "$expected")||")
  got=$(cd "$(dirname "$actual")" && ls -1 "$(basename "$actual")".* | sed "s|^$(basename "$actual")||")
  [ "$want" = "$got" ] || fail "$label: files $(echo $got) instead of $(echo $want)"
  for f in "$expected".*; do
    name=${f#"$expected"}
    [ -e "$actual$name" ] || continue
    CHECKS=$((CHECKS + 1))
    cmp -s "$f" "$actual$name" || fail "$label: $name differs from one run's (bytes)"
    case $name in
      *.gz)
        CHECKS=$((CHECKS + 1))
        cmp -s <(gz "$f") <(gz "$actual$name") || fail "$label: $name differs from one run's (text)"
        ;;
    esac
  done
}

# the_log_is_the_chunk_logs LABEL ONE_RUN_LOG CHUNK_DIR: one run's log is the chunk logs
# in chunk order, the run-model line from the first only, which is what the merge writes.
the_log_is_the_chunk_logs() {
  local starts
  starts=$(ls "$3" | grep -E '^[0-9]+$' | sort -n)
  CHECKS=$((CHECKS + 1))
  cmp -s "$2" <(first=1; for s in $starts; do
                  if [ $first = 1 ]; then cat "$3/$s/c.SNP.$s.mm.log"; first=0
                  else grep -v '^Run model: ' "$3/$s/c.SNP.$s.mm.log"; fi
                done) ||
    fail "$1: one run's log is not the chunk logs in order"
}

# make_data PREFIX SNPS GENES: a seeded data set whose genotype file has, at SNP line 20,
# a SNP without an observed call and, at line 39, one constant in tissue 1 (both skipped
# with a log line, at the ends of chunks of 20).
make_data() {
  "$SIMULATE" --out "$1" --seed 5 --tissues 3 --samples 60,50,70 --genes "$3" --snps "$2" \
    --covariates 2 --missing-rate 0.01 --chromosomes 2 --chromosome-length 2000000 >/dev/null
  awk 'NR == 22 { for (i = 4; i <= NF; i++) $i = 9 }
       NR == 41 { for (i = 4; i <= 63; i++) $i = 1 }
       { print }' "$1.geno.txt" >"$1.geno.tmp" && mv "$1.geno.tmp" "$1.geno.txt"
}
