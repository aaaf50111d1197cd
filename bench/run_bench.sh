#!/usr/bin/env bash
# Wall time, throughput and peak memory of CorvaneMM on simulated data.
#
#   bench/run_bench.sh [options] [BUILD_DIR]     (BUILD_DIR defaults to ./build)
#
#   -r R        repetitions of every run (default 5); medians are reported
#   -m MODE     tbt: tissue-by-tissue runs, all pairs and cis;
#               mm: mixed-model runs at T = 3 and T = 9; all: both (default);
#               engines: the default engine against --literal, T = 3 and T = 9, 10 genes;
#               threads: --nthreads 1, 2, 4, 8 and every core on a 3-tissue cis run
#   -s SNPS     SNPs of the mixed-model data sets (default 200)
#   -w DIR      work directory (default: a fresh temporary one, removed at the end)
#   -k          keep the work directory
#
# Builds nothing: BUILD_DIR must hold CorvaneMM and corvane-simulate. BLAS is held to one
# thread per call, as the program holds it itself.

# The arrays of run times are handed to measure/summarise by name (local -n).
# shellcheck disable=SC2034,SC2178
set -euo pipefail

reps=5
mode=all
mm_snps=200
work=""
keep=0
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit "${1:-2}"; }
while getopts "r:m:s:w:kh" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    m) mode=$OPTARG ;;
    s) mm_snps=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    h) usage 0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-./build}
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "run_bench: -r needs a positive integer" >&2; exit 2; }
[[ $mm_snps =~ ^[1-9][0-9]*$ ]] || { echo "run_bench: -s needs a positive integer" >&2; exit 2; }
case $mode in tbt|mm|all|engines|threads) ;; *) echo "run_bench: unknown mode '$mode'" >&2; exit 2 ;; esac

prog=$build/CorvaneMM
sim=$build/corvane-simulate
for b in "$prog" "$sim"; do
  [[ -x $b ]] || { echo "run_bench: $b not found; build first (cmake --build $build)" >&2; exit 2; }
done

if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
  [[ $keep == 1 ]] || trap 'rm -rf "$work"' EXIT
else
  mkdir -p "$work"
fi

export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

# Peak resident memory of a child: GNU time if present, else getrusage through python3
# (which counts the forked interpreter's pages before exec: an upper bound).
if [[ -x /usr/bin/time ]]; then
  rss_tool=gnu_time
elif command -v python3 >/dev/null; then
  rss_tool=python
else
  rss_tool=none
  echo "run_bench: neither /usr/bin/time nor python3; peak memory not measured (apt-get install time)" >&2
fi

now() { if [[ -n ${EPOCHREALTIME:-} ]]; then echo "${EPOCHREALTIME/,/.}"; else date +%s.%N; fi; }

# run_measured LOG CMD... -> prints "seconds peak_kb"; a failing run ends the benchmark.
run_measured() {
  local log=$1; shift
  local rssf=$work/rss.$$ t0 t1 rc=0
  rm -f "$rssf"
  t0=$(now)
  case $rss_tool in
    gnu_time) /usr/bin/time -f '%M' -o "$rssf" "$@" >"$log" 2>&1 || rc=$? ;;
    python) python3 -c 'import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)' "$rssf" "$@" >"$log" 2>&1 || rc=$? ;;
    none) "$@" >"$log" 2>&1 || rc=$? ;;
  esac
  t1=$(now)
  if [[ $rc != 0 ]]; then
    echo "run_bench: run failed with status $rc: $*" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  local kb=NA
  [[ -s $rssf ]] && kb=$(tail -n 1 "$rssf")
  awk -v a="$t0" -v b="$t1" -v kb="$kb" 'BEGIN { printf "%.6f %s\n", b - a, kb }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure TIMES RSS DATA OUT EXTRA... : one run, its seconds and peak kB appended to the
# arrays named TIMES and RSS. Cases that are compared are run alternately, so that both see
# the same load of a shared machine.
measure() {
  local -n times_=$1 rss_=$2
  local data=$3 out=$4; shift 4
  local -a args=(--expr "$data.expr.txt" --geno "$data.geno.txt" --matrix "$data.kinship.txt"
                 --corvane_bin_path /opt/none --output "$out")
  [[ -f $data.cov.txt ]] && args+=(--cov "$data.cov.txt")
  local m
  m=$(run_measured "$out.stdout" "$prog" "${args[@]}" "$@")
  times_+=("${m% *}")
  rss_+=("${m#* }")
}

