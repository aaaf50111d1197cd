# The simulator behind the example, the tests and the benchmarks: the documented command
# regenerates the bundled example byte for byte, and its data keep their promises.
source "$(dirname "$0")/lib.sh"
SIM="$BUILD/corvane-simulate"
[ -x "$SIM" ] || { echo "corvane-simulate not built at $SIM"; exit 1; }

"$SIM" --out example --seed 12 --tissues 3 --samples 40,35,45 \
  --individuals 50 --genes 20 --snps 50 --covariates 2 --missing-rate 0.005 \
  --chromosomes 2 --eqtl-effect 1.0 >sim.out 2>sim.err || fail "simulator run"
for f in geno expr kinship cov truth; do
  same_file "example.$f.txt is what the documented command makes" "example.$f.txt" "$SRC/examples/example.$f.txt"
done

# A larger set: every SNP varies within every tissue, and the sharing matrix is
# symmetric with a unit diagonal.
"$SIM" --out big --seed 3 --samples 30,25,20,35 --genes 5 --snps 200 --covariates 1 \
  --missing-rate 0.02 >/dev/null 2>&1 || fail "simulator run (4 tissues)"
same "tissue line" <(head -n 1 big.geno.txt) $'4 30 25 20 35\n'
constant=$(tail -n +2 big.geno.txt | awk '{
  split("30 25 20 35", n, " "); c = 4; bad = 0
  for (k = 1; k <= 4; k++) { seen = ""; varies = 0
    for (j = 0; j < n[k]; j++) { v = $c; c++; if (v == 9) continue; if (seen == "") seen = v; else if (v != seen) varies = 1 }
    if (!varies) bad = 1 }
  s += bad } END { print s + 0 }')
same "no SNP is constant within a tissue" <(echo "$constant") $'0\n'
asym=$(awk '{ for (j = 1; j <= NF; j++) k[NR, j] = $j } END { for (i = 1; i <= NR; i++) { if (k[i, i] != 1) b++; for (j = 1; j < i; j++) if (k[i, j] != k[j, i]) b++ } print b + 0 }' big.kinship.txt)
same "sharing matrix symmetric with a unit diagonal" <(echo "$asym") $'0\n'

finish
