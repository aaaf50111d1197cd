# The run driver through the binary: tissue line, loading checks, SNP range, cis window,
# progress and timing lines, the skip of a SNP without calls, result files per mode.
source "$(dirname "$0")/lib.sh"

identity() {  # identity N: an N x N identity sharing matrix
  local n=$1 i j
  for ((i = 0; i < n; i++)); do
    for ((j = 0; j < n; j++)); do printf '%s' "$([ $i = $j ] && echo 1 || echo 0)"; [ $j -lt $((n - 1)) ] && printf ' '; done
    printf '\n'
  done
}
cpu() { sed -E 's/is  [0-9]+\.[0-9]{6}$/is  CPU/' "$1"; }
COMMON=(--corvane_bin_path /opt/m)

# One tissue, the worked least-squares example: expression 1 2 4 on SNP 0 1 2.
printf '1 3\nrs1 1 100 0 1 2\nrs2 1 200 0 9 2\n' >one.geno
printf 'g1 1 150 1 2 4\n' >one.expr
identity 3 >one.K
run one --tbtonly --expr one.expr --geno one.geno --matrix one.K --output one "${COMMON[@]}"
status "worked example" one 0
same "worked example: stdout" <(cpu one.out) "The number of tissues = 1
The number of samples in tissue 1 = 3
The total number of samples in all tissues = 3
WARNING : One of tissues have < 20 samples. This is too few samples and may cause false positives in results.
Consider to remove this tissue or proceed with caution
# of genes = 1
gene 0 done
Finished 0 SNP: elapsed CPU time is  CPU
gene 0 done
"
# rs2's missing call is filled with the mean of 0 and 2: the same SNP values as rs1.
same "worked example: p-values" <(gz one.SNP.0.tbt.ps.txt.gz) "rs1:g1 0.1210377
rs2:g1 0.1210377
"
same "worked example: stderr" one.err "nmiss = 0 , mphenoflag = 0
Processing SNP = rs1, chr = 1, pos = 100
Processing SNP = rs2, chr = 1, pos = 200
"
same "worked example: log" one.SNP.0.mm.log "Processing SNP = rs1, chr = 1, pos = 100
Processing SNP = rs2, chr = 1, pos = 200
"
present "--tbtonly: correlation file exists" one.SNP.0.mm.corr.txt.gz
same "--tbtonly: correlation file is empty" <(gz one.SNP.0.mm.corr.txt.gz) ""
absent "--tbtonly: no effect file" one.SNP.0.mm.beta.std.txt.gz
absent "--tbtonly: no variance-share file without --heuristic" one.SNP.0.mm.sigmag.txt.gz
absent "--tbtonly: no launch script" one.SNP.0.ombrant.sh

run oneh --tbtonly --heuristic --n_digits 3 --expr one.expr --geno one.geno --matrix one.K --output oneh "${COMMON[@]}"
same "--n_digits 3" <(gz oneh.SNP.0.tbt.ps.txt.gz) $'rs1:g1 0.121\nrs2:g1 0.121\n'
same "--tbtonly --heuristic: empty variance-share file" <(gz oneh.SNP.0.mm.sigmag.txt.gz) ""

# Two tissues of 21 and 19 samples: one warning; a tissue of 20 gives none.
for line in "2 21 19|1" "2 20 20|0"; do
  tl=${line%|*}
  printf '%s\n' "$tl" >w.geno
  run warn --tbtonly --expr /nonexistent --geno w.geno --matrix /nonexistent --output w "${COMMON[@]}"
  n=$(grep -c "WARNING : One of tissues have < 20 samples" warn.out)
  [ "$n" = "${line#*|}" ] || fail "tissue line $tl: $n warnings"
done

# Tissue-line errors, with their channels.
while IFS='|' read -r tl message; do
  printf '%b' "$tl" >bad.geno
  run badtl --expr e --geno bad.geno --matrix k --output bad "${COMMON[@]}"
  status "tissue line '$tl'" badtl 1
  same "tissue line '$tl': log" bad.SNP.0.mm.log "ERROR: $message"$'\n'
  contains "tissue line '$tl': stderr" badtl.err "ERROR: $message"
