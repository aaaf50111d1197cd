#!/usr/bin/env bash
# CorvaneMM at the shape of a many-tissue study whose samples come from far fewer
# individuals (measurements, not a test).
#
#   bench/gtex_shape.sh [options] BUILD_DIR
#
#   -m MODE     gtex: 49 tissues of 73 to 706 samples (15,192 in all) from 838 individuals,
#               5 covariates per tissue, about 10 genes per SNP in a 1 Mb cis window; the
#               sharing matrix of the individuals, and a dense relatedness among them;
#               start-up, time per SNP and peak memory at the thread counts of -t, and
#               what 10 M SNPs x 10 genes then take (default);
#               twenty: 20 tissues of 60 to 250 samples (3,100 in all) from 400
#               individuals, 20 genes, 200 SNPs, every pair: this build against the one
#               given with -o, alternated (marginal cost per SNP and peak memory)
#   -o DIR      the other build of mode twenty (e.g. one of an earlier commit)
#   -r R        repetitions of every run, alternated (default 3); medians are reported
#   -s SNPS     SNPs of mode gtex (default 1000)
#   -t LIST     thread counts of mode gtex (default "1 15")
#   -k KINDS    sharing matrices of mode gtex: "sharing dense" (default), or one of them
#   -w DIR      work directory (default: a fresh temporary one, removed at the end); the
#               data sets are made once per directory and kept there
#
# Builds nothing: BUILD_DIR must hold CorvaneMM and corvane-simulate. BLAS is held to one
# thread per call, as the program holds it itself. Mode gtex needs about 3 GB of disk for
# the dense set's matrix and 2 GB of memory while a run reads it (N^2 doubles).
set -euo pipefail

mode=gtex
other=""
reps=3
snps=1000
threads="1 15"
kinds="sharing dense"
work=""
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit "${1:-2}"; }
while getopts "m:o:r:s:t:k:w:h" opt; do
  case $opt in
    m) mode=$OPTARG ;;
    o) other=$OPTARG ;;
    r) reps=$OPTARG ;;
    s) snps=$OPTARG ;;
    t) threads=$OPTARG ;;
    k) kinds=$OPTARG ;;
    w) work=$OPTARG ;;
    h) usage 0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# == 1 ]] || usage
build=$(readlink -f "$1")
case $mode in gtex|twenty) ;; *) echo "gtex_shape: unknown mode '$mode'" >&2; exit 2 ;; esac
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "gtex_shape: -r needs a positive integer" >&2; exit 2; }
[[ $snps =~ ^[1-9][0-9]*$ ]] || { echo "gtex_shape: -s needs a positive integer" >&2; exit 2; }
for b in "$build/CorvaneMM" "$build/corvane-simulate"; do
  [[ -x $b ]] || { echo "gtex_shape: $b not found; build first" >&2; exit 2; }
done
if [[ $mode == twenty ]]; then
  [[ -n $other && -x $other/CorvaneMM ]] || { echo "gtex_shape: mode twenty needs -o BUILD_DIR of the other build" >&2; exit 2; }
  other=$(readlink -f "$other")
fi
[[ -x /usr/bin/time ]] || { echo "gtex_shape: needs GNU time (/usr/bin/time)" >&2; exit 2; }
if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-gtex.XXXXXX")
  trap 'rm -rf "$work"' EXIT
else
  mkdir -p "$work"
fi
cd "$work"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
sim=$build/corvane-simulate

# timed LABEL BINARY ARGS...: one run; appends "LABEL wall_s max_rss_kB" to runs.txt.
timed() {
  local label=$1 bin=$2
  shift 2
  mkdir -p out
  /usr/bin/time -f "%e %M" -o time.txt "$bin" "$@" --output out/r --corvane_bin_path /opt/m \
    >out/stdout 2>out/stderr </dev/null || { echo "run failed: $label"; tail -n 3 out/stderr; exit 1; }
  echo "$label $(cat time.txt)" >>runs.txt
}

