# corvane-report on a run with a meta-analysis table (corvane-meta): the QQ plots of p_fe,
# p_re and p_lrt with lambda_gc, the top genes by p_lrt (page and meta_top_genes.tsv), the
# forest and m-value plots of their best pairs (what they show, through
# CORVANE_REPORT_PLOT_LOG), all against an independent reading of the table (report_check.py
# meta), on a hand-made run with a pair of no tissue, a tissue missing, a zero standard
# error and the variance share; tables with NA m-values, without m columns, without sigmag,
# with tissue names; the bundled example read in tiny blocks (the median's second pass).
# Without the table the report is byte for byte the one the report wrote before it read
# meta-analysis tables (expected/report_fixture). Bad tables are refused, naming the line.
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
META="$BUILD/corvane-meta"
PY=$(report_python)
CHECK="$PY $SRC/tests/e2e/report_check.py"
EX="$SRC/examples"
FIX="$EXPECTED/report_fixture"

# report NAME PREFIX ARGS...: runs the report into NAME/ (its plots logged in NAME.log),
# leaving NAME.out/.err/.status.
report() {
  local name=$1 prefix=$2
  shift 2
  CORVANE_REPORT_PLOT_LOG=$WORK/$name.log "$REPORT" "$prefix" --out "$name" "$@" \
    >"$name.out" 2>"$name.err" </dev/null
  echo $? >"$name.status"
  [ "$(cat "$name.status")" = 0 ] || { echo "report $name:"; cat "$name.err"; }
}

# fixture PREFIX: a hand-made run of 3 tissues and 60 pairs of 12 genes, all four result
# files (values from a fixed formula, not from a run): SNP IDs with colons, a pair without
# any effect (line 9: k = 0), a tissue without p-value and effect (line 5), a zero standard
# error (line 13), gene g2's pairs with a shared effect; lines 5 and 13 the best pairs of
# their genes, so that the forest plots show tissues a pair does not use.
fixture() {
  awk -v pre="$1" 'function u(i, k,   x) { x = sin(i * 12.9898 + k * 78.233) * 43758.5453
      return x - int(x) + (x < int(x)) }
    BEGIN { for (i = 1; i <= 60; i++) {
      label = (i % 4 == 0 ? "22:" 1000 + i ":A:G" : "rs" int((i + 2) / 3)) ":g" i % 12 + 1
      tbt = label; beta = label
      for (t = 1; t <= 3; t++) {
        p = sprintf("%.7g", u(i, t) ^ 3); b = sprintf("%.7g", (u(i, t + 3) - 0.5) * 0.8 + (i % 12 == 1) * 0.6 + (i == 5) * 0.9 + (i == 13) * 1.5)
        s = sprintf("%.7g", 0.08 + 0.15 * u(i, t + 6))
        if (i == 9 || (i == 5 && t == 2)) { p = "nan"; b = "nan"; s = "nan" }
        if (i == 13 && t == 3) s = 0
        tbt = tbt " " p; beta = beta " " b " " s }
      print tbt | ("gzip >" pre ".tbt.ps.txt.gz")
      print beta | ("gzip >" pre ".mm.beta.std.txt.gz")
      print "1 0.2 0.3 0.2 1 0.25 0.3 0.25 1" | ("gzip >" pre ".mm.corr.txt.gz")
      printf "%.7g\n", u(i, 10) | ("gzip >" pre ".mm.sigmag.txt.gz") } }'
}

# Without a meta-analysis table: the page, the tables and the files as before.
fixture fx.SNP.0
report plain fx.SNP.0
status "the report without a table" plain 0
for f in index.html summary.tsv top_genes.tsv; do
  same_file "without a table: $f as before" plain/$f "$FIX/$f"
done
same_file "without a table: the files as before" <(cut -c67- plain/manifest.sha256) "$FIX/files.txt"

# The table with m-values and sigmag; the top 20 (of 12 genes) and the top 5.
"$META" fx.SNP.0 2>meta.err || fail "corvane-meta on the fixture: $(cat meta.err)"
same "the fixture's table holds a pair of no tissue" <(gzip -dc fx.SNP.0.meta.txt.gz | awk -F'\t' '$3 == 0' | wc -l) $'1\n'
report full fx.SNP.0
status "the report with a table" full 0
check "with a table: the section" $CHECK meta fx.SNP.0 full full.log 20
check "with a table: images" $CHECK images full
check "with a table: the manifest holds" sh -c 'cd full && sha256sum --quiet -c manifest.sha256'
contains "the manifest lists meta_top_genes.tsv" full/manifest.sha256 "  meta_top_genes.tsv"
contains "the page names the table" full/index.html "<code>fx.SNP.0.meta.txt.gz</code>"
# Everything else the page and the folder held before is there, byte for byte.
same "with a table: the other files unchanged" \
  <(grep -v -e '  meta_' -e '  qq_meta_' -e '  index.html$' full/manifest.sha256) \
  "$(grep -v '  index.html$' plain/manifest.sha256)
