#!/usr/bin/env bash
# CorvaneMM beside its peers on the same public data, whole processes timed side by side:
#
#   bench/peers.sh [-r REPS] [-w WORK] [-k] [BUILD_DIR]      (BUILD_DIR defaults to ./build)
#
#  1. Tissue by tissue: the whole chr22 of Debian's qtltools-example (358 samples, 53
#     covariates), every SNP-gene pair within 1 Mb: `QTLtools cis --nominal 1` and
#     `fastQTL --window 1e6` against `CorvaneMM --tbtonly --cisonly 1000000`, with and
#     without the covariates. CorvaneMM's inputs come from the same VCF, BED and covariate
#     files through corvane-prep.
#  2. Mixed model: the mouse HS1940 example of Debian's gemma-doc (BIMBAM dosages), traits
#     1, 2 and 6 one at a time on their non-missing mice, GEMMA's centred kinship of those
#     mice: `gemma -lmm 1` against CorvaneMM (one tissue, --dosage) on the SNPs GEMMA tests.
#
# Runs that are compared alternate (A B A B ...), so that both see the same load of a
# shared machine; medians of REPS (default 3) runs are reported, with their ratio. One
# thread everywhere (OPENBLAS_NUM_THREADS=1). Needs the Debian packages qtltools,
# qtltools-example, fastqtl, gemma, gemma-doc and tabix.
set -euo pipefail

reps=3
work=""
keep=0
while getopts "r:w:kh" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(readlink -f "${1:-./build}")
prog=$build/CorvaneMM
prep=$build/corvane-prep
for b in "$prog" "$prep"; do
  [[ -x $b ]] || { echo "peers: $b not found; build first" >&2; exit 2; }
done
BENCH=peers
source "$(dirname "$(readlink -f "$0")")/lib.sh"
require_packages qtltools qtltools-example fastqtl gemma gemma-doc tabix
enter_work "$work" "$keep"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

compare_peers() { compare "$1" "$reps" "$2" "$3"; }

echo "# peers, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $reps alternated runs, medians (s)"
printf '%-44s %9s %9s %9s\n' "case" CorvaneMM peer "peer/Corvane"

# ---- 1. chr22, tissue by tissue ------------------------------------------------------
tar xJf /usr/share/doc/qtltools/examples/examples.tar.xz
"$prep" --vcf genotypes.chr22.vcf.gz --bed genes.50percent.chr22.bed.gz \
  --cov genes.covariates.pc50.txt.gz --out chr22 >prep.log
# FastQTL reads a BED of four annotation columns and tab-separated covariates.
zcat genes.50percent.chr22.bed.gz | cut -f1-4,7- | bgzip -c >fq.bed.gz
tabix -f -p bed fq.bed.gz
zcat genes.covariates.pc50.txt.gz | tr ' ' '\t' | gzip -c >fq.cov.gz
C22="$prog --expr chr22.expr.txt --geno chr22.geno.txt --matrix chr22.kinship.txt --corvane_bin_path /opt/none --tbtonly --cisonly 1000000"
compare_peers "chr22 tbt, 53 covariates: QTLtools" "$C22 --cov chr22.cov.txt --output c" \
  "QTLtools cis --vcf genotypes.chr22.vcf.gz --bed genes.50percent.chr22.bed.gz --cov genes.covariates.pc50.txt.gz --nominal 1 --out q.txt"
compare_peers "chr22 tbt, 53 covariates: FastQTL" "$C22 --cov chr22.cov.txt --output c" \
  "fastQTL --vcf genotypes.chr22.vcf.gz --bed fq.bed.gz --cov fq.cov.gz --window 1e6 --region chr22:1-60000000 --out f.txt.gz"
compare_peers "chr22 tbt, no covariates: QTLtools" "$C22 --output n" \
  "QTLtools cis --vcf genotypes.chr22.vcf.gz --bed genes.50percent.chr22.bed.gz --nominal 1 --out qn.txt"
pairs=$(gzip -dc c.SNP.0.tbt.ps.txt.gz | wc -l)
echo "# pairs: CorvaneMM $pairs, QTLtools $(wc -l <q.txt), FastQTL $(gzip -dc f.txt.gz | wc -l)"

# ---- 2. mouse HS1940, mixed model ------------------------------------------------------
E=/usr/share/doc/gemma/example
zcat $E/mouse_hs1940.geno.txt.gz >geno.txt
zcat $E/mouse_hs1940.pheno.txt.gz >pheno.txt
zcat $E/mouse_hs1940.anno.txt.gz >anno.txt
for k in 1 2 6; do
  # GEMMA's centred kinship over the mice with trait k, and its analysed SNPs.
  gemma -g geno.txt -p pheno.txt -n $k -gk 1 -o kin$k >gk$k.log 2>&1
  gemma -g geno.txt -p pheno.txt -n $k -k output/kin$k.cXX.txt -lmm 1 -o lmm$k >lmm$k.log 2>&1
  awk -v k=$k '{ print ($k != "NA") }' pheno.txt >keep$k.txt
  awk -v k=$k '$k != "NA" { v = v " " $k } END { print "trait" k " 1 1" v }' pheno.txt >m$k.expr.txt
  awk 'NR == FNR { keep[FNR] = $1; next } keep[FNR] { line = ""; for (i = 1; i <= NF; i++) if (keep[i]) line = line (line == "" ? "" : " ") $i; print line }' \
    keep$k.txt output/kin$k.cXX.txt >m$k.kinship.txt
  awk 'NR > 1 { print $2 }' output/lmm$k.assoc.txt >snps$k.txt
  awk 'FILENAME == ARGV[1] { keep[FNR] = $1; n += $1; next }
       FILENAME == ARGV[2] { ok[$1] = 1; next }
       FILENAME == ARGV[3] { gsub(",", ""); chr[$1] = $3; pos[$1] = $2; next }
       FNR == 1 { print 1, n }
       { gsub(",", ""); if (!ok[$1]) next; line = $1 " " chr[$1] " " pos[$1];
         for (i = 4; i <= NF; i++) if (keep[i - 3]) line = line " " $i; print line }' \
    keep$k.txt snps$k.txt anno.txt geno.txt >m$k.geno.txt
  n=$(head -n 1 m$k.geno.txt | cut -d' ' -f2)
  compare_peers "mouse trait $k ($n mice, $(wc -l <snps$k.txt) SNPs): GEMMA" \
    "$prog --expr m$k.expr.txt --geno m$k.geno.txt --matrix m$k.kinship.txt --dosage --corvane_bin_path /opt/none --output m$k" \
    "gemma -g geno.txt -p pheno.txt -n $k -k output/kin$k.cXX.txt -lmm 1 -o lmm$k"
done
