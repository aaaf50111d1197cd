# corvane-report on bad, cut-short or mismatched result files: one case a row. Each ends
# with status 1 and a message naming the file (and line), and leaves no table and no
# temporary names behind; an earlier report in DIR (one the report wrote, so a successful
# run would replace it) stays as it was. Labels that are not snp:gene fail in every mode.
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
EX="$SRC/examples"

run ex --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
  --cov "$EX/example.cov.txt" --output good --corvane_bin_path /opt/none --heuristic
status "example run" ex 0
# The earlier report each case's folder starts with.
"$REPORT" good.SNP.0 --out rgood >/dev/null 2>rgood.err || { cat rgood.err; fail "good report"; }
FILES="tbt.ps.txt.gz mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz"

# edit FILE SED: the good run's FILE with a sed script applied, in the case's prefix.
edit() { zcat "good.SNP.0.$1" | sed "$2" | gzip >"$case.SNP.0.$1"; }

# name | how the case's files differ from the good run | expected message
cases=$(cat <<'EOF'
truncated|head -c 9000 good.SNP.0.tbt.ps.txt.gz >$case.SNP.0.tbt.ps.txt.gz|$case.SNP.0.tbt.ps.txt.gz: the gzip stream is cut short (truncated file)
corrupt|{ head -c 5000 good.SNP.0.mm.beta.std.txt.gz; printf 'xxxxxxxxxxxxxxxxxxxxxxxx'; tail -c +5025 good.SNP.0.mm.beta.std.txt.gz; } >$case.SNP.0.mm.beta.std.txt.gz|$case.SNP.0.mm.beta.std.txt.gz: corrupt gzip data
not_gzip|zcat good.SNP.0.mm.sigmag.txt.gz >$case.SNP.0.mm.sigmag.txt.gz|$case.SNP.0.mm.sigmag.txt.gz: not a valid gzip file
corr_short|edit mm.corr.txt.gz '$d'|$case.SNP.0.mm.corr.txt.gz: 999 lines, but the effect file $case.SNP.0.mm.beta.std.txt.gz has more; the correlation file does not match it
corr_long|edit mm.corr.txt.gz '$p'|$case.SNP.0.mm.corr.txt.gz: more lines than the 1000 of $case.SNP.0.tbt.ps.txt.gz; the files do not belong together
corr_fields|edit mm.corr.txt.gz '500s/ [^ ]*$//'|$case.SNP.0.mm.corr.txt.gz: line 500: 8 space-separated fields, expected 9 (the 3 x 3 correlation matrix)
tbt_fields|edit tbt.ps.txt.gz '7s/ [^ ]*$//'|$case.SNP.0.tbt.ps.txt.gz: line 7: 3 space-separated fields, expected 4 (label and T p-values)
beta_fields|edit mm.beta.std.txt.gz '1s/$/ 0.5/'|$case.SNP.0.mm.beta.std.txt.gz: line 1: 8 space-separated fields, expected 7 (label and T effect, standard error pairs)
not_number|edit mm.beta.std.txt.gz '5s/ [^ ]*/ 0.3x/2'|$case.SNP.0.mm.beta.std.txt.gz: line 5: field 3 '0.3x' is not a number
p_range|edit tbt.ps.txt.gz '12s/ [^ ]*$/ 1.5/'|$case.SNP.0.tbt.ps.txt.gz: line 12: p-value 1.5 of tissue 3 is outside [0, 1]
beta_other_run|edit mm.beta.std.txt.gz '1s/^rs1:/rs2:/'|$case.SNP.0.mm.beta.std.txt.gz: line 1: label 'rs2:gene1' differs from 'rs1:gene1' on that line of $case.SNP.0.tbt.ps.txt.gz
no_gene|edit tbt.ps.txt.gz '3s/^rs1:gene3/rs1gene3/;3s/ [^ ]*$/ 1e-9/'; edit mm.beta.std.txt.gz '3s/^rs1:gene3/rs1gene3/'|$case.SNP.0.tbt.ps.txt.gz: line 3: the label 'rs1gene3' is not snp:gene
no_effects|rm $case.SNP.0.mm.beta.std.txt.gz|$case.SNP.0.mm.corr.txt.gz: has lines, but the effect file $case.SNP.0.mm.beta.std.txt.gz does not exist
empty_tbt|: >$case.SNP.0.tbt.ps.txt.gz|$case.SNP.0.tbt.ps.txt.gz: the file is empty (0 bytes); a result file is a gzip stream, also when it has no lines
empty_beta|: >$case.SNP.0.mm.beta.std.txt.gz|$case.SNP.0.mm.beta.std.txt.gz: the file is empty (0 bytes); a result file is a gzip stream, also when it has no lines
missing|rm $case.SNP.0.tbt.ps.txt.gz|$case.SNP.0.tbt.ps.txt.gz: no such file; PREFIX is <output>.SNP.<start index>
EOF
)

while IFS='|' read -r case make message; do
  for f in $FILES; do cp "good.SNP.0.$f" "$case.SNP.0.$f"; done
  eval "$make"
  message=${message//\$case/$case}
  # An earlier report in the directory must survive the failed run.
  cp -r rgood "r$case"
  "$REPORT" "$case.SNP.0" --out "r$case" --table "$case.tsv.gz" >"$case.out" 2>"$case.err"
  echo $? >"$case.status"
  status "$case: status" "$case" 1
  contains "$case: message" "$case.err" "corvane-report: error: $message"
  same "$case: nothing on standard output" "$case.out" ""
  check "$case: earlier report untouched" diff -r rgood "r$case"
  absent "$case: no table" "$case.tsv.gz"
  same "$case: no temporary names" <(ls -d ./*partial* ./*.old-* 2>/dev/null) ""
done <<<"$cases"

# A label that is not snp:gene, on a line whose p-values are no hit (so that only reading
# every label finds it), in each mode: the default, --top-pairs, and with the tidy table.
for label in rs7gene9 :gene9 rs7:; do
  for mode in default --top-pairs --table; do
    args=()
    case $mode in
      --top-pairs) args=(--top-pairs) ;;
      --table) args=(--table lab.tsv) ;;
    esac
    rm -rf rlab lab.tsv
    for f in $FILES; do cp "good.SNP.0.$f" "lab.SNP.0.$f"; done
    zcat good.SNP.0.tbt.ps.txt.gz | sed "700s/^rs[0-9]*:gene[0-9]*/$label/" | gzip >lab.SNP.0.tbt.ps.txt.gz
    "$REPORT" lab.SNP.0 --out rlab "${args[@]}" >lab.out 2>lab.err
    echo $? >lab.status
    status "label $label, $mode: status" lab 1
    contains "label $label, $mode: message" lab.err \
      "corvane-report: error: lab.SNP.0.tbt.ps.txt.gz: line 700: the label '$label' is not snp:gene"
    absent "label $label, $mode: no report" rlab
    absent "label $label, $mode: no table" lab.tsv
  done
done

# A directory that is not a report is never replaced.
mkdir mine && echo keep >mine/data.txt
"$REPORT" good.SNP.0 --out mine >mine.out 2>mine.err
echo $? >mine.status
status "foreign directory: status" mine 1
contains "foreign directory: message" mine.err \
  "corvane-report: error: mine: exists and is neither empty nor an earlier report; not replacing it"
same "foreign directory: untouched" <(ls mine) $'data.txt\n'

finish