"
same "with a table: the page only gains the section" \
  <(sed -e '/^<h2>Meta-analysis across tissues/,/^<h2>Tissue 1</{/^<h2>Tissue 1</!d}' \
        -e 's|, <code>fx.SNP.0.meta.txt.gz</code>||' full/index.html) "$(cat "$FIX/index.html")
"
# A report over an earlier one with the section, then without the table over it: the
# earlier files go (the manifest lists them), the folder is as the plain report's.
report full fx.SNP.0
status "a report over an earlier one" full 0
mv fx.SNP.0.meta.txt.gz hidden.meta.gz
report full fx.SNP.0
status "without the table, over a report with it" full 0
same_file "without the table, over a report with it: its files" full/manifest.sha256 plain/manifest.sha256
mv hidden.meta.gz fx.SNP.0.meta.txt.gz
# The table is an input: a folder that holds it is never the report's.
mkdir sub
for f in fx.SNP.0.*.txt.gz; do ln -s "../$f" "sub/$f"; done
rm sub/fx.SNP.0.meta.txt.gz
cp fx.SNP.0.meta.txt.gz sub/
"$REPORT" sub/fx.SNP.0 --out sub >sub.out 2>sub.err
echo $? >sub.status
status "a folder holding the table" sub 1
contains "a folder holding the table" sub.err "corvane-report: error: sub: holds sub/fx.SNP.0.meta.txt.gz, an input of this run"

report top5 fx.SNP.0 --top 5
status "the top 5" top5 0
check "the top 5: the section" $CHECK meta fx.SNP.0 top5 top5.log 5
same "the top 5: 5 forest plots" <(ls top5 | grep -c '^meta_forest') $'5\n'

# Tables that differ: m-values only where min(p_fe, p_lrt) <= 1e-4 (NA in the others, so
# top pairs without any) and tissue names; no m columns and no sigmag. The tiny blocks
# read the table in pieces.
variant() {  # NAME META_ARGS...
  local name=$1
  shift
  for f in fx.SNP.0.tbt.ps.txt.gz fx.SNP.0.mm.beta.std.txt.gz fx.SNP.0.mm.corr.txt.gz \
           fx.SNP.0.mm.sigmag.txt.gz; do cp "$f" "$name${f#fx}"; done
  [ "$name" = bare ] && rm "$name.SNP.0.mm.sigmag.txt.gz"
  "$META" "$name.SNP.0" "$@" 2>"$name.meta.err" || fail "corvane-meta $*: $(cat "$name.meta.err")"
}
variant few --mvalue_p_thres 1e-4 --tissue_names liver,lung,skin
variant bare --no_mvalue
contains "few: the header names the tissues" <(gzip -dc few.SNP.0.meta.txt.gz | head -n 1) $'sigmag\tm_liver\tm_lung\tm_skin'
same "bare: the header ends with p_lrt" <(gzip -dc bare.SNP.0.meta.txt.gz | head -n 1 | awk -F'\t' '{ print $NF }') $'p_lrt\n'
for name in few bare; do
  report "r$name" $name.SNP.0 --block-lines 7 --jobs 2 --top 8
  status "the report of $name" "r$name" 0
  check "$name: the section" $CHECK meta $name.SNP.0 "r$name" "r$name.log" 8
  check "$name: images" $CHECK images "r$name"
done
same "bare: no m-value plot" <(ls rbare | grep -c '^meta_mvalues') $'0\n'
check "few: a top pair without m-values" grep -q '"m": \[NaN, NaN, NaN\]' rfew.log


# The bundled example (CorvaneMM's effects): the section, and the same page, top genes and
# plots when everything is read in blocks of 7 lines and drawn in one process.
run ex --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
  --cov "$EX/example.cov.txt" --output ex --corvane_bin_path /opt/none
status "example run" ex 0
"$META" ex.SNP.0 2>ex.meta.err || fail "corvane-meta on the example: $(cat ex.meta.err)"
report rex ex.SNP.0 --top 8
status "report of the example" rex 0
check "example: the section" $CHECK meta ex.SNP.0 rex rex.log 8
report rex7 ex.SNP.0 --top 8 --block-lines 7 --jobs 1
status "example in blocks of 7" rex7 0
same "blocks of 7: the same page" <(sed 's/rex7/rex/g' rex7/index.html) "$(cat rex/index.html)
"
same_file "blocks of 7: the same top genes" rex7/meta_top_genes.tsv rex/meta_top_genes.tsv
same "one process: the same plots of the pairs as the pool's" <(grep '  meta_\|  qq_meta' rex7/manifest.sha256) \
  "$(grep '  meta_\|  qq_meta' rex/manifest.sha256)
