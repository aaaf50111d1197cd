# Helpers of the benchmarks that time whole processes side by side (sourced; BENCH names
# the benchmark in its messages).

now() { echo "${EPOCHREALTIME/,/.}"; }
# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# require_packages PKG...: ends the benchmark naming the Debian packages it still needs.
require_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "$BENCH: missing packages; run as root: apt-get install -y ${missing[*]}" >&2
    exit 2
  fi
}

# enter_work DIR KEEP: into DIR, or a fresh temporary directory (removed at the end unless
# KEEP is 1) when DIR is empty; sets work.
enter_work() {
  work=$1
  if [[ -z $work ]]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-$BENCH.XXXXXX")
    [[ $2 == 1 ]] || trap 'rm -rf "$work"' EXIT
  fi
  mkdir -p "$work"
  cd "$work"
}

# timed LOG CMD...: the wall seconds of one run (a failing run ends the benchmark).
timed() {
  local log=$1 t0 t1
  shift
  t0=$(now)
  "$@" >"$log" 2>&1 || { echo "$BENCH: failed: $*" >&2; tail -n 5 "$log" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

# compare NAME REPS "A-CMD" "B-CMD" [WIDTH [SHOW_RUNS]]: REPS alternated runs of two shell
# commands (A B A B ...); prints the medians and the ratio B / A, the name WIDTH wide
# (default 44), and "(REPS runs)" when SHOW_RUNS is 1.
compare() {
  local name=$1 n=$2 a=$3 b=$4 width=${5:-44} show=${6:-0} r ta=() tb=()
  for ((r = 1; r <= n; r++)); do
    ta+=("$(timed a.log bash -c "$a")")
    tb+=("$(timed b.log bash -c "$b")")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median)
  mb=$(printf '%s\n' "${tb[@]}" | median)
  awk -v n="$name" -v a="$ma" -v b="$mb" -v r="$n" -v w="$width" -v s="$show" \
    'BEGIN { printf "%-*s %9.2f %9.2f %8.1fx", w, n, a, b, b / a; if (s == 1) printf "  (%d runs)", r; printf "\n" }'
}