# median LABEL: the median wall time of LABEL's runs; peak LABEL: their largest RSS (MB).
median() { awk -v l="$1" '$1 == l { print $2 }' runs.txt | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
peak() { awk -v l="$1" '$1 == l && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' runs.txt; }

if [[ $mode == twenty ]]; then
  sizes=$(awk 'BEGIN { for (k = 0; k < 20; k++) printf "%s%d", (k ? "," : ""), int(60 + 190 * k / 19 + 0.5) }')
  [[ -s t20.geno.txt ]] || "$sim" --out t20 --seed 5 --tissues 20 --samples "$sizes" --individuals 400 \
    --genes 20 --snps 200 --covariates 5 >/dev/null
  data=(--expr t20.expr.txt --geno t20.geno.txt --matrix t20.kinship.txt --cov t20.cov.txt)
  : >runs.txt
  for ((r = 0; r < reps; r++)); do
    for which in other this; do
      bin=$build/CorvaneMM
      [[ $which == other ]] && bin=$other/CorvaneMM
      timed "$which.0" "$bin" "${data[@]}" --end_snp_index 0
      timed "$which.200" "$bin" "${data[@]}"
    done
  done
  # The marginal cost per SNP from each repetition's pair of runs, then its median.
  per_snp() {
    paste <(awk -v l="$1.200" '$1 == l { print $2 }' runs.txt) <(awk -v l="$1.0" '$1 == l { print $2 }' runs.txt) |
      awk '{ print ($1 - $2) / 200 * 1000 }' | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  }
  po=$(per_snp other) pt=$(per_snp this)
  echo "20 tissues (60-250 samples, N = 3,100) from 400 individuals, 20 genes x 200 SNPs, $reps alternated repetitions"
  echo
  echo "| build | start-up s | 200 SNPs s | per SNP ms | peak RSS MB |"
  echo "|---|---|---|---|---|"
  echo "| other ($other) | $(median other.0) | $(median other.200) | $po | $(peak other.200) |"
  echo "| this ($build) | $(median this.0) | $(median this.200) | $pt | $(peak this.200) |"
  awk -v a="$po" -v b="$pt" -v c="$(peak other.200)" -v d="$(peak this.200)" \
    'BEGIN { printf "\nper SNP %.2fx lower, peak memory %.2fx lower\n", a / b, c / d }'
  exit 0
fi

# Mode gtex. 49 tissue sizes from 73 to 706 with about 15,200 samples in all, shaped as the
# tissues of a large reference study are (many of a few hundred samples, a few large ones).
sizes=$(awk 'BEGIN { for (k = 0; k < 49; k++) printf "%s%d", (k ? "," : ""), int(73 + 633 * (k / 48) ^ 1.69 + 0.5) }')
for kind in $kinds; do
  case $kind in sharing|dense) ;; *) echo "gtex_shape: unknown kind '$kind'" >&2; exit 2 ;; esac
  stamp="$kind $snps"
  if [[ ! -s g_$kind.geno.txt || "$(cat g_$kind.stamp 2>/dev/null)" != "$stamp" ]]; then
    echo "making the $kind data set ..." >&2
    "$sim" --out g_$kind --seed 49 --tissues 49 --samples "$sizes" --individuals 838 \
      --covariates 5 --genes 50 --snps "$snps" --chromosomes 1 --chromosome-length 10000000 \
      --kinship $kind >g_$kind.sim.txt
    echo "$stamp" >g_$kind.stamp
  fi
done
: >runs.txt
for ((r = 0; r < reps; r++)); do
  for kind in $kinds; do
    data=(--expr g_$kind.expr.txt --geno g_$kind.geno.txt --matrix g_$kind.kinship.txt
          --cov g_$kind.cov.txt --cisonly 1000000)
    # Reading alone (the tissue-by-tissue run reads the matrix but makes no decomposition).
    timed "$kind.read" "$build/CorvaneMM" "${data[@]}" --tbtonly --end_snp_index 0
    for t in $threads; do
      timed "$kind.$t.0" "$build/CorvaneMM" "${data[@]}" --nthreads "$t" --end_snp_index 0
      timed "$kind.$t.all" "$build/CorvaneMM" "${data[@]}" --nthreads "$t"
    done
  done
done
pairs=$(gzip -dc out/r.SNP.0.tbt.ps.txt.gz | wc -l)
N=$(awk -F, '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }' <<<"$sizes")
echo "49 tissues, N = $N samples from 838 individuals, 5 covariates, $snps SNPs with $pairs cis pairs (1 Mb), $reps alternated repetitions"
echo
echo "| K | threads | reading K s | start-up s | per SNP ms | peak RSS MB | 10 M SNPs: core-h | hours on 15 cores |"
echo "|---|---|---|---|---|---|---|---|"
for kind in $kinds; do
  for t in $threads; do
    read_s=$(median "$kind.read") start=$(median "$kind.$t.0") all=$(median "$kind.$t.all")
    awk -v k="$kind" -v t="$t" -v rd="$read_s" -v s="$start" -v a="$all" -v n="$snps" -v m="$(peak "$kind.$t.all")" -v p="$pairs" 'BEGIN {
      per = (a - s) / n                      # seconds per SNP at t threads
      genes = p / n                          # genes per SNP here; the extrapolation takes 10
      per10 = per * 10 / genes
      core_h = per10 * t * 1e7 / 3600        # at t threads, as CPU time
      node_h = (t == 1 ? per10 / 15 : per10 * t / 15) * 1e7 / 3600
      printf "| %s | %d | %.1f | %.1f | %.2f | %s | %.0f | %.1f |\n", k, t, rd, s, per * 1000, m, core_h, node_h
    }'
  done
done
echo
echo "The extrapolation scales the time per SNP to 10 genes per SNP; 'hours on 15 cores'"
echo "assumes the SNPs split into chunks that each use the threads given (1-thread chunks: 15 at a time)."
echo "Correlation file: $((49 * 49)) numbers per pair; its size here: $(du -k out/r.SNP.0.mm.corr.txt.gz | cut -f1) kB of $(du -ck out/r.SNP.0.*.gz | tail -n 1 | cut -f1) kB of results."
