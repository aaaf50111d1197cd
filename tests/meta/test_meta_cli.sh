# corvane-meta through its command line, on the files of real runs of the bundled example:
# the table's layout and options, the same bytes for any thread count, and bad inputs (one
# case a row), each ending with status 1 and a message naming the file and line, and
# leaving neither the table nor its temporary file (an earlier table stays as it was).
#   bash test_meta_cli.sh <corvane-meta> <source dir> <build dir>
source "$(dirname "$0")/../e2e/lib.sh"
META=$BIN
CORVANE=$BUILD/CorvaneMM
EX="$SRC/examples"

corvane() {  # NAME OPTIONS...: a run of the example into NAME.SNP.0.*
  local name=$1
  shift
  "$CORVANE" --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
    --cov "$EX/example.cov.txt" --output "$name" --corvane_bin_path /opt/none "$@" >"$name.log.out" 2>&1 ||
    fail "CorvaneMM run $name"
}
corvane good --heuristic
corvane old --old_random_effects
corvane tbt --tbtonly
FILES="mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz"

# ---- the table of a run --------------------------------------------------------------
run good good.SNP.0
status "good: status" good 0
same "good: summary line" good.err \
  "corvane-meta: 1000 pairs written to good.SNP.0.meta.txt.gz; 0 with a covariance matrix that is not positive definite (NA)
"
same "good: nothing on standard output" good.out ""
same "good: header" <(gz good.SNP.0.meta.txt.gz | head -1 | tr '\t' ' ') \
  "snp gene n_tissues beta_fe se_fe p_fe cochran_q p_q i2 tau2_dl beta_re se_re p_re stat_lrt tau2_ml p_lrt_asymptotic p_lrt sigmag m_1 m_2 m_3
"
same_file "good: one line per pair, in input order" \
  <(gz good.SNP.0.meta.txt.gz | tail -n +2 | cut -f1,2 | tr '\t' ':') <(gz good.SNP.0.mm.beta.std.txt.gz | cut -d' ' -f1)
same_file "good: the variance share copied" <(gz good.SNP.0.meta.txt.gz | tail -n +2 | cut -f18) \
  <(gz good.SNP.0.mm.sigmag.txt.gz)
check "good: no temporary file" test ! -e good.SNP.0.meta.txt.gz.part

# 7 digits as printf's %-.7lg: every number reprinted that way is unchanged.
check "good: numbers as %.7g" awk -F'\t' 'NR > 1 { for (i = 4; i <= NF; i++) if ($i != "NA" && sprintf("%.7g", $i) != $i) { print "field " i ": " $i; exit 1 } }' \
  <(gz good.SNP.0.meta.txt.gz)

run digits good.SNP.0 --n_digits 3 --out digits.txt --no_mvalue --tissue_names a,b,c
status "digits: status" digits 0
same "digits: plain text, no m-value columns" <(head -2 digits.txt | tr '\t' ' ') \
  "snp gene n_tissues beta_fe se_fe p_fe cochran_q p_q i2 tau2_dl beta_re se_re p_re stat_lrt tau2_ml p_lrt_asymptotic p_lrt sigmag
rs1 gene1 3 -0.167 0.161 0.299 0.485 0.785 0 0 -0.167 0.161 0.299 1.08 0 0.442 0.345 0.294
"
run names good.SNP.0 --tissue_names liver,lung,skin --mvalue_p_thres 0.01 --mvalue_prior_sigma=0.8 --out names.tsv
status "names: status" names 0
same "names: m-value columns named" <(head -1 names.tsv | cut -f19-) $'m_liver\tm_lung\tm_skin\n'
check "names: m-values only where min(p_fe, p_lrt) <= 0.01" awk -F'\t' 'NR > 1 {
    small = ($6 != "NA" && $6 <= 0.01) || ($17 != "NA" && $17 <= 0.01)
    if (small != ($19 != "NA")) { print; exit 1 } }' names.tsv
