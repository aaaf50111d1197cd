#!/usr/bin/env bash
# The gene-level pass beside its peers, whole processes timed side by side on one core with
# the same 1,000 permutations:
#
#   bench/permute_peers.sh [-r REPS] [-R CHR22_REPS] [-w WORK] [-k] [-s] [BUILD_DIR]
#
# Data: Debian's qtltools-example (358 samples, 53 covariates), as bench/peers.sh makes it:
#   - the region set: the genes and SNPs of chr22:19000000-21000000 (51 genes, 4,221 SNPs);
#   - the whole chr22 (608 genes, 85,485 SNPs).
# Runs: `CorvaneMM --tbtonly --cisonly 1000000 --permute 1000` against
# `QTLtools cis --permute 1000` and `fastQTL --window 1e6 --permute 1000`, alternated
# (A B A B ...) so that both see the same load of a shared machine; medians of REPS runs
# (default 3; -R for the chr22 runs of the peers, default REPS) and their ratio. One thread
# everywhere (OPENBLAS_NUM_THREADS=1), then CorvaneMM on chr22 with 15 threads against one.
#
# Agreement with FastQTL, which fits the same least-squares model with covariates (QTLtools
# with covariates residualises only the expression): per gene the lead SNP (the same, or a
# SNP whose nominal p in CorvaneMM's p-value file equals that of CorvaneMM's lead: a tie),
# and p_beta over the genes with p_beta >= 1e-3 in both: Spearman's rho, the ratio's median
# and the shares within 1.25x and 1.5x. -s also runs FastQTL with a second seed on the region
# set, to show how far the peer agrees with itself.
#
# Needs the Debian packages qtltools, qtltools-example, fastqtl and tabix, and python3 with
# numpy and scipy (installed by tools/install-deps.sh).
set -euo pipefail

reps=3
chr22_reps=""
work=""
keep=0
second_seed=0
while getopts "r:R:w:ksh" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    R) chr22_reps=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    s) second_seed=1 ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
chr22_reps=${chr22_reps:-$reps}
build=$(readlink -f "${1:-./build}")
prog=$build/CorvaneMM
prep=$build/src/prep/corvane-prep
for b in "$prog" "$prep"; do
  [[ -x $b ]] || { echo "permute_peers: $b not found; build first" >&2; exit 2; }
done
BENCH=permute_peers
source "$(dirname "$(readlink -f "$0")")/lib.sh"
require_packages qtltools qtltools-example fastqtl tabix
enter_work "$work" "$keep"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
# Debian's python3, the one with numpy and scipy.
python=/usr/bin/python3
[[ -x $python ]] || python=python3

compare_runs() { compare "$1" "$2" "$3" "$4" 46 1; }

echo "# permute_peers, $(date -u '+%Y-%m-%d %H:%M UTC'), $(getconf _NPROCESSORS_ONLN) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), medians (s)"

# ---- the inputs ----------------------------------------------------------------------
tar xJf /usr/share/doc/qtltools/examples/examples.tar.xz
tabix -h genotypes.chr22.vcf.gz chr22:19000000-21000000 | bgzip -c >region.vcf.gz
tabix -f -p vcf region.vcf.gz
tabix -h genes.50percent.chr22.bed.gz chr22:19000000-21000000 | bgzip -c >region.bed.gz
tabix -f -p bed region.bed.gz
for set in region chr22; do
  vcf=$([[ $set == region ]] && echo region.vcf.gz || echo genotypes.chr22.vcf.gz)
  bed=$([[ $set == region ]] && echo region.bed.gz || echo genes.50percent.chr22.bed.gz)
  "$prep" --vcf "$vcf" --bed "$bed" --cov genes.covariates.pc50.txt.gz --out "$set" >"prep.$set.log"
  # FastQTL reads a BED of four annotation columns and tab-separated covariates.
  zcat "$bed" | cut -f1-4,7- | bgzip -c >"fq.$set.bed.gz"
  tabix -f -p bed "fq.$set.bed.gz"
done
zcat genes.covariates.pc50.txt.gz | tr ' ' '\t' | gzip -c >fq.cov.gz
echo "# region set: $(grep -vc '^#' <(zcat region.bed.gz)) genes, $(($(wc -l <region.geno.txt) - 1)) SNPs; chr22: $(grep -vc '^#' <(zcat genes.50percent.chr22.bed.gz)) genes, $(($(wc -l <chr22.geno.txt) - 1)) SNPs"
printf '%-46s %9s %9s %9s\n' "case" CorvaneMM peer "peer/Corvane"

corvane() { # corvane SET OUTPUT [OPTIONS...]
  local set=$1 out=$2
  shift 2
  echo "$prog --expr $set.expr.txt --geno $set.geno.txt --matrix $set.kinship.txt --cov $set.cov.txt --corvane_bin_path /opt/none --tbtonly --cisonly 1000000 --permute 1000 --output $out $*"
}
qtltools() { # qtltools VCF BED OUT
  echo "QTLtools cis --vcf $1 --bed $2 --cov genes.covariates.pc50.txt.gz --permute 1000 --out $3"
}
fastqtl() { # fastqtl VCF SET OUT [SEED]
  echo "fastQTL --vcf $1 --bed fq.$2.bed.gz --cov fq.cov.gz --window 1e6 --permute 1000 --seed ${4:-1} --region chr22:1-60000000 --out $3"
}

