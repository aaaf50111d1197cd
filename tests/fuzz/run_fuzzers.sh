#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, seeded from the committed corpus, and fails
# when any of them reports a crash, a sanitizer finding, a leak, a hang or a wrong result.
#   usage: run_fuzzers.sh <fuzz build dir> [seconds per target] [targets at once]
# Inputs found along the way go to <fuzz build dir>/fuzz-runs/<target>/corpus (kept
# between runs, so a longer run goes on from there); findings to .../artifacts.
set -u
BUILD=$(readlink -f "$1")
PER_TARGET=${2:-60}
JOBS=${3:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$BUILD/fuzz-runs
TARGETS=(matrix genotype covariates tissue_line command_line plink permutations meta_lines)

dict_of() {
  case $1 in
    command_line) echo "-dict=$HERE/command_line.dict" ;;
    matrix | genotype | covariates | meta_lines) echo "-dict=$HERE/numbers.dict" ;;
  esac
}

run_one() {
  local t=$1 dir=$OUT/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # shellcheck disable=SC2046
  "$BUILD/tests/fuzz/fuzz_$t" -max_total_time="$PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" $(dict_of "$t") \
    "$dir/corpus" "$HERE/corpus/$t" >"$dir/log" 2>&1
  echo $? >"$dir/status"
}

running=0
for t in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/tests/fuzz/fuzz_$t" ]; then
    echo "fuzz_$t is not built in $BUILD"
    exit 1
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${TARGETS[@]}"; do
  dir=$OUT/$t
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  code=$(cat "$dir/status" 2>/dev/null || echo missing)
  printf 'fuzz_%-13s %4ss  %10s executions  exit %s\n' "$t" "$PER_TARGET" "${runs:-?}" "$code"
  if [ "$code" != 0 ]; then
    failed=1
    echo "---- fuzz_$t finding (log $dir/log):"
    grep -v -E '^(#[0-9]+|INFO:|Loading|MS:)' "$dir/log" | tail -n 60
    ls -l "$dir/artifacts"
  fi
done
exit $failed
