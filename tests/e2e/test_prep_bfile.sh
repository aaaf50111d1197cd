# corvane-prep --bfile: the committed PLINK 1 fileset tests/prep/plink/geno.* against the
# VCF route's expected files, --region on a .bim, and, when plink1.9 is installed, filesets
# converted here from VCFs giving files identical (cmp) to those of the VCF route.
#   bash test_prep_bfile.sh <CorvaneMM binary> <source dir> <build dir>
#
# tests/prep/plink/geno.* was written by plink1.9 1.90b6.26 (Debian 12) with the command
# that docs/corvane-prep.md gives, run in tests/prep/plink:
#   plink1.9 --vcf ../geno.vcf --keep-allele-order --double-id --allow-extra-chr \
#     --biallelic-only strict --vcf-half-call missing --output-chr MT --make-bed --out geno
source "$(dirname "$0")/lib.sh"
FIX=$SRC/tests/prep
PREP=$BUILD/corvane-prep
[ -x "$PREP" ] || { echo "FAIL: $PREP not built"; exit 1; }
cd "$FIX" || exit 1

TISSUES=(--bed t1.bed --bed t2.bed.gz --bed t3.bed --samples - --samples - --samples t3.samples.txt)
COVS=(--cov cov1.txt --cov cov2.txt --cov cov3.txt.gz --max-covariates 1)
BF=(--bfile plink/geno)

# The VCF route's files, but for one value: IND4's haploid call 1 at rs6 (X), which a
# .bed can only hold as homozygous A1, is 2 (IND4 is sample 5 of tissue 1 and 2 of tissue 2).
sed '/^rs6 /s/.*/rs6 23 100 1 0 2 0 2 0 2 1 1 2 0 0 1/' expected/P.geno.txt >"$WORK/bfile.geno.want"
prep P "${BF[@]}" "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2
status_is P 0
same_file "P.geno.txt" "$WORK/P.geno.txt" "$WORK/bfile.geno.want"
for f in expr cov kinship; do same_file "P.$f.txt" "$WORK/P.$f.txt" expected/P.$f.txt; done
# The multi-allelic rs3 was left out by the conversion, so one variant fewer is read, and
# a .bed has no variant without a call field.
contains "individuals from the .fam" "$WORK/P.stdout" "individuals: 6 (of 7 in plink/geno.fam)"
contains "individual not in the .fam" "$WORK/P.stdout" "dropped 1 whose individual is not in plink/geno.fam: IND9"
contains "SNP counts" "$WORK/P.stdout" "SNPs: 10 read, 4 kept, 6 dropped"
contains "reasons" "$WORK/P.stdout" "dropped: other contig 1, not biallelic 0, not a SNV 1, duplicate site 1, no observed call 1, MAF below 0.2 in a tissue 2"
check "no temporary file left" test -z "$(ls "$WORK" | grep partial)"
# The allele file: ref = A2, alt = A1, and A1 counted; this fileset has A1 = the VCF's ALT,
# so the file is the VCF route's.
SNPS=$'snp\tchr\tpos\tref\talt\tcounted_allele
rs1\t1\t1000\tA\tG\tG
1:1500:C:T\t1\t1500\tC\tT\tT
rs10\t2\t1000\tC\tG\tG
rs6\t23\t100\tG\tC\tC\n'
same "P.snps.txt" "$WORK/P.snps.txt" "$SNPS"

# Edges of the .bim: equal alleles (G g) are dropped as not biallelic; the largest position
# CorvaneMM reads is written as it is; with A1 and A2 swapped, the .bed's codes keep their
# counts, now of the other allele, which the allele file names.
for e in bed bim fam; do cp "plink/geno.$e" "$WORK/edge.$e"; done
sed -i -e '1s/\tG\tA$/\tG\tg/' -e '/\trs6\t/s/\t100\t/\t2147483647\t/' \
  -e '/\trs10\t/s/\tG\tC$/\tC\tG/' "$WORK/edge.bim"
