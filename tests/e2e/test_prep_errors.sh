# corvane-prep refuses inconsistent input: each case must exit 1 with a message that
# names the problem, and leave no output file (complete or partial) behind.
#   bash test_prep_errors.sh <CorvaneMM binary> <source dir> <build dir>
source "$(dirname "$0")/lib.sh"
FIX=$SRC/tests/prep
PREP=$BUILD/corvane-prep
[ -x "$PREP" ] || { echo "FAIL: $PREP not built"; exit 1; }

# Broken variants of the fixture, made here so that the committed fixture stays valid.
vcf_body() { grep -v '^#' "$FIX/geno.vcf"; }
vcf_head() { grep '^#' "$FIX/geno.vcf"; }
pick() { vcf_body | awk -v order="$1" 'BEGIN { n = split(order, o, " ") } { l[NR] = $0 } END { for (i = 1; i <= n; i++) print l[o[i]] }'; }
{ vcf_head; pick "2 1"; } >unsorted.vcf
{ vcf_head; pick "1 5 2"; } >contig_again.vcf
{ vcf_head; vcf_body | head -1; printf '1\t1700\tbad\tA\tC\t.\tPASS\t.\tGT:DS\t0/1:1\t0/0:0\n'; } >short_record.vcf
{ vcf_head; vcf_body | head -1 | sed 's#0/1:1#0/1/1:1#'; } >triploid.vcf
{ vcf_head | grep -v 'ID=DS'; vcf_body | sed 's/GT:DS/GT/; s/:[^\t]*//g'; } >no_ds.vcf
{ grep '^##' "$FIX/geno.vcf"; grep '^#CHROM' "$FIX/geno.vcf" | sed 's/IND7/IND1/'; vcf_body; } >dup_individual.vcf
cp "$FIX/geno.vcf.gz" unindexed.vcf.gz
sed '1s/IND3/IND2/' "$FIX/t1.bed" >dup_sample.bed
sed '3s/\t2.5$//' "$FIX/t1.bed" >ragged.bed
sed '2s/^chr1\t899/chr1\t898/' "$FIX/t1.bed" >moved_gene.bed
sed '2s/1\.3/1.3x/' "$FIX/t1.bed" >non_numeric.bed
{ cat "$FIX/t1.bed"; sed -n '2p' "$FIX/t1.bed"; } >dup_gene.bed
sed '1d' "$FIX/t1.bed" >no_header.bed
sed '2s/^chr1\t899\t900/chr1\t900\t899/' "$FIX/t1.bed" >bad_interval.bed
sed '1s/IND[0-9]/OTHER&/g' "$FIX/t1.bed" >nobody.bed
sed 's/^\(chr[^\t]*\)\t/\1_alt\t/' "$FIX/t1.bed" >no_common_gene.bed
head -c 150 "$FIX/t2.bed.gz" >truncated.bed.gz
{ cat "$FIX/t3.samples.txt"; echo "S_z IND2"; } >unknown_sample.map
sed 's/^S_b IND6/S_b IND5/' "$FIX/t3.samples.txt" >two_of_one.map
printf 'S_a IND5 extra\n' >three_columns.map
awk '{ NF = NF - 2; print }' "$FIX/cov1.txt" >cov_lacks_sample.txt
sed '2s/ 42 / NA /' "$FIX/cov1.txt" >cov_na.txt
printf 'IND1 IND4 IND6 IND2\npc1 1 2 3 4\npc2 4 3 2 1\n' >cov2_two.txt

T3=(--bed "$FIX/t3.bed")
ALL=(--bed "$FIX/t1.bed" --bed "$FIX/t2.bed.gz" --bed "$FIX/t3.bed" --samples - --samples - --samples "$FIX/t3.samples.txt")
COV=(--cov "$FIX/cov1.txt" --cov "$FIX/cov2.txt" --cov "$FIX/cov3.txt.gz")
V=(--vcf "$FIX/geno.vcf.gz")

# expect_fail LABEL MESSAGE_PART ARGS...
expect_fail() {
  local label=$1 want=$2
  shift 2
  CHECKS=$((CHECKS + 1))
  rm -rf out && mkdir out
  "$PREP" "$@" >stdout.txt 2>stderr.txt </dev/null
  local rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$label: exit status $rc, wanted 1"
  elif ! grep -qF -- "$want" stderr.txt; then
    fail "$label: message lacks '$want'"
    cat stderr.txt
  elif [ -n "$(ls out)" ]; then
    fail "$label: left files behind: $(ls out)"
  fi
}

