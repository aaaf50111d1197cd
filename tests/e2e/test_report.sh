# corvane-report on real runs: the bundled example (mixed model with the variance share),
# a simulated set with planted eQTLs, colon-holding SNP IDs and nan p-values, the same
# run merged from chunks, an empty run, and p-values whose median is found only in the
# second pass; the top genes on a small hand-made result with ties and nan values, read
# in blocks of every size; the QQ plots' axes and labels. summary.tsv, top_genes.tsv, the
# top tables, the tidy table, the images and the QQ plots are checked against an
# independent computation (report_check.py).
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
SIM="$BUILD/corvane-simulate"
PY=$(report_python)
CHECK="$PY $SRC/tests/e2e/report_check.py"
EX="$SRC/examples"

# report NAME PREFIX ARGS...: runs the report into NAME/, leaving NAME.out/.err/.status.
report() {
  local name=$1 prefix=$2
  shift 2
  "$REPORT" "$prefix" --out "$name" "$@" >"$name.out" 2>"$name.err" </dev/null
  echo $? >"$name.status"
  [ "$(cat "$name.status")" = 0 ] || { echo "report $name:"; cat "$name.err"; }
}

# The bundled example with the variance share: all four files.
run ex --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
  --cov "$EX/example.cov.txt" --output ex --corvane_bin_path /opt/none --heuristic
status "example run" ex 0
report rex ex.SNP.0 --table rex.tsv.gz
status "report of the example" rex 0
same "report's line" rex.out $'corvane-report: wrote rex/index.html (1000 pairs, 3 tissues)\n'
check "example: summary.tsv" $CHECK summary ex.SNP.0 rex
check "example: top genes" $CHECK genes ex.SNP.0 rex 20
check "example: images" $CHECK images rex
check "example: tidy table" $CHECK table ex.SNP.0 rex.tsv.gz
for f in qq_tissue3.png phist_tissue1.png z_tissue2.png top_pairs_heatmap.png \
         effect_correlation.png variance_share.png; do
  present "example: $f" "rex/$f"
