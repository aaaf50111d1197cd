# Wrong, truncated and unreadable input files through the binary: each must end with its
# clear message on its channel and a failure status, and leave nothing that claims success
# (no launch script; no result file when the inputs were still being loaded).
# Cases already in test_driver.sh and test_command_line.sh are not repeated here.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C

# Two tissues of 5 and 4 samples (N = 9): a sharing matrix, three genes, two SNPs and one
# covariate that load and run.
small_inputs
printf '2 5 4\n0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n' >c.txt
mkdir adir

# ends LABEL FILE TEXT: the file ends with the text and a line break. zlib names a stream
# "<fd:N>" in its messages; that descriptor number is left out of the comparison.
ends() {
  CHECKS=$((CHECKS + 1))
  local want="$3"$'\n' got
  got=$(sed -E 's/<fd:[0-9]+>: //' "$2" 2>/dev/null | tail -c "${#want}"; echo x)
  [ "${got%x}" = "$want" ] || { fail "$1: $2 does not end with '$3'"; tail -n 3 "$2" 2>/dev/null; }
}
# lacks LABEL FILE TEXT: the file (if any) does not hold the first line of the text.
lacks() {
  CHECKS=$((CHECKS + 1))
  [ -e "$2" ] || return 0
  ! grep -qF -- "${3%%$'\n'*}" "$2" || fail "$1: $2 holds '$3'"
}
RESULT_SUFFIXES=(tbt.ps.txt.gz mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz)

# fatal LABEL STATUS CHANNEL RESULTS MESSAGE ARGS...: runs with --output x and checks that
# the run ends with STATUS and MESSAGE on CHANNEL (log: "ERROR: " + message on the log and
# on stderr; stderr: on stderr only; stdout: on stdout only). RESULTS: none (no result
# file may exist) or unfinished (result files opened before the fault may be left, but
# none of them is a complete gzip stream, so nothing takes it for a finished result).
# MESSAGE takes printf escapes.
fatal() {
  local label=$1 code=$2 channel=$3 results=$4 message
  printf -v message '%b' "$5"
  shift 5
  rm -f x.SNP.0.*
  run case "$@" --output x --corvane_bin_path /opt/m
  status "$label" case "$code"
  case $channel in
    log)
      ends "$label: log" x.SNP.0.mm.log "ERROR: $message"
      ends "$label: stderr" case.err "ERROR: $message"
      lacks "$label: stdout" case.out "$message" ;;
    stderr)
      ends "$label: stderr" case.err "$message"
      lacks "$label: log" x.SNP.0.mm.log "$message"
      lacks "$label: stdout" case.out "$message" ;;
    stdout)
      ends "$label: stdout" case.out "$message"
      lacks "$label: stderr" case.err "$message"
      lacks "$label: log" x.SNP.0.mm.log "$message" ;;
  esac
  absent "$label: no launch script" x.SNP.0.ombrant.sh
  local suffix
  for suffix in "${RESULT_SUFFIXES[@]}"; do
    case $results in
      none) absent "$label: no result file" "x.SNP.0.$suffix" ;;
      unfinished)
        CHECKS=$((CHECKS + 1))
        [ ! -e "x.SNP.0.$suffix" ] || ! gzip -t "x.SNP.0.$suffix" 2>/dev/null ||
          fail "$label: x.SNP.0.$suffix is a complete gzip file" ;;
    esac
  done
}

# The fixture itself runs; its outputs are the reference for the cases that must load.
run base --expr e.txt --geno g.txt --matrix K.txt --cov c.txt --output base --corvane_bin_path /opt/m
status "fixture runs" base 0
[ "$(gz base.SNP.0.tbt.ps.txt.gz | wc -l)" = 6 ] || fail "fixture: 6 result lines"

# --- Files that cannot be opened or read -------------------------------------------------
fatal "sharing matrix missing" 255 stdout none "Cannot open file nope.K for reading" \
  --expr e.txt --geno g.txt --matrix nope.K
