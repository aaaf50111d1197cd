# corvane-prep on the committed fixture (tests/prep): every output file against the
# hand-built expected files, the printed summary, the dosage, BCF, region, gzip and GRM
# variants, and CorvaneMM run on what was prepared.
#   bash test_prep_fixture.sh <CorvaneMM binary> <source dir> <build dir>
source "$(dirname "$0")/lib.sh"
CORVANE=$BIN
FIX=$SRC/tests/prep
PREP=$BUILD/corvane-prep

[ -x "$PREP" ] || { echo "FAIL: $PREP not built"; exit 1; }
cd "$FIX" || exit 1

TISSUES=(--bed t1.bed --bed t2.bed.gz --bed t3.bed --samples - --samples - --samples t3.samples.txt)
COVS=(--cov cov1.txt --cov cov2.txt --cov cov3.txt.gz --max-covariates 1)

# Genotype calls, MAF filter, covariates capped to one, identity sharing.
prep P --vcf geno.vcf.gz "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2
status_is P 0
for f in geno expr cov kinship; do same_file "P.$f.txt" "$WORK/P.$f.txt" expected/P.$f.txt; done
sed "s|$WORK/|OUT/|g" "$WORK/P.stdout" >"$WORK/P.summary"
same_file "summary" "$WORK/P.summary" expected/P.summary.txt
check "warning for small tissues" grep -q "tissue 2 has only 4 samples" "$WORK/P.stderr"
check "no temporary file left" test -z "$(ls "$WORK" | grep partial)"
# The allele file: tab-separated, a line per written SNP in the genotype file's order, with
# the VCF's REF and ALT (as written) and ALT counted.
SNPS=$'snp\tchr\tpos\tref\talt\tcounted_allele
rs1\t1\t1000\tA\tG\tG
1:1500:C:T\t1\t1500\tC\tT\tT
rs10\t2\t1000\tC\tG\tG
rs6\t23\t100\tG\tC\tC\n'
same "P.snps.txt" "$WORK/P.snps.txt" "$SNPS"
same "snps.txt follows the genotype file" <(cut -f1-3 "$WORK/P.snps.txt" | tail -n +2 | tr '\t' ' ') \
  "$(tail -n +2 "$WORK/P.geno.txt" | cut -d' ' -f1-3)"$'\n'

# Two equal alleles (A A, also in another case) are one allele: dropped and counted as not
# biallelic, in both files.
sed -e '9s/\tA\tG\t/\tA\tA\t/' -e '10s/\tC\tT\t/\tC\tc\t/' geno.vcf >"$WORK/equal.vcf"
prep E --vcf "$WORK/equal.vcf" "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2
status_is E 0
same_file "equal alleles: genotypes" "$WORK/E.geno.txt" <(sed '2,3d' expected/P.geno.txt)
same "equal alleles: snps.txt" "$WORK/E.snps.txt" "$(printf '%s' "$SNPS" | sed '2,3d')"$'\n'
contains "equal alleles: counts" "$WORK/E.stdout" "SNPs: 11 read, 2 kept, 9 dropped"
contains "equal alleles: reasons" "$WORK/E.stdout" "dropped: other contig 1, not biallelic 3, not a SNV 1,"

# Dosages from the plain VCF, no MAF filter: missing dosages take the SNP's mean.
prep D --vcf geno.vcf --dosage "${TISSUES[@]}"
status_is D 0
same_file "D.geno.txt" "$WORK/D.geno.txt" expected/D.geno.txt
same_file "D.expr.txt" "$WORK/D.expr.txt" expected/P.expr.txt
check "dosage summary" grep -q "^SNPs: 11 read, 6 kept, 5 dropped$" "$WORK/D.stdout"
check "imputed dosages reported" grep -q "2 missing dosages set to their SNP's mean" "$WORK/D.stdout"
check "no cov file without --cov" test ! -e "$WORK/D.cov.txt"

# Region of a bgzipped VCF with its .tbi: the first two kept SNPs.
prep R1 --vcf geno.vcf.gz --region 1:1,000-1500 "${TISSUES[@]}" --min-maf 0.2
status_is R1 0
same_file "region of VCF" "$WORK/R1.geno.txt" <(head -3 expected/P.geno.txt)

# The same VCF as an indexed BCF, one whole contig.
if command -v bcftools >/dev/null; then
  bcftools view -Ob -o "$WORK/g.bcf" geno.vcf.gz && bcftools index "$WORK/g.bcf"
  prep R2 --vcf "$WORK/g.bcf" --region 2 "${TISSUES[@]}" --min-maf 0.2
  status_is R2 0
  same_file "region of BCF" "$WORK/R2.geno.txt" <(sed -n '1p;4p' expected/P.geno.txt)
  check "BCF region summary" grep -q "^SNPs: 5 read in 2, 1 kept, 4 dropped$" "$WORK/R2.stdout"
  prep B --vcf "$WORK/g.bcf" "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2
  status_is B 0
  same_file "whole BCF" "$WORK/B.geno.txt" expected/P.geno.txt
