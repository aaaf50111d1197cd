#!/usr/bin/env bash
# Memory of CorvaneMM runs on simulated data (measurements, not a test):
#  1. N = 2,000 samples (4 tissues of 500), 20,000 genes, 2 covariates: peak RSS of a mixed-
#     model run over two SNPs (a narrow cis window keeps it short) and of a --tbtonly run,
#     against the arrays the run needs.
#  2. 100,000 SNP lines with --tbtonly and small N: RSS after loading and at the end.
#   usage: bench/memory.sh <build dir> [work dir]
# Needs GNU time (/usr/bin/time). The data take about 330 MB of disk in the work dir.
set -euo pipefail
BUILD=$(readlink -f "$1")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK"
cd "$WORK"
BIN=$BUILD/CorvaneMM
SIM=$BUILD/corvane-simulate
MB() { awk -v b="$1" 'BEGIN { printf "%8.1f MB", b / 1048576 }'; }

# rss_trace FILE CMD...: runs CMD, sampling its VmRSS (kB) every 0.05 s into FILE; prints
# GNU time's peak RSS (kB).
rss_trace() {
  local file=$1 pid
  shift
  /usr/bin/time -f '%M' -o time.txt "$@" >run.out 2>run.err &
  pid=$!
  : >"$file"
  while kill -0 "$pid" 2>/dev/null; do
    # The child of time is the program.
    local child
    child=$(pgrep -P "$pid" 2>/dev/null | head -n 1 || true)
    [ -n "$child" ] && awk '/^VmRSS/ { print $2 }' "/proc/$child/status" 2>/dev/null >>"$file"
    sleep 0.05
  done
  wait "$pid" || { echo "run failed:"; tail -n 5 run.err; exit 1; }
  cat time.txt
}

echo "== N = 2000, G = 20000"
[ -s big.expr.txt ] || "$SIM" --out big --seed 7 --samples 500,500,500,500 --genes 20000 --snps 3 \
  --eqtls 3 --covariates 2 >/dev/null
N=2000 G=20000 T=4 C=2
S=$(((C + 2) * T))
headers=$(awk '{ for (i = 1; i <= 3; i++) { b += 32; if (length($i) > 15) b += length($i) + 1 } } END { print b }' big.expr.txt)
Sc=$(((C + 1) * T))
mc=$((N - Sc))
# What the default engine holds for the run: K (kept for the literal computation it falls
# back on), the residualised expression (in place of the values), each gene in the run's
# coordinates (E), the run's decomposition (U_c), the template; and, while the run's model
# is made, the projected matrix, its eigenvectors and the eigensolver's workspace.
declare -A part=(
  [K]=$((8 * N * N))
  [expression]=$((8 * G * N))
  [E]=$((8 * G * mc))
  [U_c]=$((8 * N * mc))
  [headers]=$headers
  [template]=$((8 * N * S))
  [decomposing]=$((4 * 8 * N * N))
)
total=0
for k in K expression E U_c headers template decomposing; do
  printf '  %-16s %s\n' "$k" "$(MB "${part[$k]}")"
  total=$((total + part[$k]))
done
printf '  %-16s %s\n' "sum" "$(MB "$total")"
tbt_need=$((part[expression] + part[headers] + part[template]))
printf '  %-16s %s\n' "sum (--tbtonly)" "$(MB "$tbt_need")"
printf '  per gene: %s values (residuals) + %s (in the run coordinates) = %s kB\n' "$N" "$mc" \
  "$(awk -v b=$((8 * (N + mc))) 'BEGIN { printf "%.1f", b / 1024 }')"

peak=$(rss_trace mm.rss "$BIN" --expr big.expr.txt --geno big.geno.txt --matrix big.kinship.txt \
  --cov big.cov.txt --output mm --corvane_bin_path /opt/m --end_snp_index 2 --cisonly 100000)
pairs=$(gzip -dc mm.SNP.0.tbt.ps.txt.gz | wc -l)
printf '  mixed-model run (%d pairs): peak RSS %s (%.2f x the sum)\n' "$pairs" "$(MB $((peak * 1024)))" \
  "$(awk -v p="$peak" -v t="$total" 'BEGIN { print p * 1024 / t }')"
printf '  mixed-model run: RSS sampled every 0.05 s: max %s, last %s\n' \
  "$(MB $(($(sort -n mm.rss | tail -n 1) * 1024)))" "$(MB $(($(tail -n 1 mm.rss) * 1024)))"
peak=$(rss_trace lit.rss "$BIN" --expr big.expr.txt --geno big.geno.txt --matrix big.kinship.txt \
  --cov big.cov.txt --output lit --corvane_bin_path /opt/m --end_snp_index 2 --cisonly 100000 --literal)
printf '  the same with --literal: peak RSS %s\n' "$(MB $((peak * 1024)))"
peak=$(rss_trace load.rss "$BIN" --expr big.expr.txt --geno big.geno.txt --matrix big.kinship.txt \
  --cov big.cov.txt --output load --corvane_bin_path /opt/m --end_snp_index 0)
printf '  loading only (no SNP, the run model made): peak RSS %s\n' "$(MB $((peak * 1024)))"
peak=$(rss_trace tbt.rss "$BIN" --tbtonly --expr big.expr.txt --geno big.geno.txt --matrix big.kinship.txt \
  --cov big.cov.txt --output tbt --corvane_bin_path /opt/m --end_snp_index 2)
printf '  --tbtonly run: peak RSS %s (%.2f x its sum)\n' "$(MB $((peak * 1024)))" \
  "$(awk -v p="$peak" -v t="$tbt_need" 'BEGIN { print p * 1024 / t }')"

echo "== 100,000 SNP lines, --tbtonly, N = 60"
[ -s many.geno.txt ] || "$SIM" --out many --seed 3 --samples 20,20,20 --genes 20 --snps 100000 \
  --covariates 1 >/dev/null
peak=$(rss_trace many.rss "$BIN" --tbtonly --expr many.expr.txt --geno many.geno.txt --matrix many.kinship.txt \
  --cov many.cov.txt --output many --corvane_bin_path /opt/m)
lines=$(grep -c '^Processing SNP' many.SNP.0.mm.log)
samples=$(wc -l <many.rss)
first=$(awk 'NR == 1 + int(n / 20) { print; exit }' n="$samples" many.rss)
last=$(awk '$1 > 0 { v = $1 } END { print v }' many.rss)
printf '  %d SNP lines; RSS at 5%% of the run %s, at its end %s, peak %s\n' "$lines" \
  "$(MB $((first * 1024)))" "$(MB $((last * 1024)))" "$(MB $((peak * 1024)))"