"

# Effects weakening line by line (2 tissues, R = I): the first block of 1000 lines holds
# the smallest p-values, so the window it sets near each median misses the middle values
# and a second pass over the table finds them; odd and even counts.
for n in 3001 3000; do
  awk -v n=$n 'BEGIN { for (i = 1; i <= n; i++) {
      printf "rs%d:g%d %.7g %.7g\n", i, i % 30, (i * 7919 % n + 1) / (n + 1), (i * 104729 % n + 1) / (n + 1) | "gzip >asc.SNP.0.tbt.ps.txt.gz"
      printf "rs%d:g%d 0.5 %.7g 0.4 %.7g\n", i, i % 30, 0.05 + 2 * i / n, 0.07 + 2 * i / n | "gzip >asc.SNP.0.mm.beta.std.txt.gz" } }'
  "$META" asc.SNP.0 2>asc.meta.err || fail "corvane-meta on asc: $(cat asc.meta.err)"
  report "rasc$n" asc.SNP.0 --block-lines 1000 --top 3
  status "ascending, $n lines" "rasc$n" 0
  check "ascending, $n lines: the section" $CHECK meta asc.SNP.0 "rasc$n" "rasc$n.log" 3
  contains "ascending, $n lines: the second pass" "rasc$n/index.html" "their medians needed a second pass"
done

# Tables that are not the run's or not a table: each refused with its line, status 1, no
# report.
for f in fx.SNP.0.tbt.ps.txt.gz fx.SNP.0.mm.beta.std.txt.gz fx.SNP.0.mm.corr.txt.gz; do
  cp "$f" "bad${f#fx}"
done
gzip -dc fx.SNP.0.meta.txt.gz >good.tsv
refused() {  # NAME PREFIX MESSAGE
  "$REPORT" "$2" --out "rep_$1" --jobs 1 >"$1.out" 2>"$1.err"
  echo $? >"$1.status"
  status "table $1" "$1" 1
  contains "table $1" "$1.err" "corvane-report: error: $3"
  absent "table $1: no report" "rep_$1"
}
while IFS='|' read -r name edit message; do
  awk -F'\t' -v OFS='\t' "$edit" good.tsv | gzip -c >bad.SNP.0.meta.txt.gz
  refused "$name" bad.SNP.0 "bad.SNP.0.meta.txt.gz: $message"
done <<'EOF'
header|NR == 1 { $4 = "beta" } { print }|line 1: not the header of a meta-analysis table
mcount|{ NF = NF - 1; print }|line 1: 2 m-value columns, but the run has 3 tissues
mname|NR == 1 { $19 = "x_2" } { print }|line 1: column 19 'x_2' is not an m-value column
fields|NR == 5 { NF = 20 } { print }|line 5: 20 tab-separated fields, the header has 21
number|NR == 7 { $6 = "0.5x" } { print }|line 7: p_fe is '0.5x', not a number or NA
blank|NR == 7 { $4 = "" } { print }|line 7: beta_fe is '', not a number or NA
range|NR == 8 { $17 = "1.5" } { print }|line 8: p_lrt 1.5 is not in [0, 1]
mrange|NR == 8 { $21 = "-0.1" } { print }|line 8: m_3 -0.1 is not in [0, 1]
count|NR == 6 { $3 = "4" } { print }|line 6: n_tissues '4' is not a count of 0 to 3 tissues
fewer|NR <= 50|49 pairs, but bad.SNP.0.tbt.ps.txt.gz has 60; the files do not belong together
more|{ print } END { print }|more than the 60 pairs of bad.SNP.0.tbt.ps.txt.gz; the files do not belong together
label|NR == 38 { $2 = "g99" } { print }|line 38: the pair rs13:g99 is 'rs13:g2' on line 37 of bad.SNP.0.mm.beta.std.txt.gz; the files do not belong together
nolines|NR < 1|holds no lines; a meta-analysis table has its header line
EOF
gzip -c good.tsv | head -c 2000 >bad.SNP.0.meta.txt.gz
refused truncated bad.SNP.0 "bad.SNP.0.meta.txt.gz: the gzip stream is cut short (truncated file)"
: >bad.SNP.0.meta.txt.gz
refused zero bad.SNP.0 "bad.SNP.0.meta.txt.gz: the file is empty (0 bytes)"
cp fx.SNP.0.tbt.ps.txt.gz nobeta.SNP.0.tbt.ps.txt.gz
cp fx.SNP.0.meta.txt.gz nobeta.SNP.0.meta.txt.gz
refused nobeta nobeta.SNP.0 "nobeta.SNP.0.meta.txt.gz: a meta-analysis table, but the effect file nobeta.SNP.0.mm.beta.std.txt.gz does not exist"
finish