# summarise NAME TIMES RSS OUT -> case_time (median s), case_rss (median MB), case_pairs
# (lines of the tissue-by-tissue result of the last run)
summarise() {
  local name=$1 out=$4
  local -n times_=$2 rss_=$3
  case_time=$(printf '%s\n' "${times_[@]}" | median)
  if [[ ${rss_[0]} == NA ]]; then case_rss=NA
  else case_rss=$(printf '%s\n' "${rss_[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }'); fi
  case_pairs=$(gzip -dc "$out.SNP.0.tbt.ps.txt.gz" | wc -l)
  printf '  %-22s runs (s): %s\n' "$name" "$(printf '%.3f ' "${times_[@]}")" >&2
}

simulate() { "$sim" "$@" >"$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }; }

# nproc honours OMP_NUM_THREADS, which is set to 1 above.
echo "# CorvaneMM benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(env -u OMP_NUM_THREADS nproc) CPUs," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $reps repetitions, medians"

if [[ $mode == tbt || $mode == all ]]; then
  echo "simulating T = 3, n = (150, 120, 170), 5 covariates, 50 genes x 5000 SNPs" >&2
  simulate --out "$work/tbt" --seed 101 --tissues 3 --samples 150,120,170 --individuals 200 \
    --covariates 5 --genes 50 --snps 5000 --chromosomes 2 --missing-rate 0.01
  echo
  echo "## Tissue-by-tissue only (--tbtonly), T = 3, n = (150, 120, 170), 5 covariates, 50 genes x 5000 SNPs"
  printf '%-22s %10s %10s %14s %12s\n' case median_s pairs pairs_per_s peak_rss_MB
  all_t=() all_m=() cis_t=() cis_m=()
  for ((r = 1; r <= reps; r++)); do
    measure all_t all_m "$work/tbt" "$work/tbt_all" --tbtonly
    measure cis_t cis_m "$work/tbt" "$work/tbt_cis" --tbtonly --cisonly 1000000
  done
  for c in all cis; do
    summarise "tbt $c" "${c}_t" "${c}_m" "$work/tbt_$c"
    label="all pairs"; [[ $c == cis ]] && label="cis 1000000"
    awk -v l="$label" -v t="$case_time" -v p="$case_pairs" -v m="$case_rss" \
      'BEGIN { printf "%-22s %10.3f %10d %14.0f %12s\n", l, t, p, p / t, m }'
  done
fi

if [[ $mode == mm || $mode == all ]]; then
  echo
  echo "## Mixed model (default run), 5 covariates, $mm_snps SNPs, 1 gene and 50 genes"
  echo "# s/SNP = median(1 gene) / SNPs (per-SNP decomposition and set-up);"
  echo "# us/pair = median over repetitions of (time(50 genes) - time(1 gene)) / (49 x SNPs)"
  printf '%-26s %9s %9s %10s %10s %10s %12s\n' case N t1_s t50_s s_per_SNP us_per_pair peak_rss_MB
  for layout in "3 150,120,170 200" "9 110 140"; do
    read -r T samples individuals <<<"$layout"
    d=$work/mm_T$T
    echo "simulating T = $T, samples $samples, 5 covariates, 50 genes x $mm_snps SNPs" >&2
    simulate --out "$d" --seed 202 --tissues "$T" --samples "$samples" --individuals "$individuals" \
      --covariates 5 --genes 50 --snps "$mm_snps" --chromosomes 2 --missing-rate 0.01
    # The 1-gene set shares everything but the expression file.
    mkdir -p "$d.one"
    for f in geno kinship cov; do ln -sf "$d.$f.txt" "$d.one/x.$f.txt"; done
    head -n 1 "$d.expr.txt" >"$d.one/x.expr.txt"
    N=$(awk 'NR == 1 { s = 0; for (i = 2; i <= NF; i++) s += $i; print s; exit }' "$d.geno.txt")

    one_t=() one_m=() all_t=() all_m=()
    for ((r = 1; r <= reps; r++)); do
      measure one_t one_m "$d.one/x" "$d.one/out"
      measure all_t all_m "$d" "${d}_out"
    done
    summarise "mm T=$T 1 gene" one_t one_m "$d.one/out"
    t1=$case_time; p1=$case_pairs
    summarise "mm T=$T 50 genes" all_t all_m "${d}_out"
    t50=$case_time; p50=$case_pairs; rss=$case_rss
    if [[ $p1 != "$mm_snps" || $p50 != $((50 * mm_snps)) ]]; then
      echo "run_bench: expected $mm_snps and $((50 * mm_snps)) result lines, got $p1 and $p50" >&2
      exit 1
    fi
    # Differences of the alternated runs, so that a slow spell of the machine cancels out.
    dt=$(for ((r = 0; r < reps; r++)); do echo "${all_t[r]} ${one_t[r]}"; done |
         awk '{ print $1 - $2 }' | median)
    awk -v l="T=$T n=($samples)" -v N="$N" -v t1="$t1" -v t50="$t50" -v dt="$dt" -v s="$mm_snps" \
        -v m="$rss" 'BEGIN { printf "%-26s %9d %9.3f %10.3f %10.4f %10.1f %12s\n", l, N, t1, t50,
                             t1 / s, dt / (49 * s) * 1e6, m }'
  done
fi

if [[ $mode == engines ]]; then
  echo
  echo "## Default engine against --literal, 5 covariates, 10 genes (every pair); $((mm_snps * 20)) SNPs with the default engine, the first $mm_snps of them with --literal"
  echo "# per SNP = (median time of the run - median time of the same run over no SNP) / SNPs"
  printf '%-26s %6s %12s %12s %12s %12s %8s\n' case N fast_s literal_s fast_ms/SNP literal_ms/SNP ratio
  for layout in "3 150,120,170 200" "9 110 140"; do
    read -r T samples individuals <<<"$layout"
    d=$work/eng_T$T
    simulate --out "$d" --seed 303 --tissues "$T" --samples "$samples" --individuals "$individuals" \
      --covariates 5 --genes 10 --snps $((mm_snps * 20)) --chromosomes 2 --missing-rate 0.01
    mkdir -p "$d.none"
    for f in expr kinship cov; do ln -sf "$d.$f.txt" "$d.none/x.$f.txt"; done
    head -n 1 "$d.geno.txt" >"$d.none/x.geno.txt"
    N=$(awk 'NR == 1 { s = 0; for (i = 2; i <= NF; i++) s += $i; print s; exit }' "$d.geno.txt")
    f_t=() f_m=() l_t=() l_m=() f0_t=() f0_m=() l0_t=() l0_m=()
    for ((r = 1; r <= reps; r++)); do
      measure f_t f_m "$d" "${d}_fast"
      measure l_t l_m "$d" "${d}_lit" --literal --end_snp_index "$mm_snps"
      measure f0_t f0_m "$d.none/x" "$d.none/fast"
      measure l0_t l0_m "$d.none/x" "$d.none/lit" --literal
    done
    ft=$(printf '%s\n' "${f_t[@]}" | median); lt=$(printf '%s\n' "${l_t[@]}" | median)
    f0=$(printf '%s\n' "${f0_t[@]}" | median); l0=$(printf '%s\n' "${l0_t[@]}" | median)
    awk -v l="T=$T n=($samples)" -v N="$N" -v ft="$ft" -v lt="$lt" -v f0="$f0" -v l0="$l0" -v s="$mm_snps" \
      'BEGIN { fs = (ft - f0) / (20 * s) * 1000; ls = (lt - l0) / s * 1000;
               printf "%-26s %6d %12.3f %12.3f %12.3f %12.1f %7.0fx\n", l, N, ft, lt, fs, ls, ls / fs }'
  done