prep EDGE --bfile "$WORK/edge" "${TISSUES[@]}" "${COVS[@]}" --min-maf 0.2
status_is EDGE 0
same_file "edge genotypes" "$WORK/EDGE.geno.txt" <(awk '
  $1 == "rs1" { next }
  $1 == "rs6" { $3 = 2147483647 }
  { print }' "$WORK/bfile.geno.want")
same "edge snps.txt" "$WORK/EDGE.snps.txt" $'snp\tchr\tpos\tref\talt\tcounted_allele
1:1500:C:T\t1\t1500\tC\tT\tT
rs10\t2\t1000\tG\tC\tC
rs6\t23\t2147483647\tG\tC\tC\n'
contains "edge reasons" "$WORK/EDGE.stdout" "dropped: other contig 1, not biallelic 1, not a SNV 1,"

# --region on a .bim needs no index; its contig is matched by chromosome code, so X, chrX
# and 23 all name the .bim's X.
while read -r region lines summary; do
  name=R$((CHECKS))
  prep "$name" "${BF[@]}" --region "$region" "${TISSUES[@]}" --min-maf 0.2
  status_is "$name" 0
  same_file "region $region" "$WORK/$name.geno.txt" <(sed -n "$lines" "$WORK/bfile.geno.want")
  contains "region $region summary" "$WORK/$name.stdout" "SNPs: $summary"
done <<'REGIONS'
1:1,000-1500 1,3p   2 read in 1:1,000-1500, 2 kept, 0 dropped
2            1p;4p  5 read in 2, 1 kept, 4 dropped
chrX         1p;5p  1 read in chrX, 1 kept, 0 dropped
23:1-100     1p;5p  1 read in 23:1-100, 1 kept, 0 dropped
REGIONS

# Filesets converted from a VCF give the VCF route's files byte for byte. The VCF is the
# fixture with its haploid call made diploid and a record added on X with no ID and a
# half call (./1, which the conversion makes missing, as the VCF route does); once with
# the contig names 1, 2, X (converted with --output-chr MT) and once chr1, chr2, chrX
# (--output-chr chrM), so that an ID made from CHR:POS:REF:ALT is the same on both routes.
if command -v plink1.9 >/dev/null; then
  awk 'BEGIN { FS = OFS = "\t" }
       $1 == "X" && $2 == 100 { sub(/^1:1$/, "1/1:2", $14); print
         print "X", 200, ".", "A", "G", ".", "PASS", ".", "GT:DS", "0/1:1", "./1:.", "1/1:2", "0/0:0", "0/1:1", "0/0:0", "0/1:1"
         next }
       { print }' geno.vcf >"$WORK/b37.vcf"
  sed -e 's/^##contig=<ID=\([12X]\),/##contig=<ID=chr\1,/' -e 's/^\([12X]\)\t/chr\1\t/' "$WORK/b37.vcf" >"$WORK/hg38.vcf"
  check "the added record is there" grep -q $'^chrX\t200\t' "$WORK/hg38.vcf"
  for naming in b37:MT hg38:chrM; do
    vcf=${naming%%:*}
    CHECKS=$((CHECKS + 1))
    if ! plink1.9 --vcf "$WORK/$vcf.vcf" --keep-allele-order --double-id --allow-extra-chr --biallelic-only strict \
      --vcf-half-call missing --output-chr "${naming#*:}" --make-bed --out "$WORK/$vcf" >"$WORK/$vcf.plink" 2>&1; then
      fail "plink1.9 on $vcf.vcf"
      tail -5 "$WORK/$vcf.plink"
      continue
    fi
    for row in maf grm gzip; do
      case $row in
        maf) opts=("${COVS[@]}" --min-maf 0.2) ;;
        grm) opts=(--sharing grm) ;;
        gzip) opts=("${COVS[@]}" --gzip) ;;
      esac
      prep "V$vcf$row" --vcf "$WORK/$vcf.vcf" "${TISSUES[@]}" "${opts[@]}"
      prep "B$vcf$row" --bfile "$WORK/$vcf" "${TISSUES[@]}" "${opts[@]}"
      status_is "V$vcf$row" 0
      status_is "B$vcf$row" 0
      outputs=$(cd "$WORK" && ls "V$vcf$row".*.txt*)
      same "$vcf $row: the same files" <(cd "$WORK" && ls "B$vcf$row".*.txt* | sed 's/^B/V/') "$outputs"$'\n'
      for f in $outputs; do
        check "$vcf $row: ${f#V$vcf$row.} identical" cmp "$WORK/$f" "$WORK/B${f#V}"
      done
    done
  done
  check "the record without ID kept" grep -q '^chrX:200:A:G 23 200 ' "$WORK/Bhg38grm.geno.txt"
else
  echo "SKIP: plink1.9 not installed; filesets converted from VCFs not compared"
fi

finish