same "sharing matrix missing: nothing on stderr" case.err ""
same "sharing matrix missing: the log stays empty" x.SNP.0.mm.log ""
fatal "expression file missing" 255 stdout none "Cannot open file nope.expr for reading" \
  --expr nope.expr --geno g.txt --matrix K.txt
fatal "covariate file missing" 1 log none "Cannot open file nope.cov for reading" \
  --expr e.txt --geno g.txt --matrix K.txt --cov nope.cov
for opt in expr geno matrix cov; do
  args=(--expr e.txt --geno g.txt --matrix K.txt --cov c.txt)
  case $opt in expr) args[1]=adir ;; geno) args[3]=adir ;; matrix) args[5]=adir ;; cov) args[7]=adir ;; esac
  fatal "directory given as --$opt" 1 log none "Cannot read file adir: Is a directory" "${args[@]}"
done
# A read that fails part-way (I/O error): reading /proc/self/mem from offset 0.
fatal "read error" 1 log none "Cannot read file /proc/self/mem: Input/output error" \
  --expr e.txt --geno g.txt --matrix /proc/self/mem
if [ "$(id -u)" -ne 0 ]; then
  cp K.txt unreadable.K
  chmod 000 unreadable.K
  fatal "unreadable file" 255 stdout none "Cannot open file unreadable.K for reading" \
    --expr e.txt --geno g.txt --matrix unreadable.K
  chmod 600 unreadable.K
else
  echo "note: running as root, where file permissions do not stop reads; unreadable-file case skipped"
fi
# A gzip file cut short through a FIFO is refused like one on disk.
mkfifo e.fifo
timeout 30 sh -c 'gzip -c e.txt | head -c 40 >e.fifo' 2>/dev/null &
fatal "gzip file cut short through a FIFO" 1 log none \
  "Cannot read file e.fifo: unexpected end of file" \
  --expr e.fifo --geno g.txt --matrix K.txt
wait
# A plain file through a FIFO is read as any other.
mkfifo k.fifo
timeout 30 sh -c 'cat K.txt >k.fifo' 2>/dev/null &
run fifo --expr e.txt --geno g.txt --matrix k.fifo --cov c.txt --output fifo --corvane_bin_path /opt/m
wait
status "plain sharing matrix through a FIFO" fifo 0
same "plain FIFO: same results" <(gz fifo.SNP.0.tbt.ps.txt.gz) "$(gz base.SNP.0.tbt.ps.txt.gz)"$'\n'
# Process substitution, gzip and plain: read as the files themselves.
"$BIN" --expr <(gzip -c e.txt) --geno <(gzip -c g.txt) --matrix <(cat K.txt) --cov c.txt \
  --output subst --corvane_bin_path /opt/m >subst.out 2>subst.err </dev/null
echo $? >subst.status
status "inputs through process substitution" subst 0
same "process substitution: same results" <(gz subst.SNP.0.tbt.ps.txt.gz) "$(gz base.SNP.0.tbt.ps.txt.gz)"$'\n'
# The covariate file is read twice (its lines are counted before the design is sized).
"$BIN" --expr e.txt --geno g.txt --matrix K.txt --cov <(cat c.txt) --output x \
  --corvane_bin_path /opt/m >subst_cov.out 2>subst_cov.err </dev/null
echo $? >subst_cov.status
status "covariate file through a pipe" subst_cov 1
contains "covariate file through a pipe: message" subst_cov.err "is read twice, so it cannot be a pipe"

# --- Truncated, binary and empty files ----------------------------------------------------
gzip -c e.txt | head -c 60 >cut.expr.gz
fatal "gzip expression file cut short" 1 log none "Cannot read file cut.expr.gz: unexpected end of file" \
  --expr cut.expr.gz --geno g.txt --matrix K.txt