else
  echo "SKIP: bcftools not installed, BCF input not tested"
fi

# --gzip: the same content, gzip-compressed.
prep Z --vcf geno.vcf.gz "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2 --gzip
status_is Z 0
for f in geno expr cov kinship; do
  check "Z.$f.txt.gz is gzip" gzip -t "$WORK/Z.$f.txt.gz"
  same_file "Z.$f.txt.gz" <(gzip -dc "$WORK/Z.$f.txt.gz") expected/P.$f.txt
done
same "Z.snps.txt stays plain text" "$WORK/Z.snps.txt" "$SNPS"

# Genetic relationship matrix, checked against an independent computation from the
# expected genotypes: individuals standardised by their allele frequency (each
# individual once), missing calls 0 after standardising, averaged over SNPs.
prep G --vcf geno.vcf.gz "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2 --sharing grm
status_is G 0
same_file "G.geno.txt" "$WORK/G.geno.txt" expected/P.geno.txt
check "GRM summary" grep -q "genetic relationship of the individuals from 4 SNPs" "$WORK/G.stdout"
# individual of each sample (0-based, in order IND2 IND1 IND3 IND5 IND4 IND6)
awk -v map="0 1 2 3 4 1 4 5 0 2 3 1 5" '
  BEGIN { N = split(map, ind, " "); M = 0
          for (s = 1; s <= N; s++) { if (!((ind[s]) in first)) { first[ind[s]] = s; M++ } } }
  NR > 1 { sum = 0; n = 0
           for (i = 0; i < M; i++) { v = $(3 + first[i]); if (v != 9) { sum += v; n++ } }
           p = sum / (2 * n); var = 2 * p * (1 - p); if (var <= 1e-12) next
           for (i = 0; i < M; i++) { v = $(3 + first[i]); z[i] = (v == 9) ? 0 : (v - 2 * p) / sqrt(var) }
           for (i = 0; i < M; i++) for (j = 0; j < M; j++) g[i, j] += z[i] * z[j]
           snps++ }
  END { for (s = 1; s <= N; s++) { line = ""
          for (t = 1; t <= N; t++) line = line (t > 1 ? " " : "") sprintf("%.12f", g[ind[s], ind[t]] / snps)
          print line } }' expected/P.geno.txt >"$WORK/grm.want"
CHECKS=$((CHECKS + 1))
paste -d' ' "$WORK/G.kinship.txt" "$WORK/grm.want" | awk '
  { h = NF / 2; if (h != 13) bad = 1
    for (i = 1; i <= h; i++) { d = $i - $(i + h); if (d > 1e-9 || d < -1e-9) bad = 1 }
    rows++ }
  END { exit (bad || rows != 13) }' || { fail "GRM values"; head -3 "$WORK/G.kinship.txt"; head -3 "$WORK/grm.want"; }
CHECKS=$((CHECKS + 1))
awk '{ for (i = 1; i <= NF; i++) k[NR, i] = $i; n = NR }
     END { for (i = 1; i <= n; i++) for (j = 1; j <= n; j++) if (k[i, j] != k[j, i]) exit 1 }' \
  "$WORK/G.kinship.txt" || fail "GRM not exactly symmetric"

# CorvaneMM on the prepared files.
if [ -x "$CORVANE" ]; then
  cd "$WORK" || exit 1
  run_mm() {  # NAME ARGS...
    local name=$1
    shift
    "$CORVANE" --expr P.expr.txt --geno P.geno.txt --matrix P.kinship.txt --cov P.cov.txt --output "$name" \
      --corvane_bin_path /opt/x "$@" >"$name.mm.stdout" 2>"$name.mm.stderr" </dev/null
  }
  CHECKS=$((CHECKS + 1))
  run_mm OUT --tbtonly || { fail "CorvaneMM --tbtonly exit $?"; tail -5 OUT.mm.stderr; }
  check "tbt result non-empty" test -s OUT.SNP.0.tbt.ps.txt.gz
  check "4 SNPs x 4 genes" test "$(gzip -dc OUT.SNP.0.tbt.ps.txt.gz | wc -l)" -eq 16
  # The shared chromosome coding lets --cisonly pair SNPs with nearby genes only.
  CHECKS=$((CHECKS + 1))
  run_mm CIS --tbtonly --cisonly 1000 || fail "CorvaneMM --cisonly exit $?"
  same_file "cis pairs" <(gzip -dc CIS.SNP.0.tbt.ps.txt.gz | cut -d' ' -f1) \
    <(printf '%s\n' rs1:G1 rs1:G2 1:1500:C:T:G1 1:1500:C:T:G2 rs10:G3 rs6:G4)
  CHECKS=$((CHECKS + 1))
  run_mm MM || fail "CorvaneMM mixed model exit $?"
  check "mixed-model result non-empty" test -s MM.SNP.0.mm.beta.std.txt.gz
else
  echo "SKIP: CorvaneMM binary $CORVANE not built; prepared files not run through it"
fi

finish
