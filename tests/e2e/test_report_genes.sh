# corvane-report on a run with the gene-level pass (--permute): per tissue the eGene count
# (q <= 0.05), the eGene table (top 50, by q, then p_beta, then file order) on the page and
# in egenes.tsv, the p_beta histogram and p_beta against p_empirical (what they show, through
# CORVANE_REPORT_PLOT_LOG), against an independent reading of the gene table; the images'
# sizes and the manifest; a run without pairs; a gene table that is not one is refused,
# naming its line.
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
SIM="$BUILD/corvane-simulate"
PY=$(report_python)

# Two tissues, 80 genes, 70 planted eQTLs: more than 50 eGenes in tissue 1.
"$SIM" --out e --seed 3 --tissues 2 --samples 60,70 --covariates 1 --genes 80 --snps 400 \
  --eqtls 70 --eqtl-effect 1.2 --chromosomes 1 >/dev/null || fail "simulate"
run e --expr e.expr.txt --geno e.geno.txt --matrix e.kinship.txt --cov e.cov.txt \
  --corvane_bin_path /x --output e --tbtonly --cisonly 1000000 --permute 300
status "the run" e 0
export CORVANE_REPORT_PLOT_LOG=$WORK/plots.jsonl
"$REPORT" e.SNP.0 --out rep >rep.out 2>rep.err
echo $? >rep.status
status "the report" rep 0
unset CORVANE_REPORT_PLOT_LOG
contains "the section" rep/index.html "<h2>Genes with an eQTL (permutations)</h2>"
for f in egenes.tsv pbeta_hist_tissue1.png pbeta_hist_tissue2.png pbeta_empirical_tissue1.png \
         pbeta_empirical_tissue2.png; do
  present "$f" "rep/$f"
  contains "the manifest lists $f" rep/manifest.sha256 "  $f"
done
check "the manifest holds" sh -c 'cd rep && sha256sum --quiet -c manifest.sha256'

check "eGenes, the table and the plots against the gene table" "$PY" - e.SNP.0.tbt.genes.txt.gz rep "$WORK/plots.jsonl" <<'PY'
import gzip, json, math, struct, sys
import numpy as np
table, rep, log = sys.argv[1:4]
lines = gzip.open(table, "rt").read().split("\n")[1:-1]
rows = [l.split("\t") for l in lines]
T = max(int(r[1]) for r in rows)
ok = True
def want(cond, what):
    global ok
    if not cond:
        ok = False
        print("FAIL:", what)
page = open(f"{rep}/index.html").read()
expected = ["tissue\trank\tgene\tlead_snp\tlead_distance\tlead_beta\tlead_p\tp_empirical\tp_beta\tq"]
plots = [json.loads(l) for l in open(log)]
for k in range(1, T + 1):
    mine = [(i, r) for i, r in enumerate(rows) if r[1] == str(k)]
    eg = sorted(((float(r[14]), float(r[13]), i, r) for i, r in mine
                 if r[14] != "NA" and float(r[14]) <= 0.05), key=lambda t: t[:3])
    count = len(eg)
    title = f"Tissue {k}: {count} eGene{'s' if count != 1 else ''}" + (", the top 50" if count > 50 else "")
    want(title + "</h3>" in page, f"the page's title {title!r}")
    want(f'<td class="n">{k}</td><td class="n">{len(mine)}</td><td class="n">'
         f'{sum(r[2] != "0" for _, r in mine)}</td><td class="n">'
         f'{sum(r[13] != "NA" for _, r in mine)}</td><td class="n">{count}</td>' in page,
         f"tissue {k}: the counts' row")
    for rank, (_, _, _, r) in enumerate(eg[:50], start=1):
        expected.append("\t".join([str(k), str(rank), r[0], r[3], r[4], r[5], r[7], r[12], r[13], r[14]]))
        want(f"<td>{r[0]}</td><td>{r[3]}</td>" in page, f"tissue {k}: the page lists {r[0]}")
    p_beta = np.array([float(r[13]) for _, r in mine if r[13] != "NA"])
    p_emp = np.array([float(r[12]) for _, r in mine if r[13] != "NA"])
    hist = next(p for p in plots if p["image"] == f"pbeta_hist_tissue{k}.png")
    want(hist["counts"] == np.histogram(p_beta, bins=np.linspace(0, 1, 21))[0].tolist(),
         f"tissue {k}: the p_beta histogram")
    sc = next(p for p in plots if p["image"] == f"pbeta_empirical_tissue{k}.png")
    want(np.allclose(sc["x"], -np.log10(p_emp)) and np.allclose(sc["y"], -np.log10(p_beta)),
         f"tissue {k}: p_beta against p_empirical")
    if k == 1:
        want(count > 50, "the case has more than 50 eGenes in tissue 1")