expect_fail "no arguments" "--vcf FILE or --bfile PREFIX is required"
expect_fail "unknown option" "unknown option --frobnicate" "${V[@]}" "${ALL[@]}" --out out/P --frobnicate
expect_fail "VCF missing" "cannot open VCF" --vcf missing.vcf.gz "${ALL[@]}" --out out/P
expect_fail "BED missing" "cannot open missing.bed" "${V[@]}" --bed missing.bed --out out/P
expect_fail "covariates missing" "cannot open missing.cov" "${V[@]}" --bed "$FIX/t1.bed" --cov missing.cov --out out/P
expect_fail "sample map missing" "cannot open missing.map" "${V[@]}" "${T3[@]}" --samples missing.map --out out/P
expect_fail "not a VCF" "is not a VCF or BCF file" --vcf "$FIX/t1.bed" "${ALL[@]}" --out out/P
expect_fail "output directory missing" "cannot write" "${V[@]}" "${ALL[@]}" --out out/no/such/dir/P

expect_fail "unsorted positions" "is not sorted: 1:1000 comes after 1:1500" --vcf unsorted.vcf "${ALL[@]}" --out out/P
expect_fail "contig in two blocks" "is not sorted: contig 1 appears again after 2" \
  --vcf contig_again.vcf "${ALL[@]}" --out out/P
expect_fail "record with too few samples" "cannot read short_record.vcf near 1:1700" \
  --vcf short_record.vcf "${ALL[@]}" --out out/P
expect_fail "ploidy 3" "has ploidy 3" --vcf triploid.vcf "${ALL[@]}" --out out/P
expect_fail "dosage without DS" "declares no FORMAT/DS field" --vcf no_ds.vcf --dosage "${ALL[@]}" --out out/P
expect_fail "duplicate individual" "cannot read the header of dup_individual.vcf" \
  --vcf dup_individual.vcf "${ALL[@]}" --out out/P
expect_fail "region of a plain VCF" "is not bgzip-compressed" --vcf "$FIX/geno.vcf" --region 1:1-2000 \
  "${ALL[@]}" --out out/P
expect_fail "region without index" "--region needs an index" --vcf unindexed.vcf.gz --region 1:1-2000 \
  "${ALL[@]}" --out out/P
expect_fail "region on unknown contig" "contig 7 is not in the header" "${V[@]}" --region 7:1-2000 \
  "${ALL[@]}" --out out/P
expect_fail "malformed region" "expected chr, chr:from or chr:from-to" "${V[@]}" --region 1:2000-1000 \
  "${ALL[@]}" --out out/P
expect_fail "region without SNPs" "no SNP passed the filters" "${V[@]}" --region 1:1001-1499 \
  "${ALL[@]}" --out out/P

expect_fail "duplicate BED sample" "sample IND2 appears twice in the header" "${V[@]}" --bed dup_sample.bed --out out/P
expect_fail "ragged BED row" "ragged.bed line 3: 10 columns, the header has 11" "${V[@]}" --bed ragged.bed --out out/P
expect_fail "BED without header" "the first line must be the header" "${V[@]}" --bed no_header.bed --out out/P
expect_fail "truncated gzip BED" "error reading truncated.bed.gz" "${V[@]}" --bed truncated.bed.gz --out out/P
expect_fail "non-numeric expression" "expression value '1.3x' of sample IND3 is not a number" \
  "${V[@]}" --bed non_numeric.bed --out out/P
expect_fail "duplicate gene" "gene G1 appears twice" "${V[@]}" --bed dup_gene.bed --out out/P
expect_fail "bad interval" "0 <= start < end" "${V[@]}" --bed bad_interval.bed --out out/P
expect_fail "gene moved between tissues" "gene G1 lies at chr1:898-900 in tissue 1 but at chr1:899-900 in tissue 2" \
  "${V[@]}" --bed moved_gene.bed --bed "$FIX/t1.bed" --out out/P
expect_fail "no gene in common" "no gene is on a usable chromosome" "${V[@]}" --bed no_common_gene.bed --out out/P
expect_fail "tissue without VCF individuals" "has no sample whose individual is in the VCF" \
  "${V[@]}" --bed "$FIX/t1.bed" --bed nobody.bed --out out/P

expect_fail "map names unknown sample" "names sample S_z, which is not in the BED header" \
  "${V[@]}" "${T3[@]}" --samples unknown_sample.map --out out/P
expect_fail "two samples of one individual" "samples S_a and S_b are both of individual IND5" \
  "${V[@]}" "${T3[@]}" --samples two_of_one.map --out out/P
expect_fail "map with three columns" "expected 2 columns" "${V[@]}" "${T3[@]}" --samples three_columns.map --out out/P
expect_fail "fewer maps than BEDs" "give one --samples per --bed" "${V[@]}" --bed "$FIX/t1.bed" "${T3[@]}" \
  --samples "$FIX/t3.samples.txt" --out out/P