check "names: some pairs have m-values" awk -F'\t' 'NR > 1 && $19 != "NA" { n++ } END { exit n > 0 ? 0 : 1 }' names.tsv
run prior good.SNP.0 --mvalue_prior_sigma 0.8 --out prior.tsv
check "names: the prior changes the m-values" test "$(sed -n 2p prior.tsv | cut -f19-)" != \
  "$(gz good.SNP.0.meta.txt.gz | sed -n 2p | cut -f19-)"

# Without a correlation file (--old_random_effects) R = I; without a variance-share
# file, no sigmag column.
run old old.SNP.0
status "old random effects: status" old 0
same "old random effects: no sigmag column" <(gz old.SNP.0.meta.txt.gz | head -1 | cut -f18-) $'m_1\tm_2\tm_3\n'
# The same effects with an identity correlation file written out give the same table.
for f in mm.beta.std.txt.gz; do cp "old.SNP.0.$f" "ident.SNP.0.$f"; done
gz old.SNP.0.mm.beta.std.txt.gz | awk '{ print "1 0 0 0 1 0 0 0 1" }' | gzip >ident.SNP.0.mm.corr.txt.gz
run ident ident.SNP.0
same_file "old random effects: R = I" <(gz ident.SNP.0.meta.txt.gz) <(gz old.SNP.0.meta.txt.gz)
# An empty correlation file (a --tbtonly run writes one) counts as none.
cp old.SNP.0.mm.beta.std.txt.gz empty.SNP.0.mm.beta.std.txt.gz
printf '' | gzip >empty.SNP.0.mm.corr.txt.gz
run empty empty.SNP.0
same_file "empty correlation file: R = I" <(gz empty.SNP.0.meta.txt.gz) <(gz old.SNP.0.meta.txt.gz)

# An empty effect file: the header only.
printf '' | gzip >none.SNP.0.mm.beta.std.txt.gz
run none none.SNP.0 --out none.tsv
status "no pairs: status" none 0
same "no pairs: header only" none.tsv $'snp\tgene\tn_tissues\tbeta_fe\tse_fe\tp_fe\tcochran_q\tp_q\ti2\ttau2_dl\tbeta_re\tse_re\tp_re\tstat_lrt\ttau2_ml\tp_lrt_asymptotic\tp_lrt\n'

# A pair without usable tissues (its label split at the last colon), one tissue, and one
# whose Sigma is not positive definite.
printf '22:16050075:A:G:g1 nan 0.1 nan 0.2\nb:g2 0.3 0.1 nan 0.2\nc:g3 0.3 0.1 0.2 0.1\nd:g4 0.3 0.1 0.2 0\n' | gzip >edge.SNP.0.mm.beta.std.txt.gz
printf '1 0.5 0.5 1\n1 0.5 0.5 1\n1 1 1 1\n1 0.5 0.5 1\n' | gzip >edge.SNP.0.mm.corr.txt.gz
run edge edge.SNP.0 --out edge.tsv --n_digits 4
status "edge: status" edge 0
same "edge: table" edge.tsv "$(head -1 none.tsv)	m_1	m_2
22:16050075:A:G	g1	0	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA
b	g2	1	0.3	0.1	0.0027	0	NA	0	0	0.3	0.1	0.0027	9	0	0.006904	0.0027	0.9437	NA
c	g3	2	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA	NA
d	g4	1	0.3	0.1	0.0027	0	NA	0	0	0.3	0.1	0.0027	9	0	0.006904	0.0027	0.9437	NA
"
contains "edge: the pair that is not positive definite counted" edge.err \
  "4 pairs written to edge.tsv; 1 with a covariance matrix that is not positive definite (NA)"

