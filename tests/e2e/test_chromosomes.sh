# Chromosome fields of the genotype and expression files: chr-prefixed names and X, Y,
# M/MT read as corvane-prep writes them (X = 23, Y = 24, MT = 25), so every spelling pairs
# the same SNPs and genes under --cisonly; any other name ends the run, naming the file,
# the line and the value.
source "$(dirname "$0")/lib.sh"

# Two tissues (4 and 3 samples). SNPs and genes share positions across chromosomes, so a
# chromosome read wrongly pairs a SNP with a gene of another chromosome.
identity() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) { for (j = 0; j < n; j++) printf "%s%d", (j ? " " : ""), (i == j); printf "\n" } }'
}
identity 7 >K.txt
cat >g.num <<'G'
2 4 3
s22 22 1000 0 1 2 1 0 2 1
sX 23 1000 2 1 0 1 1 2 0
sY 24 1000 1 0 2 1 2 2 0
sMT 25 1000 0 2 1 1 0 1 2
s1 1 1000 1 1 0 2 0 1 2
G
cat >e.num <<'E'
g22 22 1100 0.1 0.5 0.9 0.2 1.1 0.4 0.3
gX 23 900 1.0 0.2 0.4 0.8 0.6 0.1 0.7
gY 24 1000 0.3 0.4 0.1 0.9 0.2 0.8 0.5
gMT 25 1050 0.7 0.3 0.2 0.6 0.9 0.5 0.4
g1 1 1000 0.2 0.6 0.4 0.3 0.8 0.1 0.9
g2 2 1000 0.5 0.9 0.3 0.2 0.4 0.6 0.1
E
# spell STYLE FILE: the file with its chromosome column (field 2, not on the tissue line)
# written in STYLE, one word per code 22 23 24 25 1 2.
spell() {
  awk -v names="$1" 'BEGIN { split(names, w, ","); split("22,23,24,25,1,2", c, ","); for (i in c) m[c[i]] = w[i] }
    /^[^ ]+ [0-9]+ [0-9]+ / && $2 in m { $2 = m[$2] } { print }' "$2"
}
declare -A STYLE=(
  [num]="22,23,24,25,1,2"
  [chr]="chr22,chrX,chrY,chrM,chr1,chr2"
  [plain]="22,X,Y,MT,1,2"
  [mixed]="Chr22,chrx,CHRY,chrMT,1,CHR2"
  [lower]="chr22,x,y,mt,chr1,2"
)

run ref --tbtonly --cisonly 200 --expr e.num --geno g.num --matrix K.txt --output ref --corvane_bin_path /opt/m
status "numeric chromosomes" ref 0
same "numeric chromosomes: only same-chromosome pairs within the window" \
  <(gz ref.SNP.0.tbt.ps.txt.gz | cut -d' ' -f1) $'s22:g22\nsX:gX\nsY:gY\nsMT:gMT\ns1:g1\n'

for pair in chr:chr plain:num num:chr mixed:plain lower:mixed chr:num; do
  gs=${pair%:*} es=${pair#*:}
  spell "${STYLE[$gs]}" g.num >g.txt
  spell "${STYLE[$es]}" e.num >e.txt
  run alt --tbtonly --cisonly 200 --expr e.txt --geno g.txt --matrix K.txt --output alt --corvane_bin_path /opt/m
  status "genotypes $gs, genes $es" alt 0
  same_file "genotypes $gs, genes $es: the same results" <(gz alt.SNP.0.tbt.ps.txt.gz) <(gz ref.SNP.0.tbt.ps.txt.gz)
  same_file "genotypes $gs, genes $es: the same log" alt.SNP.0.mm.log ref.SNP.0.mm.log
done
contains "the log shows the code read" ref.SNP.0.mm.log "Processing SNP = sX, chr = 23, pos = 1000"

# A name that is none of these ends the run: a SNP line when it is read, a gene at start-up.
while IFS='|' read -r value; do
  awk -v v="$value" 'NR == 4 { $2 = v } { print }' g.num >bad.geno
  rm -f bad.SNP.*
  run badg --tbtonly --start_snp_index 1 --expr e.num --geno bad.geno --matrix K.txt --output bad --corvane_bin_path /opt/m
  status "SNP chromosome '$value'" badg 1
  message="ERROR: The genotype file bad.geno, line 4: the chromosome '$value' is none of 1-22, X, Y, M, MT (with or without chr) nor an integer"
  same "SNP chromosome '$value': log" <(tail -n 1 bad.SNP.1.mm.log) "$message"$'\n'
  same "SNP chromosome '$value': stderr" <(tail -n 1 badg.err) "$message"$'\n'
  absent "SNP chromosome '$value': no launch script" bad.SNP.1.ombrant.sh

  awk -v v="$value" 'NR == 2 { $2 = v } { print }' e.num >bad.expr
  rm -f bad.SNP.*
  run bade --expr bad.expr --geno g.num --matrix K.txt --output bad --corvane_bin_path /opt/m
  status "gene chromosome '$value'" bade 1
  same "gene chromosome '$value': log" bad.SNP.0.mm.log "ERROR: The expression file bad.expr, line 2: the chromosome '$value' is none of 1-22, X, Y, M, MT (with or without chr) nor an integer"$'\n'
  absent "gene chromosome '$value': no result file" bad.SNP.0.tbt.ps.txt.gz
done <<'CASES'
chrUn
chr23
1e3
chr1_random
2147483648
CASES

finish