fi

if [[ $mode == threads ]]; then
  cores=$(env -u OMP_NUM_THREADS nproc)
  echo
  echo "## --nthreads on a 3-tissue mixed-model cis run: n = (150, 120, 170), 5 covariates, 300 genes x $((mm_snps * 100)) SNPs, --cisonly 1000000"
  printf '%-10s %10s %9s %12s\n' threads median_s speed-up peak_rss_MB
  d=$work/thr
  simulate --out "$d" --seed 404 --tissues 3 --samples 150,120,170 --individuals 200 \
    --covariates 5 --genes 300 --snps $((mm_snps * 100)) --chromosomes 2 --missing-rate 0.01
  declare -A t_med rss_med
  counts=(1 2 4 8 "$cores")
  for n in "${counts[@]}"; do eval "t_$n=() m_$n=()"; done
  for ((r = 1; r <= reps; r++)); do
    for n in "${counts[@]}"; do measure "t_$n" "m_$n" "$d" "${d}_$n" --cisonly 1000000 --nthreads "$n"; done
  done
  for n in "${counts[@]}"; do
    summarise "threads $n" "t_$n" "m_$n" "${d}_$n"
    t_med[$n]=$case_time; rss_med[$n]=$case_rss
    awk -v n="$n" -v t="$case_time" -v one="${t_med[1]}" -v m="$case_rss" \
      'BEGIN { printf "%-10s %10.3f %8.1fx %12s\n", n, t, one / t, m }'
  done
fi