# ---- threads -------------------------------------------------------------------------
# Many blocks, tissues left out, pairs that are not positive definite and pairs of the
# Markov chain (16 correlated tissues): the same bytes for any thread count.
awk 'BEGIN { srand(7); for (i = 0; i < 3000; i++) { line = "rs" i ":g" (i % 13); for (t = 0; t < 3; t++) {
    b = (i % 17 == t) ? "nan" : sprintf("%.6f", (rand() - 0.5) * (i % 5 == 0 ? 2 : 0.5)); line = line " " b " " sprintf("%.4f", 0.05 + rand() * 0.3) }
    print line } }' | gzip >many.SNP.0.mm.beta.std.txt.gz
awk 'BEGIN { for (i = 0; i < 3000; i++) { r = (i % 101 == 0) ? 1 : 0.1 + (i % 7) / 10; print "1 " r " 0.2 " r " 1 0.3 0.2 0.3 1" } }' | gzip >many.SNP.0.mm.corr.txt.gz
for n in 1 2 7; do
  run "threads$n" many.SNP.0 --nthreads $n --out "many$n.txt.gz"
  status "threads $n: status" "threads$n" 0
done
check "threads: 2 = 1, byte for byte" cmp many1.txt.gz many2.txt.gz
check "threads: 7 = 1, byte for byte" cmp many1.txt.gz many7.txt.gz
same "threads: same summary" threads7.err "$(sed 's/many1/many7/' threads1.err)
"
awk 'BEGIN { srand(3); for (i = 0; i < 40; i++) { line = "x" i ":chain"; for (t = 0; t < 16; t++) line = line " " sprintf("%.5f %.4f", 0.3 * (rand() - 0.3), 0.1 + 0.2 * rand()); print line } }' |
  gzip >chain.SNP.0.mm.beta.std.txt.gz
awk 'BEGIN { for (i = 0; i < 40; i++) { line = ""; for (a = 0; a < 16; a++) for (b = 0; b < 16; b++) line = line (a || b ? " " : "") (a == b ? 1 : 0.4); print line } }' |
  gzip >chain.SNP.0.mm.corr.txt.gz
run chain1 chain.SNP.0 --out chain1.txt.gz
run chain6 chain.SNP.0 --out chain6.txt.gz --nthreads 6
status "chain: status" chain6 0
check "chain: 6 threads = 1, byte for byte" cmp chain1.txt.gz chain6.txt.gz

# ---- inputs the quick reader leaves to zlib's: the same table ---------------------------
# Effect files that zlib's reader takes as they are: plain text, two gzip members, bytes
# after the member, a last line without its line break, a gzip stream through a FIFO. Each
# gives the good run's table byte for byte.
gz good.SNP.0.mm.beta.std.txt.gz >plain_beta.txt
readable=$(cat <<'EOF'
plain@cp plain_beta.txt $B
members@{ head -500 plain_beta.txt | gzip; tail -n +501 plain_beta.txt | gzip; } >$B
trailing@{ cat good.SNP.0.mm.beta.std.txt.gz; printf 'not gzip'; } >$B
no_last_break@head -c -1 plain_beta.txt | gzip >$B
EOF
)
while IFS='@' read -r case make; do
  for f in $FILES; do cp "good.SNP.0.$f" "$case.SNP.0.$f"; done
  eval "${make//\$B/$case.SNP.0.mm.beta.std.txt.gz}"
  for n in 1 4; do
    run "$case$n" "$case.SNP.0" --nthreads $n --out "$case$n.txt.gz"
    status "$case ($n threads): status" "$case$n" 0
    same_file "$case ($n threads): the good table" <(gz "$case$n.txt.gz") <(gz good.SNP.0.meta.txt.gz)
  done
done <<<"$readable"
for f in $FILES; do cp "good.SNP.0.$f" "fifo.SNP.0.$f"; done
rm fifo.SNP.0.mm.beta.std.txt.gz
mkfifo fifo.SNP.0.mm.beta.std.txt.gz
cat good.SNP.0.mm.beta.std.txt.gz >fifo.SNP.0.mm.beta.std.txt.gz &
run fifo fifo.SNP.0 --out fifo.txt.gz
wait
status "fifo: status" fifo 0
same_file "fifo: the good table" <(gz fifo.txt.gz) <(gz good.SNP.0.meta.txt.gz)