done
contains "example: top table" rex/index.html "<h2>Top genes per tissue"
# A finished report leaves no temporary directory or table behind.
same "no temporary names" <(ls -d ./*partial* ./*.old-* 2>/dev/null) ""
# One process and tiny blocks: the same summary, page and table as the pool of workers.
report rex1 ex.SNP.0 --table rex1.tsv.gz --jobs 1 --block-lines 7
status "report in one process" rex1 0
same_file "one process: summary.tsv" rex1/summary.tsv rex/summary.tsv
same_file "one process: top_genes.tsv" rex1/top_genes.tsv rex/top_genes.tsv
same "one process: index.html" <(sed 's/rex1/rex/g' rex1/index.html) "$(cat rex/index.html)
"
same "one process: tidy table" <(zcat rex1.tsv.gz | md5sum) "$(zcat rex.tsv.gz | md5sum)
"
# A plain (not gzip) table, replacing an earlier report, and the top pairs over all
# tissues (--top-pairs) in place of the top genes.
report rex ex.SNP.0 --table rex.tsv --top 5 --top-pairs
status "report over an earlier one" rex 0
check "example: plain tidy table" $CHECK table ex.SNP.0 rex.tsv
contains "example: top 5" rex/index.html "<h2>Top 5 pairs"
check "example: top 5 pairs" $CHECK pairs ex.SNP.0 rex 5
check "example: top 5 genes still in top_genes.tsv" $CHECK genes ex.SNP.0 rex 5 tsv

# The example merged from two chunks (start index 0 and 20), concatenated as gzip
# members: the same summary and table as the single run.
for range in "0 20" "20 50"; do
  set -- $range
  run "chunk$1" --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" \
    --matrix "$EX/example.kinship.txt" --cov "$EX/example.cov.txt" --output chunk \
    --corvane_bin_path /opt/none --heuristic --start_snp_index "$1" --end_snp_index "$2"
done
for suf in tbt.ps.txt.gz mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz; do
  cat chunk.SNP.0.$suf chunk.SNP.20.$suf >merged.SNP.0.$suf
done
report rmerged merged.SNP.0 --table rmerged.tsv.gz
status "report of the merged run" rmerged 0
same_file "merged: summary.tsv as for the single run" rmerged/summary.tsv rex/summary.tsv
zcat rmerged.tsv.gz >rmerged.tsv
zcat rex.tsv.gz >rex1.tsv
same_file "merged: tidy table as for the single run" rmerged.tsv rex1.tsv

# A simulated set with planted eQTLs: SNP IDs of the chr:pos:ref:alt form (split at the
# label's last colon), a gene constant in tissue 1 (nan p-values there), a cis run of the
# tissue-by-tissue p-values only.
"$SIM" --out sim --seed 21 --tissues 2 --samples 60,50 --genes 40 --snps 120 --covariates 1 \
  --eqtls 4 --eqtl-effect 1.2 >/dev/null 2>&1 || fail "simulator run"
awk 'NR == 1 { print; next } { $1 = $2 ":" $3 ":A:G"; print }' sim.geno.txt >simc.geno.txt
awk 'NR == 1 { print; next } { $1 = $3 ":" $4 ":A:G"; print }' sim.truth.txt >simc.truth.txt
constant=$(awk 'NR > 1 { planted[$2] = 1 } END { for (g = 40; ("gene" g) in planted; g--); print "gene" g }' sim.truth.txt)
awk -v g="$constant" '$1 == g { for (j = 4; j < 64; j++) $j = 1.5 } { print }' sim.expr.txt >simc.expr.txt
run sim --expr simc.expr.txt --geno simc.geno.txt --matrix sim.kinship.txt --cov sim.cov.txt \
  --output sim --corvane_bin_path /opt/none --tbtonly --cisonly 1000000
status "simulated run" sim 0
CORVANE_REPORT_PLOT_LOG=$WORK/rsim.qq report rsim sim.SNP.0 --table rsim.tsv
status "report of the simulated run" rsim 0
check "simulated: summary.tsv" $CHECK summary sim.SNP.0 rsim
check "simulated: tidy table (colon IDs, NA)" $CHECK table sim.SNP.0 rsim.tsv
check "simulated: images" $CHECK images rsim
check "simulated: top genes (colon IDs)" $CHECK genes sim.SNP.0 rsim 20
# The planted eQTLs' observed -log10 p reach far beyond the expected range.
check "simulated: QQ axes and labels" $CHECK qq sim.SNP.0 rsim.qq
report rsimp sim.SNP.0 --top-pairs
status "report of the simulated run, top pairs" rsimp 0
check "simulated: planted pairs lead the top table" $CHECK top rsimp simc.truth.txt
contains "simulated: nan p-values became NA" rsim.tsv $'\t'"$constant"$'\t1\tNA'
absent "simulated: no mixed-model figure" rsim/top_pairs_heatmap.png

# An empty run (a genotype file with only its tissue line): a report of no pairs.
head -n 1 "$EX/example.geno.txt" >empty.geno.txt
run empty --expr "$EX/example.expr.txt" --geno empty.geno.txt --matrix "$EX/example.kinship.txt" \
  --output empty --corvane_bin_path /opt/none
report rempty empty.SNP.0 --table rempty.tsv
status "report of an empty run" rempty 0
same "empty: summary.tsv" rempty/summary.tsv \
  $'tissue\tpairs\tlambda_gc\tp_below_1e-5\tp_below_5e-8\tgenes_below_1e-5\tmin_p\n'
contains "empty: says so" rempty/index.html "The result holds no pairs."

# p-values whose median lies outside the window taken from the first block (ascending
# values), and the same with three quarters of the values tied at 1: the second pass finds the exact
# middle values; odd and even counts.
for case in "asc 5001" "asc 5000" "ties 4000"; do
  set -- $case
  awk -v n="$2" -v kind="$1" 'BEGIN { for (i = 1; i <= n; i++) {
      p = (kind == "asc" || i <= 1000) ? i / (n + 1) : 1
      q = (i * 7919 % n) / n
      printf "%d:%d:C:T:g%d %.7g %.7g\n", i % 3 + 1, i, i % 50, p, q } }' | gzip >"$1$2.SNP.0.tbt.ps.txt.gz"
  report "r$1$2" "$1$2.SNP.0" --block-lines 1000
  status "report ($1, $2 lines)" "r$1$2" 0
  check "$1, $2 lines: summary.tsv" $CHECK summary "$1$2.SNP.0" "r$1$2"
  contains "$1, $2 lines: second pass" "r$1$2/index.html" "second pass"
done

# The top genes on a small hand-made result: a gene's best pair is its smallest p, the
# first line on ties (gB: lines 2 and 5; gA in tissue 1: lines 3 and 7); genes are ranked
# by it, ties by line (gB before gA); nan p-values are not pairs of the gene (gC has none,
# tissue 3 none at all); SNP IDs keep their colons. Every block size splits the genes'
# pairs differently over the blocks and the workers.
printf '%s\n' '1:100:A:G:gA 0.5 nan nan' 'rs1:gB 0.01 0.2 nan' 'rs2:gA 0.01 0.3 nan' \
  'rs3:gC nan nan nan' 'rs4:gB 0.01 0.1 nan' 'rs5:gD 0.001 nan nan' '1:200:A:G:gA 0.01 0.05 nan' |
  gzip >genes.SNP.0.tbt.ps.txt.gz
top2=$'tissue\tgene\tsnp\tp\tpairs_of_gene\n1\tgD\trs5\t0.001\t1\n1\tgB\trs1\t0.01\t2\n2\tgA\t1:200:A:G\t0.05\t2\n2\tgB\trs4\t0.1\t2\n'
top3=$'tissue\tgene\tsnp\tp\tpairs_of_gene\n1\tgD\trs5\t0.001\t1\n1\tgB\trs1\t0.01\t2\n1\tgA\trs2\t0.01\t3\n2\tgA\t1:200:A:G\t0.05\t2\n2\tgB\trs4\t0.1\t2\n'
# (Blocks of 3 lines: gA leaves tissue 1's top 2 after the second block and comes back in
# the third with a pair no better than the one it left with.)
for run in "0 1 2" "1 3 2" "3 1 2" "3 3 2" "2 3 3"; do
  set -- $run
  name=rgenes$1-$2-$3
  report $name genes.SNP.0 --block-lines $1 --jobs $2 --top $3
  status "genes, blocks of $1, $2 jobs, top $3" $name 0
  want=$top2
  [ $3 = 3 ] && want=$top3
  same "genes, blocks of $1, $2 jobs: top_genes.tsv of $3" $name/top_genes.tsv "$want"
done
check "genes: the page's tables" $CHECK genes genes.SNP.0 rgenes2-3-3 3
contains "genes: a tissue without p-values" rgenes2-3-3/index.html \
  "<div><h3>Tissue 3: top 0 genes</h3>"$'\n'"<p>No p-values in this tissue.</p></div>"

# QQ plots where the points fill a corner: tissue 1 uniform p-values, tissue 2 all below
# 1e-30 (the curve runs along the top, from the upper-left corner), tissue 3 all 1 (the
# curve runs along the bottom, through the lower-right corner).
awk 'BEGIN { for (i = 1; i <= 3000; i++)
  printf "rs%d:g%d %.7g %.7g 1\n", i, i % 40, i / 3001, 1e-30 * i / 3001 }' | gzip >qq.SNP.0.tbt.ps.txt.gz
CORVANE_REPORT_PLOT_LOG=$WORK/rqq.log report rqq qq.SNP.0
status "report of the QQ corners" rqq 0
check "QQ corners: axes and labels" $CHECK qq qq.SNP.0 rqq.log

finish