# ---- one core --------------------------------------------------------------------------
compare_runs "region set: QTLtools cis --permute 1000" "$reps" "$(corvane region cr)" \
  "$(qtltools region.vcf.gz region.bed.gz qr.txt)"
compare_runs "region set: fastQTL --permute 1000" "$reps" "$(corvane region cr)" \
  "$(fastqtl region.vcf.gz region fr.txt.gz)"
compare_runs "chr22: QTLtools cis --permute 1000" "$chr22_reps" "$(corvane chr22 cc)" \
  "$(qtltools genotypes.chr22.vcf.gz genes.50percent.chr22.bed.gz qc.txt)"
compare_runs "chr22: fastQTL --permute 1000" "$chr22_reps" "$(corvane chr22 cc)" \
  "$(fastqtl genotypes.chr22.vcf.gz chr22 fc.txt.gz)"

# ---- threads ---------------------------------------------------------------------------
compare_runs "chr22: CorvaneMM 15 threads against one" "$reps" "$(corvane chr22 c15 --nthreads 15)" \
  "$(corvane chr22 c1)"
cmp -s cc.SNP.0.tbt.genes.txt.gz c15.SNP.0.tbt.genes.txt.gz ||
  { echo "permute_peers: the gene tables of 1 and 15 threads differ" >&2; exit 1; }

# ---- agreement with FastQTL --------------------------------------------------------------
if [[ $second_seed == 1 ]]; then
  timed f2.log bash -c "$(fastqtl region.vcf.gz region fr2.txt.gz 2)" >/dev/null
fi
agree() { # agree NAME CORVANE_PREFIX FASTQTL_FILE
  "$python" - "$@" <<'PY'
import gzip, math, sys
import numpy as np
import scipy.stats

name, prefix, peer = sys.argv[1:4]

def rows(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            yield line.split()

ours = {}
for r in list(rows(prefix + ".tbt.genes.txt.gz"))[1:]:
    ours[r[0]] = r
nominal = {}  # (snp, gene) -> p in CorvaneMM's p-value file
for r in rows(prefix + ".tbt.ps.txt.gz"):
    snp, gene = r[0].rsplit(":", 1)
    nominal[(snp, gene)] = float(r[1])
theirs = {}
for r in rows(peer):
    # Debian's FastQTL: gene nvar shape1 shape2 true_df pval_true_df lead distance
    # ma_samples ma_count maf ref_factor pval_nominal slope slope_se pval_perm pval_beta
    theirs[r[0]] = r
genes = sorted(set(ours) & set(theirs))
same = ties = 0
a, b, dfs = [], [], []
for g in genes:
    o, t = ours[g], theirs[g]
    if o[3] == t[6]:
        same += 1
    elif nominal.get((t[6], g)) == float(o[7]):
        ties += 1
    pa, pb = float(o[13]), float(t[16])
    if math.isfinite(float(o[9])):
        dfs.append(float(o[9]) / float(t[4]))
    if math.isfinite(pa) and math.isfinite(pb):
        a.append(pa)
        b.append(pb)
a, b = np.array(a), np.array(b)
keep = (a >= 1e-3) & (b >= 1e-3)
ratio = np.maximum(a[keep] / b[keep], b[keep] / a[keep])
rho = scipy.stats.spearmanr(a[keep], b[keep]).correlation
print(f"{name}: {len(genes)} genes; lead SNP the same {same}, tied {ties}, other "
      f"{len(genes) - same - ties}; p_beta >= 1e-3 in both: {keep.sum()} genes, Spearman "
      f"{rho:.4f}, ratio median {np.median(ratio):.4f}, within 1.25x {np.mean(ratio <= 1.25):.1%}, "
      f"within 1.5x {np.mean(ratio <= 1.5):.1%}, largest {ratio.max():.3f}; effective df "
      f"ratio median {np.median(dfs):.4f}")
PY
}
agree "region set against FastQTL" cr.SNP.0 fr.txt.gz
agree "chr22 against FastQTL" cc.SNP.0 fc.txt.gz
if [[ $second_seed == 1 ]]; then
  "$python" - fr.txt.gz fr2.txt.gz <<'PY'
import gzip, sys
import numpy as np
one = {r.split()[0]: float(r.split()[16]) for r in gzip.open(sys.argv[1], "rt")}
two = {r.split()[0]: float(r.split()[16]) for r in gzip.open(sys.argv[2], "rt")}
a = np.array([one[g] for g in one if g in two]); b = np.array([two[g] for g in one if g in two])
keep = (a >= 1e-3) & (b >= 1e-3)
ratio = np.maximum(a[keep] / b[keep], b[keep] / a[keep])
print(f"region set, FastQTL seed 1 against seed 2: {keep.sum()} genes, ratio median "
      f"{np.median(ratio):.4f}, within 1.25x {np.mean(ratio <= 1.25):.1%}, largest {ratio.max():.3f}")
PY
fi