# A gzip genotype file cut in the middle of its SNP lines: the SNPs before the cut are
# written, the run fails, no launch script.
{ printf '2 5 4\n'; for i in $(seq 1 400); do printf 'rs%d 1 %d 0 1 2 1 0 2 1 0 1\n' "$i" "$i"; done; } | gzip -c >full.geno.gz
head -c "$(($(stat -c %s full.geno.gz) / 2))" full.geno.gz >cut.geno.gz
rm -f x.SNP.0.*
run cutg --tbtonly --expr e.txt --geno cut.geno.gz --matrix K.txt --output x --corvane_bin_path /opt/m
status "gzip genotype file cut short" cutg 1
ends "gzip genotype file cut short: log" x.SNP.0.mm.log "ERROR: Cannot read file cut.geno.gz: unexpected end of file"
printf '\x1f\x8b\x08\x00junkjunkjunk\n' >junk.gz
fatal "gzip magic followed by junk" 1 log none "Cannot read file junk.gz: invalid block type" \
  --expr junk.gz --geno g.txt --matrix K.txt
printf 'g1 1 100 1 2 3\0 4 5 6 7 8 9\ng2 1 1 1 2 3 4 5 6 7 8 9\n' >nul.expr
fatal "NUL byte inside a line" 1 log none "Cannot read file nul.expr: it contains a NUL byte, which is not text" \
  --expr nul.expr --geno g.txt --matrix K.txt
printf '\x7fELF\x02\x01\x01\x00\x00\x00\nmore\n' >elf.geno
fatal "binary genotype file" 1 log none "Cannot read file elf.geno: it contains a NUL byte, which is not text" \
  --expr e.txt --geno elf.geno --matrix K.txt
printf '\xff\xfe\x80abc\x01\x02 \xc3\x28\n' >garbage.K
fatal "binary sharing matrix" 1 log none \
  'Numeric value is expected at line 0 and column 0, but observed \xff\xfe\x80abc\x01\x02' \
  --expr e.txt --geno g.txt --matrix garbage.K
# The last expression line without a line break loads as if it had one.
printf '%s' "$(cat e.txt)" >nonl.expr
run nonl --expr nonl.expr --geno g.txt --matrix K.txt --cov c.txt --output nonl --corvane_bin_path /opt/m
status "expression file without a final line break" nonl 0
same "no final line break: same results" <(gz nonl.SNP.0.tbt.ps.txt.gz) "$(gz base.SNP.0.tbt.ps.txt.gz)"$'\n'
same "no final line break: same effects" <(gz nonl.SNP.0.mm.beta.std.txt.gz) "$(gz base.SNP.0.mm.beta.std.txt.gz)"$'\n'
: >empty
fatal "empty sharing matrix" 1 log none "ERROR : Number of rows 0 or columns 0 is different from 9\n" \
  --expr e.txt --geno g.txt --matrix empty
fatal "empty expression file (no genes)" 1 log none "The number of columns in phenotype (0) does not match with n (9)" \
  --expr empty --geno g.txt --matrix K.txt
contains "no genes: the gene count is shown first" case.out "# of genes = 0"
fatal "empty covariate file" 1 log none "covariate file is empty" \
  --expr e.txt --geno g.txt --matrix K.txt --cov empty
# No SNP line at all: a complete run over nothing (status 0, empty results, the script).
printf '2 5 4\n' >nosnp.geno
run nosnp --expr e.txt --geno nosnp.geno --matrix K.txt --output nosnp --corvane_bin_path /opt/m
status "no SNP lines" nosnp 0
same "no SNP lines: empty results" <(gz nosnp.SNP.0.tbt.ps.txt.gz; gz nosnp.SNP.0.mm.beta.std.txt.gz) ""
same "no SNP lines: the log names the run model only" nosnp.SNP.0.mm.log \
  "Run model: sample-sized (r = 9 groups of identical rows among N = 9 samples, more than N/2)"$'\n'
contains "no SNP lines: the no-pair warning" nosnp.err "WARNING: no SNP-gene pair was tested: the genotype file has no SNP line at the start index 0 or after it"

# --- Tissue line and sharing matrix --------------------------------------------------------
printf '2 2147483647 1\n' >huge.geno
fatal "sample counts beyond 32 bits" 1 log none \
  "The total number of samples in tissue information file exceeds 2147483647" \
  --expr e.txt --geno huge.geno --matrix K.txt
