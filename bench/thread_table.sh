#!/usr/bin/env bash
# --nthreads 1, 2, 4, 8 and 15 on the two runs of the thread table (measurements, not a
# test), alternated, medians:
#   - the whole chr22 tissue by tissue: Debian's qtltools-example made into CorvaneMM input
#     by corvane-prep as bench/peers.sh makes it (358 samples, 53 covariates, 608 genes,
#     85,485 SNPs), `--tbtonly --cisonly 1000000`;
#   - the 3-tissue mixed-model cis run of run_bench.sh -m threads (n = 150, 120, 170,
#     5 covariates, 300 genes x 10,000 SNPs, `--cisonly 1000000`).
# Beside each: the speed-up, the start-up (the same run over no SNP), and the serial time
# left, s = (t_p - t_1 / p) / (1 - 1 / p) at the largest count p (Amdahl's law).
#
#   bench/thread_table.sh [-r REPS] [-t "1 2 4 8 15"] BUILD_DIR [BUILD_DIR...] CHR22_DIR
#
# With several builds (a branch and main, say), each run is made by every build in turn
# before the next, so that a shared machine's load falls on all of them alike; a table
# each.
#
# CHR22_DIR holds chr22.{expr,geno,kinship,cov}.txt (corvane-prep --vcf
# genotypes.chr22.vcf.gz --bed genes.50percent.chr22.bed.gz --cov
# genes.covariates.pc50.txt.gz --out chr22). Builds nothing; BLAS on one thread per call.
set -euo pipefail
reps=5
counts="1 2 4 8 15"
while getopts "r:t:" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    t) counts=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -ge 2 ]] || { echo "usage: bench/thread_table.sh [-r REPS] [-t COUNTS] BUILD_DIR [BUILD_DIR...] CHR22_DIR" >&2; exit 2; }
builds=()
for ((i = 1; i < $#; i++)); do builds+=("$(readlink -f "${!i}")"); done
c22=$(readlink -f "${!#}")
for f in chr22.expr.txt chr22.geno.txt chr22.kinship.txt chr22.cov.txt; do
  [[ -s $c22/$f ]] || { echo "thread_table: $c22/$f not found" >&2; exit 2; }
done
for build in "${builds[@]}"; do
  [[ -x $build/CorvaneMM ]] || { echo "thread_table: $build: build first" >&2; exit 2; }
done
[[ -x ${builds[0]}/corvane-simulate ]] || { echo "thread_table: ${builds[0]}: build first" >&2; exit 2; }
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-threads.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"${builds[0]}/corvane-simulate" --out thr --seed 404 --tissues 3 --samples 150,120,170 --individuals 200 \
  --covariates 5 --genes 300 --snps 10000 --chromosomes 2 --missing-rate 0.01 >/dev/null
C22=(--expr "$c22/chr22.expr.txt" --geno "$c22/chr22.geno.txt" --matrix "$c22/chr22.kinship.txt"
     --cov "$c22/chr22.cov.txt" --tbtonly --cisonly 1000000)
M3=(--expr thr.expr.txt --geno thr.geno.txt --matrix thr.kinship.txt --cov thr.cov.txt --cisonly 1000000)
now() { echo "${EPOCHREALTIME/,/.}"; }
# run BUILD LABEL ARGS...: appends "LABEL seconds peak_kB" to runs.txt. The result files of
# the run before are removed first (untimed): truncating another run's 100 MB of results
# would otherwise be timed with whichever run follows it.
run() {
  local build=$1 label=$2 t0 t1
  shift 2
  rm -f o.SNP.*
  t0=$(now)
  /usr/bin/time -f %M -o rss.txt "$build/CorvaneMM" "$@" --output o --corvane_bin_path /opt/none \
    >/dev/null 2>err.txt || { echo "thread_table: run failed: $label" >&2; tail -n 3 err.txt >&2; exit 1; }
  t1=$(now)
  echo "$label $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(tail -n 1 rss.txt)" >>runs.txt
}
median() { awk -v l="$1" '$1 == l { print $2 }' runs.txt | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
peak() { awk -v l="$1" '$1 == l && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' runs.txt; }
: >runs.txt
loads=()
for ((r = 0; r < reps; r++)); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for t in $counts; do
    for b in "${!builds[@]}"; do run "${builds[b]}" "$b.c22.$t" "${C22[@]}" --nthreads "$t"; done
    for b in "${!builds[@]}"; do run "${builds[b]}" "$b.m3.$t" "${M3[@]}" --nthreads "$t"; done
    for b in "${!builds[@]}"; do
      run "${builds[b]}" "$b.c22.$t.0" "${C22[@]}" --nthreads "$t" --end_snp_index 0
      run "${builds[b]}" "$b.m3.$t.0" "${M3[@]}" --nthreads "$t" --end_snp_index 0
    done
  done
done
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(env -u OMP_NUM_THREADS nproc) CPUs, load average (1 min) at each repetition: ${loads[*]}; medians of $reps alternated runs"
largest=${counts##* }
for b in "${!builds[@]}"; do
for c in c22 m3; do
  echo
  case $c in
    c22) echo "${builds[b]}: chr22 tissue by tissue (358 samples, 53 covariates, 85,485 SNPs, 2,742,112 pairs):" ;;
    m3) echo "${builds[b]}: 3 tissues, mixed model (N = 440, 5 covariates, 300 genes x 10,000 SNPs, cis 1 Mb):" ;;
  esac
  echo
  echo "| threads | median s | speed-up | start-up s | peak RSS MB |"
  echo "|---|---|---|---|---|"
  one=$(median "$b.$c.1")
  for t in $counts; do
    awk -v t="$t" -v m="$(median "$b.$c.$t")" -v one="$one" -v s="$(median "$b.$c.$t.0")" -v p="$(peak "$b.$c.$t")" \
      'BEGIN { printf "| %d | %.3f | %.1fx | %.3f | %s |\n", t, m, one / m, s, p }'
  done
  awk -v p="$largest" -v tp="$(median "$b.$c.$largest")" -v one="$one" \
    'BEGIN { s = (tp - one / p) / (1 - 1 / p); printf "\nserial time left (Amdahl, from 1 and %d threads): %.3f s of %.3f s at %d threads\n", p, s, tp, p }'
done
done