done <<'CASES'
|Genotype file is empty
2 3\n|The number of tissues in tissue information file is not 2
2 3 2 4\n|The number of tissues in tissue information file is greater than 2
\n|The first line of the genotype file must give the number of tissues and the number of samples in each tissue, but it is blank
0\n|The number of tissues in tissue information file must be at least 1, but is 0
-2 3 4\n|The number of tissues in tissue information file must be at least 1, but is -2
2 30 0\n|The number of samples in tissue 2 must be at least 1, but is 0
2 -4 30\n|The number of samples in tissue 1 must be at least 1, but is -4
CASES
run nogeno --expr e --geno /nonexistent/g --matrix k --output ng "${COMMON[@]}"
same "genotype file cannot be opened" ng.SNP.0.mm.log $'ERROR: Cannot open file /nonexistent/g for reading\n'

# Two tissues (4 and 3 samples), genes placed around a SNP at position 1000 of chromosome 1.
cat >two.geno <<'G'
2 4 3
rs7 1 1000 0 1 2 1 0 2 1
rs8 1 100 2 1 0 1 1 2 0
rs9 2 5000 9 9 9 9 9 9 9
rs10 1 1000 1 0 2 1 2 2 0
G
cat >two.expr <<'E'
gA 1 500 0.1 0.5 0.9 0.2 1.1 0.4 0.3
gB 1 1500 1.0 0.2 0.4 0.8 0.6 0.1 0.7
gC 1 499 0.3 0.4 0.1 0.9 0.2 0.8 0.5
gD 1 1501 0.7 0.3 0.2 0.6 0.9 0.5 0.4
gE NA 1000 0.2 0.6 0.4 0.3 0.8 0.1 0.9
gF 1 NA 0.5 0.9 0.3 0.2 0.4 0.6 0.1
gG 2 1000 0.6 0.2 0.8 0.4 0.1 0.3 0.7
E
identity 7 >two.K
run cis --tbtonly --cisonly 500 --expr two.expr --geno two.geno --matrix two.K --output cis "${COMMON[@]}"
status "cis run" cis 0
same "cis window closed at both ends; NA headers never match" <(gz cis.SNP.0.tbt.ps.txt.gz | cut -d' ' -f1) "rs7:gA
rs7:gB
rs8:gA
rs8:gC
rs10:gA
rs10:gB
"
same "cis run: a SNP without calls is logged and skipped" cis.SNP.0.mm.log "Processing SNP = rs7, chr = 1, pos = 1000
Processing SNP = rs8, chr = 1, pos = 100
Processing SNP = rs9, chr = 2, pos = 5000
No observed genotype call in SNP (rs9), skipping this SNP
Processing SNP = rs10, chr = 1, pos = 1000
"
same "cis run: gene progress for every analysed SNP, timing at index 0" <(cpu cis.out | tail -n +8) "# of genes = 7
gene 0 done
Finished 0 SNP: elapsed CPU time is  CPU
gene 0 done
gene 0 done
"
run all --tbtonly --expr two.expr --geno two.geno --matrix two.K --output all "${COMMON[@]}"
[ "$(gz all.SNP.0.tbt.ps.txt.gz | wc -l)" = 21 ] || fail "without --cisonly every gene is tested with every SNP"
same "tissue-by-tissue line has T p-values" <(gz all.SNP.0.tbt.ps.txt.gz | awk '{print NF}' | sort -u) $'3\n'

# SNP range: a start index, an end index, an empty range, a start past the end of the file.
run range --tbtonly --start_snp_index 1 --end_snp_index 2 --expr two.expr --geno two.geno --matrix two.K --output rg "${COMMON[@]}"
same "SNP range 1..2" <(gz rg.SNP.1.tbt.ps.txt.gz | cut -d' ' -f1 | sort -u) $'rs8:gA\nrs8:gB\nrs8:gC\nrs8:gD\nrs8:gE\nrs8:gF\nrs8:gG\n'
run empty --start_snp_index 3 --end_snp_index 3 --expr two.expr --geno two.geno --matrix two.K --output em "${COMMON[@]}"
status "empty SNP range" empty 0
same "empty SNP range: empty result" <(gz em.SNP.3.tbt.ps.txt.gz) ""
present "empty SNP range: the launch script is still written" em.SNP.3.ombrant.sh
run past --tbtonly --start_snp_index 9 --expr two.expr --geno two.geno --matrix two.K --output past "${COMMON[@]}"
same "start index past the end" past.SNP.9.mm.log "ERROR: The input file two.geno ended reading before 9 lines"$'\n\n'
absent "start index past the end: no result file" past.SNP.9.tbt.ps.txt.gz