head -n 3 K.txt >rect.K
fatal "sharing matrix not square" 1 log none "ERROR : Number of rows 3 or columns 9 is different from 9\n" \
  --expr e.txt --geno g.txt --matrix rect.K
awk 'NR == 1 { $3 = 0.5 } { print }' K.txt >asym.K
fatal "sharing matrix not symmetric" 1 stderr none \
  "FATAL ERROR : Kinship matrix (2,0) and (0,2) must be the same, but actually different as 0.500000 and 0.100000" \
  --expr e.txt --geno g.txt --matrix asym.K
awk 'NR == 1 { $3 = "0.1000009" } { print }' K.txt >nearly.K
run nearly --tbtonly --expr e.txt --geno g.txt --matrix nearly.K --output nearly --corvane_bin_path /opt/m
status "a difference within the tolerance is accepted" nearly 0
awk 'NR == 2 { NF = 8 } { print }' K.txt >ragged.K
fatal "sharing matrix line too short" 1 log none "The column size 8 do not match to 9 at line 2\n" \
  --expr e.txt --geno g.txt --matrix ragged.K
awk 'NR == 2 { print "" } { print }' K.txt >blank.K
fatal "blank line in the sharing matrix" 1 log none "The column size 0 do not match to 9 at line 2\n" \
  --expr e.txt --geno g.txt --matrix blank.K
awk 'NR == 2 { $3 = "abc" } { print }' K.txt >word.K
fatal "word in the sharing matrix" 1 log none "Numeric value is expected at line 1 and column 2, but observed abc" \
  --expr e.txt --geno g.txt --matrix word.K

# --- Expression file -----------------------------------------------------------------------
awk 'NR == 2 { $5 = "x1" } { print }' e.txt >word.expr
fatal "word in the expression file" 1 log none "Numeric value is expected at line 1 and column 4, but observed x1" \
  --expr word.expr --geno g.txt --matrix K.txt
awk 'NR == 2 { print "" } { print }' e.txt >blank.expr
fatal "blank line in the expression file" 1 log none "Number of header columns are 3, but only 0 columns were observed\n" \
  --expr blank.expr --geno g.txt --matrix K.txt
awk 'NR == 3 { NF = 11 } { print }' e.txt >ragged.expr
fatal "expression line too short" 1 log none "The column size 8 do not match to 9 at line 3\n" \
  --expr ragged.expr --geno g.txt --matrix K.txt

awk 'NR == 1 { $3 = "3000000000" } { print }' e.txt >far.expr
fatal "gene position beyond the int range" 1 log none "The expression file far.expr, line 1: the position '3000000000' is outside the int range (-2147483648 to 2147483647)" \
  --expr far.expr --geno g.txt --matrix K.txt

# --- SNP lines: the run fails part-way, after the SNPs before the bad line ----------------
while IFS='|' read -r line message; do
  printf '2 5 4\nrs1 1 100 0 1 2 1 0 2 1 0 1\n%b' "$line" >bad.geno
  fatal "SNP line '$line'" 1 log unfinished "$message" --expr e.txt --geno bad.geno --matrix K.txt
  same "SNP line '$line': log" <(grep -v '^Run model: ' x.SNP.0.mm.log | head -n 1) "Processing SNP = rs1, chr = 1, pos = 100"$'\n'
done <<'CASES'
\n|line in genotype file is empty
   \t\n|line in genotype file is empty
rs2\n|Expect chromosome info in the genotype file, but encounter the end of line
rs2 1\n|Expect position info in the genotype file, but encounter the end of line
rs2 1 200 0 1 2 1 0 2 1 0|Expect more genotype in the genotype file, but encounter the end of line: line 3 of bad.geno (SNP rs2) has 8 genotype values, the tissue line gives 9 samples
rs2 1 200 0 1 2 1 0 2 1 0 1 2\n|Too many genotypes in the genotype file: line 3 of bad.geno (SNP rs2) has 10 genotype values, the tissue line gives 9 samples
rs2 rs2 1 200 0 1 2 1 0 2 1 0 1\n|The genotype file bad.geno, line 3: the chromosome 'rs2' is none of 1-22, X, Y, M, MT (with or without chr) nor an integer
rs2 1 3000000000 0 1 2 1 0 2 1 0 1\n|The genotype file bad.geno, line 3 (SNP rs2): the position '3000000000' is outside the int range (-2147483648 to 2147483647)
rs2 1 200 0 1 3 1 0 2 1 0 1\n|Only 0,1,2,9 are expected for genotypes in non-dosage mode, but 3 is observed
rs2 1 200 0 1 0.0 1 0 2 1 0 1\n|Only 0,1,2,9 are expected for genotypes in non-dosage mode, but 0.0 is observed
rs2 1 200 0 1 NA 1 0 2 1 0 1\n|Only 0,1,2,9 are expected for genotypes in non-dosage mode, but NA is observed
CASES