# ---- bad inputs ----------------------------------------------------------------------
# edit FILE SED: the good run's FILE with a sed script applied, in the case's prefix.
edit() { gz "good.SNP.0.$1" | sed "$2" | gzip >"$case.SNP.0.$1"; }
# cut_at FILE: the line of the case's FILE that a cut gzip stream leaves incomplete.
cut_at() { cut=$(($(gzip -dc "$case.SNP.0.$1" 2>/dev/null | wc -l) + 1)); }
B='$case.SNP.0.mm.beta.std.txt.gz'
C='$case.SNP.0.mm.corr.txt.gz'
# name @ how the case's files differ from the good run @ expected message
cases=$(cat <<'EOF'
corr_short@edit mm.corr.txt.gz '$d'@$case.SNP.0.mm.corr.txt.gz: 999 lines, but the effect file $case.SNP.0.mm.beta.std.txt.gz has more; the correlation file does not belong to it
corr_long@edit mm.corr.txt.gz '$p'@$case.SNP.0.mm.corr.txt.gz: more lines than the 1000 of the effect file $case.SNP.0.mm.beta.std.txt.gz; the correlation file does not belong to it
sigmag_short@edit mm.sigmag.txt.gz '500,$d'@$case.SNP.0.mm.sigmag.txt.gz: 499 lines, but the effect file $case.SNP.0.mm.beta.std.txt.gz has more; the variance-share file does not belong to it
beta_fields@edit mm.beta.std.txt.gz '700s/$/ 0.5/'@$case.SNP.0.mm.beta.std.txt.gz: line 700: 8 fields, expected 7 (label and T effect, standard error pairs)
beta_short@edit mm.beta.std.txt.gz '3s/ [^ ]*$//'@$case.SNP.0.mm.beta.std.txt.gz: line 3: 6 fields, expected 7 (label and T effect, standard error pairs)
first_line@edit mm.beta.std.txt.gz '1s/ [^ ]*$//'@$case.SNP.0.mm.beta.std.txt.gz: line 1: 6 fields; an effect line holds a label and an effect and a standard error per tissue
corr_fields@edit mm.corr.txt.gz '500s/ [^ ]*$//'@$case.SNP.0.mm.corr.txt.gz: line 500: 8 fields, expected 9 (the 3 x 3 correlation matrix)
sigmag_fields@edit mm.sigmag.txt.gz '12s/$/ 1/'@$case.SNP.0.mm.sigmag.txt.gz: line 12: 2 fields, expected 1 (the variance share)
not_number@edit mm.beta.std.txt.gz '5s/ [^ ]*/ 0.3x/2'@$case.SNP.0.mm.beta.std.txt.gz: line 5: field 3 '0.3x' is not a number
NA_field@edit mm.corr.txt.gz '9s/^1 /NA /'@$case.SNP.0.mm.corr.txt.gz: line 9: field 1 'NA' is not a number
lower_field@edit mm.corr.txt.gz '9s/ [^ ]*/ 0.3x/3'@$case.SNP.0.mm.corr.txt.gz: line 9: field 4 '0.3x' is not a number
no_colon@edit mm.beta.std.txt.gz '3s/^rs1:gene3/rs1gene3/'@$case.SNP.0.mm.beta.std.txt.gz: line 3: the label 'rs1gene3' is not snp:gene
truncated@gz good.SNP.0.mm.beta.std.txt.gz | gzip | head -c 9000 >$case.SNP.0.mm.beta.std.txt.gz; cut_at mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: line $cut: cannot be read: unexpected end of file
truncated_corr@gz good.SNP.0.mm.corr.txt.gz | gzip | head -c 3000 >$case.SNP.0.mm.corr.txt.gz; cut_at mm.corr.txt.gz@$case.SNP.0.mm.corr.txt.gz: line $cut: cannot be read: unexpected end of file
corrupt@{ head -c 5000 good.SNP.0.mm.beta.std.txt.gz; printf 'xxxxxxxxxxxxxxxxxxxxxxxx'; tail -c +5025 good.SNP.0.mm.beta.std.txt.gz; } >$case.SNP.0.mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: line
bad_before_cut@gz good.SNP.0.mm.beta.std.txt.gz | sed '20s/ [^ ]*/ x/2' | gzip | head -c 9000 >$case.SNP.0.mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: line 20: field 3 'x' is not a number
nul_byte@gz good.SNP.0.mm.beta.std.txt.gz | sed '40s/ / \x00/' | gzip >$case.SNP.0.mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: line 40: cannot be read: it contains a NUL byte, which is not text
missing@rm $case.SNP.0.mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: no such file; PREFIX is <output>.SNP.<start index> of a mixed-model run
directory@rm $case.SNP.0.mm.beta.std.txt.gz; mkdir $case.SNP.0.mm.beta.std.txt.gz@$case.SNP.0.mm.beta.std.txt.gz: is a directory
EOF
)
while IFS='@' read -r case make message; do
  for f in $FILES; do cp "good.SNP.0.$f" "$case.SNP.0.$f"; done
  eval "$make"
  message=${message//\$case/$case}
  message=${message//\$cut/${cut:-}}
  echo earlier >"$case.SNP.0.meta.txt.gz"
  for n in 1 4; do
    "$META" "$case.SNP.0" --nthreads $n >"$case.out" 2>"$case.err"
    echo $? >"$case.status"
    status "$case ($n threads): status" "$case" 1
    contains "$case ($n threads): message" "$case.err" "corvane-meta: error: $message"
    same "$case ($n threads): nothing on standard output" "$case.out" ""
    same "$case ($n threads): earlier table untouched, no temporary file" \
      <(cat "$case.SNP.0.meta.txt.gz"; ls "$case".SNP.0.meta*) $'earlier\n'"$case.SNP.0.meta.txt.gz"$'\n'
  done
done <<<"$cases"

# A tbtonly run has no effect file; a tissue-name count that does not match; an output
# directory that does not exist.
run tbt tbt.SNP.0
status "tbtonly run: status" tbt 1
contains "tbtonly run: message" tbt.err "tbt.SNP.0.mm.beta.std.txt.gz: no such file"
run names2 good.SNP.0 --tissue_names a,b
status "two names for three tissues: status" names2 1
contains "two names for three tissues: message" names2.err \
  "corvane-meta: error: --tissue_names names 2 tissues, but good.SNP.0.mm.beta.std.txt.gz has 3"
run nodir good.SNP.0 --out no/such/dir/t.gz
status "missing output directory: status" nodir 1
contains "missing output directory: message" nodir.err "corvane-meta: error: cannot create no/such/dir/t.gz.part: No such file or directory"

# Command lines: status 2 with the usage.
for args in "" "good.SNP.0 --n_digits" "good.SNP.0 --n_digits 7x" "good.SNP.0 --nthreads -1" \
  "good.SNP.0 --mvalue_prior_sigma 0" "good.SNP.0 --mvalue_p_thres nan" "good.SNP.0 --frobnicate" \
  "good.SNP.0 other.SNP.0" "good.SNP.0 --tissue_names a,,c" "good.SNP.0 --no_mvalue=1"; do
  # shellcheck disable=SC2086
  "$META" $args >usage.out 2>usage.err
  echo $? >usage.status
  status "usage '$args': status" usage 2
  contains "usage '$args': usage shown" usage.err "Usage: corvane-meta PREFIX [options]"
done
run help --help
status "help: status" help 0
contains "help: usage on standard output" help.out "Usage: corvane-meta PREFIX [options]"

finish