# A run that tests no pair ends with status 0 (an empty chunk of a split run is
# legitimate) and a warning on stderr that names what it can see.
W="WARNING: no SNP-gene pair was tested: "
no_warning() {  # no_warning LABEL FILE
  CHECKS=$((CHECKS + 1))
  ! grep -qF "$W" "$2" || fail "$1: $(grep -F "$W" "$2")"
}
while IFS='|' read -r args warning; do
  rm -f np.SNP.*
  # shellcheck disable=SC2086
  run nopair --tbtonly $args --expr two.expr --geno two.geno --matrix two.K --output np "${COMMON[@]}"
  status "no pair ($args)" nopair 0
  same "no pair ($args): warning" <(tail -n 1 nopair.err) "$W$warning"$'\n'
  no_warning "no pair ($args): not in the log" <(cat np.SNP.*.mm.log)
done <<'CASES'
--start_snp_index 3 --end_snp_index 1|the start index 3 is at or past the end index 1
--start_snp_index 3 --end_snp_index 3|the start index 3 is at or past the end index 3
--start_snp_index 4|the genotype file has no SNP line at the start index 4 or after it
--start_snp_index 2 --end_snp_index 3|the one SNP read was skipped (see the log)
--start_snp_index 2 --cisonly 10|1 of the 2 SNPs read were skipped (see the log); no gene lies within 10 bp (--cisonly) of any SNP analysed on its chromosome
--start_snp_index 2 --end_snp_index 3 --cisonly 10|the one SNP read was skipped (see the log)
CASES
sed 's/^\(g[A-F]\) 1 /\1 3 /; s/^gG 2 /gG 4 /' two.expr >far.expr
run nochr --tbtonly --cisonly 1000000 --expr far.expr --geno two.geno --matrix two.K --output nc "${COMMON[@]}"
same "no gene on any SNP's chromosome" <(tail -n 1 nochr.err) "${W}1 of the 4 SNPs read were skipped (see the log); no gene is on the chromosome of any SNP analysed (do the genotype and expression files name chromosomes alike?)"$'\n'
no_warning "a cis run with pairs" cis.err
no_warning "a run with pairs" all.err

# With --tbtonly the timing line comes at SNP indices that are multiples of 100: from a
# start index of 50, the first one carries 100.
{ echo "2 4 3"; for i in $(seq 0 159); do echo "s$i 1 $i 0 1 2 1 0 2 1"; done; } >many.geno
run many --tbtonly --start_snp_index 50 --expr two.expr --geno many.geno --matrix two.K --output many "${COMMON[@]}"
same "timing lines from start index 50" <(grep '^Finished' many.out | cut -d: -f1) $'Finished 100 SNP\n'

# Loading checks of the sharing matrix and the expression file.
identity 6 >six.K
run kshape --tbtonly --expr two.expr --geno two.geno --matrix six.K --output ks "${COMMON[@]}"
same "sharing matrix not N x N" ks.SNP.0.mm.log "ERROR: ERROR : Number of rows 6 or columns 6 is different from 7"$'\n\n'
sed '3s/^0 /NA /' two.K >miss.K
run kmiss --tbtonly --expr two.expr --geno two.geno --matrix miss.K --output km "${COMMON[@]}"
same "sharing matrix with a missing entry" km.SNP.0.mm.log "ERROR: Missing values are not allowed in the kinship matrix, but 1 were found"$'\n'
sed '2s/0.2 /NA /' two.expr >miss.expr
run emiss --tbtonly --expr miss.expr --geno two.geno --matrix two.K --output emi "${COMMON[@]}"
same "missing expression value" emi.SNP.0.mm.log "ERROR: Missing phenotype not allowed in this version "$'\n'
absent "missing expression value: no result file" emi.SNP.0.tbt.ps.txt.gz
cut -d' ' -f1-9 two.expr >short.expr
run eshort --tbtonly --expr short.expr --geno two.geno --matrix two.K --output esh "${COMMON[@]}"
same "expression file with too few columns" esh.SNP.0.mm.log "ERROR: The number of columns in phenotype (6) does not match with n (7)"$'\n'
contains "the nmiss line comes before the column check" eshort.err "nmiss = 0 , mphenoflag = 0"

