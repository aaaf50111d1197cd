# The bundled example end to end: consistency between modes and a split run against a
# whole one.
source "$(dirname "$0")/lib.sh"
EX="$SRC/examples/example"
IN=(--expr "$EX.expr.txt" --geno "$EX.geno.txt" --matrix "$EX.kinship.txt" --cov "$EX.cov.txt" --corvane_bin_path /opt/m)
T=3
SNPS=$(($(wc -l <"$EX.geno.txt") - 1))
GENES=$(wc -l <"$EX.expr.txt")
PAIRS=$((SNPS * GENES))

run whole "${IN[@]}" --heuristic --output whole
status "whole run" whole 0
for f in tbt.ps mm.beta.std mm.corr mm.sigmag; do
  [ "$(gz whole.SNP.0.$f.txt.gz | wc -l)" = "$PAIRS" ] || fail "$f: expected $PAIRS lines"
done
same "effect lines have 2T + 1 fields" <(gz whole.SNP.0.mm.beta.std.txt.gz | awk '{print NF}' | sort -u) "$((2 * T + 1))"$'\n'
same "correlation lines have T*T fields" <(gz whole.SNP.0.mm.corr.txt.gz | awk '{print NF}' | sort -u) "$((T * T))"$'\n'
same "variance-share lines have one field" <(gz whole.SNP.0.mm.sigmag.txt.gz | awk '{print NF}' | sort -u) $'1\n'
same_file "labels of the effect file follow the tissue-by-tissue file" \
  <(gz whole.SNP.0.mm.beta.std.txt.gz | cut -d' ' -f1) <(gz whole.SNP.0.tbt.ps.txt.gz | cut -d' ' -f1)
# Correlation matrices have a unit diagonal and are symmetric; shares lie in [0, 1].
bad=$(gz whole.SNP.0.mm.corr.txt.gz | awk '{ if ($1 < 0.999999 || $1 > 1.000001 || $5 < 0.999999 || $9 < 0.999999 || $2 != $4 || $3 != $7 || $6 != $8) n++ } END { print n + 0 }')
[ "$bad" = 0 ] || fail "$bad correlation lines are not unit-diagonal symmetric matrices"
bad=$(gz whole.SNP.0.mm.sigmag.txt.gz | awk '{ if ($1 < 0 || $1 > 1) n++ } END { print n + 0 }')
[ "$bad" = 0 ] || fail "$bad variance shares outside [0, 1]"
same "a normal run logs nothing but its run model and the SNP lines" <(grep -v '^Processing SNP = ' whole.SNP.0.mm.log) \
  "Run model: individual-sized, r = 50"$'\n'
same "stdout: one CPU-time line per SNP" <(grep -c '^elapsed CPU time is  ' whole.out) "$SNPS"$'\n'

# The tissue-by-tissue p-values do not depend on the mode.
run tbt "${IN[@]}" --tbtonly --output tbt
same_file "tissue-by-tissue file is the same with --tbtonly" <(gz tbt.SNP.0.tbt.ps.txt.gz) <(gz whole.SNP.0.tbt.ps.txt.gz)
run plain "${IN[@]}" --output plain
same_file "effects do not depend on --heuristic" \
  <(gz plain.SNP.0.mm.beta.std.txt.gz | awk '{print $1, $2, $4, $6}') <(gz whole.SNP.0.mm.beta.std.txt.gz | awk '{print $1, $2, $4, $6}')
same_file "correlations do not depend on --heuristic" <(gz plain.SNP.0.mm.corr.txt.gz) <(gz whole.SNP.0.mm.corr.txt.gz)
run old "${IN[@]}" --old_random_effects --output old
same_file "effects are the same in the older random-effects model" \
  <(gz old.SNP.0.mm.beta.std.txt.gz | awk '{print $1, $2, $4, $6}') <(gz plain.SNP.0.mm.beta.std.txt.gz | awk '{print $1, $2, $4, $6}')

# A run split into two SNP ranges gives the same lines as the whole run.
half=$((SNPS / 2))
run first "${IN[@]}" --heuristic --output part --end_snp_index "$half"
run second "${IN[@]}" --heuristic --output part --start_snp_index "$half"
for f in tbt.ps mm.beta.std mm.corr mm.sigmag; do
  same_file "split run: $f" <(gz part.SNP.0.$f.txt.gz; gz part.SNP.$half.$f.txt.gz) <(gz whole.SNP.0.$f.txt.gz)
done

# Gzip-compressed inputs give the same results as plain ones.
for f in expr geno kinship cov; do gzip -c "$EX.$f.txt" >"ex.$f.txt.gz"; done
run gzin --expr ex.expr.txt.gz --geno ex.geno.txt.gz --matrix ex.kinship.txt.gz --cov ex.cov.txt.gz --corvane_bin_path /opt/m --heuristic --output gzin
for f in tbt.ps mm.beta.std mm.corr mm.sigmag; do
  same_file "gzip inputs: $f" <(gz gzin.SNP.0.$f.txt.gz) <(gz whole.SNP.0.$f.txt.gz)
done

# The cis run tests a subset of the pairs, with the same numbers.
run cis "${IN[@]}" --heuristic --cisonly 1000000 --output cis
n=$(gz cis.SNP.0.tbt.ps.txt.gz | wc -l)
{ [ "$n" -gt 0 ] && [ "$n" -lt "$PAIRS" ]; } || fail "cis run tested $n of $PAIRS pairs"
same "cis lines are lines of the whole run" <(gz cis.SNP.0.mm.beta.std.txt.gz | grep -vxFf <(gz whole.SNP.0.mm.beta.std.txt.gz)) ""

finish