expect_fail "covariate counts differ" "tissues have different numbers of covariates" \
  "${V[@]}" "${ALL[@]}" "${COV[@]}" --out out/P
expect_fail "cap above a tissue's count" "has only 1 covariates" "${V[@]}" "${ALL[@]}" "${COV[@]}" \
  --max-covariates 2 --out out/P
expect_fail "covariate lacks a sample" "no column for sample IND5" "${V[@]}" --bed "$FIX/t1.bed" \
  --cov cov_lacks_sample.txt --out out/P
expect_fail "covariate NA" "covariate age has value 'NA' for sample IND2" "${V[@]}" --bed "$FIX/t1.bed" \
  --cov cov_na.txt --out out/P
expect_fail "too few samples for the covariates" "has 4 samples; with 2 covariates it needs more than 4" \
  "${V[@]}" --bed "$FIX/t2.bed.gz" --cov cov2_two.txt --out out/P

# PLINK filesets: each case copies the committed fileset (7 samples, so 2 bytes per
# variant; 10 variants, so 23 bytes) to NAME.bed/.bim/.fam and breaks one file.
bfile_copy() { for e in bed bim fam; do cp "$FIX/plink/geno.$e" "$1.$e"; done; }
poke() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }  # FILE OFFSET BYTES
# FILE LINE PATTERN: the first match of the pattern on that line becomes one NUL byte.
nul_at() { perl -pi -e "s/$3/\\0/ if \$. == $2" "$1"; }
while IFS='|' read -r label name edit want; do
  bfile_copy "$name"
  eval "$edit"
  expect_fail "$label" "$want" --bfile "$name" "${ALL[@]}" --out out/P