# A sharing matrix with a value that is not a finite number.
for bad in nan inf -inf; do
  sed "2s/^0 /$bad /" two.K >nf.K
  run knf --tbtonly --expr two.expr --geno two.geno --matrix nf.K --output knf "${COMMON[@]}"
  status "sharing matrix with $bad" knf 1
  contains "sharing matrix with $bad" knf.SNP.0.mm.log "ERROR: The kinship matrix must hold finite numbers, but line 2, column 1 is"
done

# Mixed model: a SNP whose design is rank-deficient (constant in tissue 1) fails its
# decomposition and is skipped: a log line, no result line, no timing line.
cat >mm.geno <<'G'
2 4 3
rs1 1 1000 0 1 2 1 0 2 1
rs2 1 1000 1 1 1 1 0 2 1
rs3 1 1000 2 1 0 1 1 0 2
G
run mm --heuristic --expr two.expr --geno mm.geno --matrix two.K --output mm "${COMMON[@]}"
status "mixed-model run with a skipped SNP" mm 0
no_warning "a mixed-model run with pairs" mm.err
same "skipped SNP: log" mm.SNP.0.mm.log "Run model: sample-sized (r = 7 groups of identical rows among N = 7 samples, more than N/2)
Processing SNP = rs1, chr = 1, pos = 1000
Processing SNP = rs2, chr = 1, pos = 1000
Error while doing eigen decomposition of SNP (rs2), skipping this SNP
Processing SNP = rs3, chr = 1, pos = 1000
"
same "skipped SNP: one timing line per analysed SNP" <(grep -c '^elapsed CPU time is  [0-9]*\.[0-9]\{6\}$' mm.out) $'2\n'
for f in tbt.ps mm.beta.std; do
  same "skipped SNP: no $f line" <(gz mm.SNP.0.$f.txt.gz | cut -d' ' -f1 | cut -d: -f1 | uniq) $'rs1\nrs3\n'
done
[ "$(gz mm.SNP.0.mm.corr.txt.gz | wc -l)" = 14 ] || fail "skipped SNP: correlation lines"
[ "$(gz mm.SNP.0.mm.sigmag.txt.gz | wc -l)" = 14 ] || fail "skipped SNP: variance-share lines"

# A sharing matrix that is not positive semi-definite: the projected matrix has an
# eigenvalue below zero, every SNP is skipped with the diagnostic on stderr.
awk '{ for (i = 1; i <= NF; i++) $i = -3 * $i; print }' two.K >neg.K
run neg --expr two.expr --geno mm.geno --matrix neg.K --output neg --end_snp_index 1 "${COMMON[@]}"
status "negative definite sharing matrix" neg 0
contains "negative definite: diagnostic" neg.err "FATAL ERROR : Eigenvalues of SKS is -2.000000"
contains "negative definite: skip logged" neg.SNP.0.mm.log "Error while doing eigen decomposition of SNP (rs1), skipping this SNP"
same "negative definite: no result line" <(gz neg.SNP.0.mm.beta.std.txt.gz) ""

# A tissue with no residual degrees of freedom is refused before any result file exists.
printf '2 4 2\nrs1 1 1 0 1 2 1 0 1\n' >dof.geno
identity 6 >dof.K
printf 'g 1 1 1 2 3 4 5 6\n' >dof.expr
run dof --tbtonly --expr dof.expr --geno dof.geno --matrix dof.K --output dof "${COMMON[@]}"
same "n_k <= P refused" dof.SNP.0.mm.log "ERROR: Tissue 2 has 2 samples, but its fit has 2 parameters (intercept, 0 covariates, SNP): every tissue needs more samples than parameters"$'\n'
absent "n_k <= P: no result file" dof.SNP.0.tbt.ps.txt.gz

finish