# With --dosage every value is a complete finite number: NA, 0.5x or nan would read as a number.
while IFS='|' read -r line message; do
  printf '2 5 4\nrs1 1 100 0 1 2 1 0 2 1 0 1\n%b' "$line" >bad.geno
  fatal "dosage line '$line'" 1 log unfinished "$message" --dosage --expr e.txt --geno bad.geno --matrix K.txt
done <<'CASES'
rs2 1 200 0 1 NA 1 0 2 1 0 1\n|The genotype file bad.geno, line 3 (SNP rs2), genotype value 3: the dosage 'NA' is not a finite number
rs2 1 200 0.5x 1 2 1 0 2 1 0 1\n|The genotype file bad.geno, line 3 (SNP rs2), genotype value 1: the dosage '0.5x' is not a finite number
rs2 1 200 0 1 2 1 0 2 1 0 nan\n|The genotype file bad.geno, line 3 (SNP rs2), genotype value 9: the dosage 'nan' is not a finite number
rs2 1 200 0 1 2 1 0 2 1 0 1 0.5\n|Too many genotypes in the genotype file: line 3 of bad.geno (SNP rs2) has 10 genotype values, the tissue line gives 9 samples
CASES

# --- Covariate file ------------------------------------------------------------------------
while IFS='|' read -r content results message; do
  printf '%b' "$content" >bad.cov
  fatal "covariate file '$content'" 1 log "$results" "$message" \
    --expr e.txt --geno g.txt --matrix K.txt --cov bad.cov
done <<'CASES'
\n0.1 0.2\n|unfinished|The first line of covariate file bad.cov is blank, but it must hold the number of tissues and the sample count of each tissue
3 5 4\n|unfinished|The number of tissues in covariate file (3) is not same as that in tissue information file (2)
2 5 3\n|unfinished|The number of samples in covariate file (3) is not same as that in tissue information file (4)
2 5 4 1\n|unfinished|The number of tissues in covariate file is greater than 2
2 5\n|unfinished|The number of tissues in covariate file is not 2
2 5 4\n0.1 0.2 0.3\n|unfinished|Expect more number in the covariate file, but encounter the end of line: line 2 of bad.cov has 3 values, the tissue line gives 9 samples
2 5 4\n\n|unfinished|Expect more number in the covariate file, but encounter the end of line: line 2 of bad.cov has 0 values, the tissue line gives 9 samples
2 5 4\n1 2 3 4 5 6 7 8 9 10\n|unfinished|Too many numbers in the covariate file: line 2 of bad.cov has 10 values, the tissue line gives 9 samples
2 5 4\n1 2 3 NA 5 6 7 8 9\n|unfinished|The covariate file bad.cov, line 2, column 4: 'NA' is not a finite number
2 5 4\n1 male 3 4 5 6 7 8 9\n|unfinished|The covariate file bad.cov, line 2, column 2: 'male' is not a finite number
2 5 4\nPC1 1 2 3 4 5 6 7 8 9\n|unfinished|The covariate file bad.cov, line 2, column 1: 'PC1' is not a finite number; the first field of every covariate line is text, so the file seems to have a label column: corvane-prep --cov converts such tables
2 5 4\n1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6 7 8 9\n|none|Tissue 1 has 5 samples, but its fit has 5 parameters (intercept, 3 covariates, SNP): every tissue needs more samples than parameters
CASES

finish