got = open(f"{rep}/egenes.tsv").read()
want(got == "\n".join(expected) + "\n", "egenes.tsv")
for name, size in (("pbeta_hist_tissue1.png", (420, 315)), ("pbeta_empirical_tissue2.png", (420, 420))):
    w, h = struct.unpack(">II", open(f"{rep}/{name}", "rb").read()[16:24])
    want((w, h) == size, f"{name} is {w} x {h}")
    want(f'src="{name}" width="{size[0]}" height="{size[1]}"' in page, f"the page states {name}'s size")
sys.exit(0 if ok else 1)
PY

# A run without pairs: its gene table's genes have no cis SNP; the page says no eGene.
head -n 1 e.geno.txt >none.geno.txt
run none --expr e.expr.txt --geno none.geno.txt --matrix e.kinship.txt --cov e.cov.txt \
  --corvane_bin_path /x --output none --tbtonly --cisonly 1000000 --permute 30
"$REPORT" none.SNP.0 --out repn >repn.out 2>repn.err
echo $? >repn.status
status "the report of a run without pairs" repn 0
contains "no pairs: no eGene" repn/index.html "Tissue 2: 0 eGenes</h3>"
same "no pairs: egenes.tsv has its header only" repn/egenes.tsv \
  $'tissue\trank\tgene\tlead_snp\tlead_distance\tlead_beta\tlead_p\tp_empirical\tp_beta\tq\n'

# Gene tables that are not: each refused with its line, status 1, no report.
cp e.SNP.0.tbt.ps.txt.gz bad.SNP.0.tbt.ps.txt.gz
while IFS='|' read -r name edit message; do
  gzip -dc e.SNP.0.tbt.genes.txt.gz | awk -F'\t' -v OFS='\t' "$edit" | gzip -c >bad.SNP.0.tbt.genes.txt.gz
  "$REPORT" bad.SNP.0 --out "rep_$name" >"$name.out" 2>"$name.err"
  echo $? >"$name.status"
  status "gene table $name" "$name" 1
  contains "gene table $name" "$name.err" "corvane-report: error: bad.SNP.0.tbt.genes.txt.gz: $message"
  absent "gene table $name: no report" "rep_$name"
done <<'EOF'
header|NR == 1 { $3 = "snps" } { print }|line 1: not the header of a gene table
fields|NR == 5 { NF = 14 } { print }|line 5: 14 fields, a gene table has 15
number|NR == 7 { $14 = "0.5x" } { print }|line 7: p_beta is '0.5x', not a number or NA
range|NR == 8 { $15 = "1.5" } { print }|line 8: q 1.5 is not in [0, 1]
tissue|NR == 9 { $2 = "3" } { print }|line 9: tissue '3' is none of 1 to 2
EOF
: >bad.SNP.0.tbt.genes.txt.gz
"$REPORT" bad.SNP.0 --out rep_empty >empty.out 2>empty.err
echo $? >empty.status
status "an empty gene table" empty 1
contains "an empty gene table" empty.err "bad.SNP.0.tbt.genes.txt.gz: the file is empty (0 bytes)"
finish
