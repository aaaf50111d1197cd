#!/usr/bin/env bash
# corvane-meta's speed, whole processes timed side by side:
#
#   bench/meta_bench.sh [-r REPS] [-s SNPS] [-w WORK] [-k] [BUILD_DIR]   (BUILD_DIR: ./build)
#
#  1. Against the mixed-model run that wrote its input, one thread each. The data are real:
#     Debian's qtltools-example (358 individuals, chr22, two expression BEDs) made into three
#     tissues that share individuals: tissue 1 the first 200 samples of the 50percent BED,
#     tissue 2 samples 80 to 280 of the simulated BED, tissue 3 samples 201 to 358 of the
#     50percent BED (so no value appears in two tissues), 5 covariates each, prepared by
#     corvane-prep; CorvaneMM --cisonly 1000000 on the first SNPS SNP lines (default 20000).
#     CorvaneMM and corvane-meta (with m-values) alternate, REPS runs each (default 3).
#  2. Pairs per second at T = 3 (the same files), T = 9 and T = 20 (result files written
#     by bench/fake_results --mm: effects correlated 0.2 to 0.3 across tissues, so at 20
#     tissues the m-values come from the Markov chain), on one thread and on 15.
#
# Medians of REPS runs. BLAS is held to one thread (OPENBLAS_NUM_THREADS=1). Needs the
# project's binaries (CorvaneMM, corvane-meta, corvane-prep, bench/fake_results) and the
# Debian package qtltools-example; nothing else but bash, awk, gzip and tar.
set -euo pipefail

reps=3
snps=20000
work=""
keep=0
while getopts "r:s:w:kh" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    s) snps=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,21p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $reps =~ ^[1-9][0-9]*$ && $snps =~ ^[1-9][0-9]*$ ]] || { echo "meta_bench: -r and -s take positive integers" >&2; exit 2; }
build=$(readlink -f "${1:-./build}")
corvane=$build/CorvaneMM
meta=$build/corvane-meta
prep=$build/corvane-prep  # every program lies directly in the build directory
fake=$build/bench/fake_results
for b in "$corvane" "$meta" "$prep" "$fake"; do
  [[ -x $b ]] || { echo "meta_bench: $b not found; build first (cmake --build $build)" >&2; exit 2; }
done
examples=/usr/share/doc/qtltools/examples/examples.tar.xz
[[ -f $examples ]] || { echo "meta_bench: run as root: apt-get install -y qtltools-example" >&2; exit 2; }
BENCH=meta_bench
source "$(dirname "$(readlink -f "$0")")/lib.sh"
enter_work "$work" "$keep"
cpus=$(nproc)  # before OMP_NUM_THREADS, which nproc obeys
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

lines() { gzip -dc "$1" | wc -l; }

echo "# corvane-meta, $(date -u '+%Y-%m-%d %H:%M UTC'), $cpus CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), medians of $reps"

# ---- the real 3-tissue set ---------------------------------------------------------------
tar xJf "$examples"
# subset BED FIRST LAST OUT: samples FIRST..LAST of a BED (tab- or space-separated values).
subset() {
  gzip -dc "$1" | awk -v a="$2" -v b="$3" 'BEGIN { OFS = "\t" }
    { line = $1; for (i = 2; i <= 6; i++) line = line OFS $i
      for (i = 6 + a; i <= 6 + b; i++) line = line OFS $i; print line }' | gzip -c >"$4"
}
subset genes.50percent.chr22.bed.gz 1 200 t1.bed.gz
subset genes.simulated.chr22.bed.gz 80 280 t2.bed.gz
subset genes.50percent.chr22.bed.gz 201 358 t3.bed.gz
cov=genes.covariates.pc50.txt.gz
"$prep" --vcf genotypes.chr22.vcf.gz --bed t1.bed.gz --bed t2.bed.gz --bed t3.bed.gz \
  --cov $cov --cov $cov --cov $cov --max-covariates 5 --out r3 >prep.log
MM=("$corvane" --expr r3.expr.txt --geno r3.geno.txt --matrix r3.kinship.txt --cov r3.cov.txt
    --output r3 --corvane_bin_path /opt/none --cisonly 1000000 --end_snp_index "$snps")
"${MM[@]}" >/dev/null 2>&1  # the input of corvane-meta, and a warm file cache
pairs=$(lines r3.SNP.0.mm.beta.std.txt.gz)
tm=() tc=()
for ((r = 1; r <= reps; r++)); do
  tm+=("$(timed run.log "${MM[@]}")")
  tc+=("$(timed run.log "$meta" r3.SNP.0 --out r3.meta.txt.gz)")
done
m_mm=$(printf '%s\n' "${tm[@]}" | median)
m_meta=$(printf '%s\n' "${tc[@]}" | median)
echo "# 3 tissues (n = 200, 201, 158 of 358 individuals), 5 covariates, $snps SNPs, 1 Mb window: $pairs pairs"
awk -v a="$m_mm" -v b="$m_meta" -v n="$pairs" 'BEGIN {
  printf "%-44s %9.2f s  %7.1f us/pair\n", "CorvaneMM (mixed model, 1 thread)", a, 1e6 * a / n
  printf "%-44s %9.2f s  %7.2f us/pair\n", "corvane-meta with m-values (1 thread)", b, 1e6 * b / n
  printf "%-44s %9.1f %%\n", "corvane-meta / CorvaneMM", 100 * b / a }'

# ---- pairs per second ------------------------------------------------------------------------
"$fake" --out t9 --lines 200000 --tissues 9 --mm
"$fake" --out t20 --lines 3000 --tissues 20 --mm
printf '%-28s %10s %14s %14s\n' "input" pairs "1 thread /s" "15 threads /s"
for set in r3:3 t9:9 t20:20; do
  T=${set#*:}
  set=${set%:*}
  prefix=$set
  [[ $set == r3 ]] && prefix=r3.SNP.0
  n=$(lines "$prefix.mm.beta.std.txt.gz")
  t1=() t15=()
  for ((r = 1; r <= reps; r++)); do
    t1+=("$(timed run.log "$meta" "$prefix" --out one.txt.gz)")
    t15+=("$(timed run.log "$meta" "$prefix" --out many.txt.gz --nthreads 15)")
  done
  cmp -s one.txt.gz many.txt.gz || { echo "meta_bench: 1 and 15 threads differ on $set" >&2; exit 1; }
  a=$(printf '%s\n' "${t1[@]}" | median)
  b=$(printf '%s\n' "${t15[@]}" | median)
  awk -v s="$set" -v T="$T" -v n="$n" -v a="$a" -v b="$b" 'BEGIN {
    printf "%-28s %10d %14.0f %14.0f\n", s " (T = " T ")", n, n / a, n / b }'
done
echo "# load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