done <<'CASES'
truncated .bed|trunc|truncate -s -1 trunc.bed|trunc.bed has 22 bytes, but 10 variants (trunc.bim) of 7 samples (trunc.fam) need 3 + 10 x 2 = 23 bytes (truncated
.bed too long|long|printf '\0' >>long.bed|long.bed has 24 bytes, but 10 variants (long.bim) of 7 samples (long.fam) need 3 + 10 x 2 = 23 bytes (too long
.bim one line short|bim9|sed -i '$d' bim9.bim|bim9.bed has 23 bytes, but 9 variants (bim9.bim) of 7 samples (bim9.fam) need 3 + 9 x 2 = 21 bytes
.fam three lines short|fam4|sed -i '5,$d' fam4.fam|fam4.bed has 23 bytes, but 10 variants (fam4.bim) of 4 samples (fam4.fam) need 3 + 10 x 1 = 13 bytes
bad magic number|magic|poke magic.bed 1 '\x1c'|magic.bed is not a PLINK 1 .bed file (its first bytes are not 0x6c 0x1b)
individual-major .bed|imaj|poke imaj.bed 2 '\x00'|imaj.bed is not in SNP-major mode (third byte 0, not 1)
empty .bed|empty|: >empty.bed|empty.bed is not a PLINK 1 .bed file
.bim line of 5 fields|bim5|sed -i '3s/\t0\t/\t/' bim5.bim|bim5.bim line 3: 5 fields, a .bim line has 6 (chromosome, ID, cM, position, A1, A2)
.fam line of 7 fields|fam7|sed -i '2s/$/ 1/' fam7.fam|fam7.fam line 2: 7 fields, a .fam line has 6 (FID, IID, father, mother, sex, phenotype)
IID twice, FIDs differ|dupiid|sed -i '4s/^IND5 IND5/F2 IND1/' dupiid.fam|dupiid.fam line 4: IID IND1 is also on line 2
position not a number|pos|sed -i '2s/\t1500\t/\t15e2\t/' pos.bim|pos.bim line 2: position '15e2' is not a whole number
negative position|neg|sed -i '2s/\t1500\t/\t-1500\t/' neg.bim|neg.bim line 2: negative position -1500
.fam missing|nofam|rm nofam.fam|cannot open nofam.fam
.bed missing|nobed|rm nobed.bed|cannot open nobed.bed
NUL starting a .fam line|nulfam|nul_at nulfam.fam 2 '^I'|cannot read nulfam.fam: line 2 contains a NUL byte, which is not text
NUL in a .bim line|nulbim|nul_at nulbim.bim 3 '\t0\t'|cannot read nulbim.bim: line 3 contains a NUL byte, which is not text
position above the int range|bigpos|sed -i '2s/\t1500\t/\t2147483648\t/' bigpos.bim|bigpos.bim line 2: position 2147483648 is above 2147483647, the largest that CorvaneMM reads
CASES

# A NUL byte in any text input, or a position CorvaneMM cannot read, ends the run naming
# the file and line. (A NUL made the old line reader drop or merge lines, and htslib cut a
# VCF call short at it: both shifted genotypes with status 0.)
nul_copy() {  # SOURCE NAME LINE PATTERN
  if [ "${1%.gz}" != "$1" ]; then gzip -dc "$1" >"$2.plain"; else cp "$1" "$2.plain"; fi
  nul_at "$2.plain" "$3" "$4"
  check "$2 holds a NUL" test "$(tr -d '\0' <"$2.plain" | wc -c)" -lt "$(wc -c <"$2.plain")"
  if [ "${2%.gz}" != "$2" ]; then gzip -c "$2.plain" >"$2"; else mv "$2.plain" "$2"; fi
}
nul_copy "$FIX/t1.bed" nul.bed 3 '\t2\.2'
nul_copy "$FIX/t2.bed.gz" nul2.bed.gz 2 '\t'
nul_copy "$FIX/cov1.txt" nulcov.txt 2 ' 42'
nul_copy "$FIX/t3.samples.txt" nulmap.txt 3 ' '
nul_copy "$FIX/geno.vcf" nulrec.vcf 10 '0\/1'
nul_copy "$FIX/geno.vcf" nulhead.vcf 8 'IND2'
sed '17s/\t1000\t/\t3000000000\t/' "$FIX/geno.vcf" >bigpos.vcf
sed '9s/\t1000\t/\t1e3\t/' "$FIX/geno.vcf" >exppos.vcf
while IFS='|' read -r label want args; do
  eval "expect_fail \"\$label\" \"\$want\" $args --out out/P"
done <<'CASES'
NUL in a BED gene line|cannot read nul.bed: line 3 contains a NUL byte, which is not text|"${V[@]}" --bed nul.bed
NUL in a gzip BED|cannot read nul2.bed.gz: line 2 contains a NUL byte, which is not text|"${V[@]}" --bed nul2.bed.gz
NUL in a covariate table|cannot read nulcov.txt: line 2 contains a NUL byte, which is not text|"${V[@]}" --bed "$FIX/t1.bed" --cov nulcov.txt
NUL in a sample map|cannot read nulmap.txt: line 3 contains a NUL byte, which is not text|"${V[@]}" "${T3[@]}" --samples nulmap.txt
NUL in a VCF call|cannot read nulrec.vcf: line 10 contains a NUL byte, which is not text|--vcf nulrec.vcf "${ALL[@]}"
NUL in the VCF's sample line|cannot read nulhead.vcf: line 8 contains a NUL byte, which is not text|--vcf nulhead.vcf "${ALL[@]}"
VCF position above the int range|bigpos.vcf near 2:3000000000 (line 17): position 3000000000 is above 2147483647, the largest that CorvaneMM reads|--vcf bigpos.vcf "${ALL[@]}"
VCF position with an exponent|cannot read exppos.vcf (line 9): position '1e3' is not a whole number|--vcf exppos.vcf "${ALL[@]}"
CASES
# The same VCF faults read through a region query, where htslib gives no line number.
if command -v bgzip >/dev/null && command -v tabix >/dev/null; then
  for v in nulrec exppos; do bgzip -c $v.vcf >$v.vcf.gz && tabix -p vcf $v.vcf.gz; done
  expect_fail "NUL in a VCF call, region" "cannot read nulrec.vcf.gz near 1:1500: the record contains a NUL byte, which is not text" \
    --vcf nulrec.vcf.gz --region 1 "${ALL[@]}" --out out/P
  expect_fail "VCF position with an exponent, region" "cannot read exppos.vcf.gz near 1: position '1e3' is not a whole number" \
    --vcf exppos.vcf.gz --region 1 "${ALL[@]}" --out out/P
else
  echo "SKIP: bgzip or tabix not installed; region reads of bad records not tested"
fi

bfile_copy g
expect_fail "region on a contig not in the .bim" "--region 7:1-100: contig 7 is not in g.bim" --bfile g --region 7:1-100 \
  "${ALL[@]}" --out out/P
expect_fail "--bfile with the .bed's name" "geno.bed.fam: No such file or directory (--bfile takes the prefix, without .bed)" \
  --bfile "$FIX/plink/geno.bed" "${ALL[@]}" --out out/P
expect_fail "--dosage with --bfile" "cannot go with --bfile" --bfile "$FIX/plink/geno" --dosage "${ALL[@]}" --out out/P
expect_fail "--vcf and --bfile" "give either --vcf or --bfile, not both" "${V[@]}" --bfile "$FIX/plink/geno" \
  "${ALL[@]}" --out out/P

finish
