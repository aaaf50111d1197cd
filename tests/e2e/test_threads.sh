# Threads: every output of a run with 2 or 7 threads equals that of one thread (result files
# byte for byte, compressed bytes too; the log; the launch script; stdout but for the CPU
# times of its timing lines; stderr), in every mode, with skipped SNPs, SNPs without genes in
# their window and SNP ranges; the files read whole by zcat, Python's gzip and Java's
# GZIPInputStream; faults and signals end a threaded run as they end a one-thread run; input
# files of many batches of lines read alike, and their first fault reported alike.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate

"$SIM" --out s --seed 41 --tissues 3 --samples 40,35,45 --individuals 50 --covariates 2 \
  --genes 30 --snps 600 --chromosomes 2 --missing-rate 0.01 >/dev/null || fail "simulate"
"$SIM" --out d --seed 42 --tissues 2 --samples 30,25 --covariates 1 --genes 8 --snps 300 \
  --dosage >/dev/null || fail "simulate dosages"
# Special SNP lines among the simulated ones: every call missing (skipped), constant in
# tissue 2 (skipped by the mixed model), on a chromosome without genes (no pair with
# --cisonly).
awk 'NR == 51 { $2 = 1; for (i = 4; i <= NF; i++) $i = 9 }
     NR == 202 { for (i = 44; i <= 78; i++) $i = 1 }
     NR == 303 { $2 = 3 }
     { print }' s.geno.txt >s.tmp && mv s.tmp s.geno.txt

# runs NAME SET OPTIONS...: the run with 1, 2 and 7 threads, under NAME.1/ NAME.2/ NAME.7/.
runs() {
  local name=$1 set=$2 n opts
  shift 2
  for n in 1 2 7; do
    rm -rf "$name.$n" && mkdir "$name.$n"
    opts=(--expr $set.expr.txt --geno $set.geno.txt --matrix $set.kinship.txt
          --corvane_bin_path /opt/m --output "$name.$n/r" --nthreads $n "$@")
    [ -e $set.cov.txt ] && opts+=(--cov $set.cov.txt)
    "$BIN" "${opts[@]}" >"$name.$n.out" 2>"$name.$n.err" </dev/null
    echo $? >"$name.$n.status"
    sed -i 's/CPU time is  [0-9.]*/CPU time is  T/' "$name.$n.out"
    sed -i "s|$name\.$n/r|OUT|g" "$name.$n.err" "$name.$n/"*.ombrant.sh 2>/dev/null
  done
}

# identical NAME: the outputs of the thread counts agree.
identical() {
  local name=$1 n f
  for n in 2 7; do
    for f in status out err; do same_file "$name, $n threads: $f" "$name.$n.$f" "$name.1.$f"; done
    CHECKS=$((CHECKS + 1))
    [ "$(cd "$name.1" && ls)" = "$(cd "$name.$n" && ls)" ] || fail "$name, $n threads: other files"
    for f in "$name.1"/*; do
      CHECKS=$((CHECKS + 1))
      cmp -s "$f" "$name.$n/${f##*/}" || fail "$name, $n threads: ${f##*/} differs"
    done
  done
}

while IFS='|' read -r name set opts; do
  # shellcheck disable=SC2086
  runs "$name" "$set" $opts
  status "$name: one thread" "$name.1" 0
  identical "$name"
done <<'CASES'
default|s|
tbtonly|s|--tbtonly
heuristic|s|--heuristic
old|s|--old_random_effects --heuristic
cis|s|--cisonly 1000000
range|s|--start_snp_index 100 --end_snp_index 450 --cisonly 1500000
dosage|d|--dosage --heuristic
literal|s|--literal --end_snp_index 40
CASES
contains "the all-missing SNP is skipped" default.1/r.SNP.0.mm.log "No observed genotype call in SNP"
contains "the constant SNP is skipped" default.1/r.SNP.0.mm.log "Error while doing eigen decomposition of SNP"

# The files read whole by zcat, Python's gzip and Java's GZIPInputStream.
if command -v javac >/dev/null && command -v java >/dev/null; then
  mkdir -p java
  cat >java/GzipText.java <<'JAVA'
import java.io.*;
import java.util.zip.GZIPInputStream;
// Writes the decompressed content of a gzip file to stdout.
public class GzipText {
  public static void main(String[] args) throws IOException {
    try (InputStream in = new GZIPInputStream(new BufferedInputStream(new FileInputStream(args[0])))) {
      byte[] buffer = new byte[1 << 16];
      int n;
      while ((n = in.read(buffer)) > 0) System.out.write(buffer, 0, n);
    }
    System.out.flush();
  }
}
JAVA
  javac -d java java/GzipText.java || fail "javac"
  readers="java python"
else
  echo "note: no Java compiler; the Java reader check is skipped"
  readers=python
fi
for f in default.7/r.SNP.0.tbt.ps.txt.gz default.7/r.SNP.0.mm.beta.std.txt.gz heuristic.7/r.SNP.0.mm.sigmag.txt.gz; do
  gzip -dc "$f" >zcat.txt
  for reader in $readers; do
    case $reader in
      java) java -cp java GzipText "$f" >reader.txt ;;
      python) python3 -c 'import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' "$f" >reader.txt ;;
    esac
    same_file "$reader reads $f whole" reader.txt zcat.txt
  done
done
# The same text compressed again in other write sizes gives the same bytes: the blocks
# depend on the text only (the merge of a split run relies on it).
CHECKS=$((CHECKS + 1))
[ "$(gzip -dc default.1/r.SNP.0.tbt.ps.txt.gz | wc -c)" -gt 262144 ] ||
  fail "the tissue-by-tissue text spans more than one block"

# A bad SNP line met by a late worker: the same message, status and files as one thread,
# nothing of a later SNP.
awk 'NR == 480 { $10 = 7 } { print }' s.geno.txt >bad.geno.txt
for n in 1 7; do
  rm -rf bad.$n && mkdir bad.$n
  "$BIN" --expr s.expr.txt --geno bad.geno.txt --matrix s.kinship.txt --cov s.cov.txt \
    --corvane_bin_path /opt/m --output bad.$n/r --nthreads $n >bad.$n.out 2>bad.$n.err </dev/null
  echo $? >bad.$n.status
  sed -i 's/CPU time is  [0-9.]*/CPU time is  T/' bad.$n.out
done
status "bad SNP line: status" bad.7 1
ends_with_error=$(tail -n 1 bad.7.err)
CHECKS=$((CHECKS + 1))
[ "$ends_with_error" = "ERROR: Only 0,1,2,9 are expected for genotypes in non-dosage mode, but 7 is observed" ] ||
  fail "bad SNP line: last stderr line '$ends_with_error'"
for f in out err status; do same_file "bad SNP line, 7 threads: $f" bad.7.$f bad.1.$f; done
for f in bad.1/*; do
  CHECKS=$((CHECKS + 1))
  cmp -s "$f" "bad.7/${f##*/}" || fail "bad SNP line, 7 threads: ${f##*/} differs"
done
absent "bad SNP line: no launch script" bad.7/r.SNP.0.ombrant.sh
CHECKS=$((CHECKS + 1))
! grep -q "Processing SNP = rs480," bad.7/r.SNP.0.mm.log || fail "bad SNP line: a later SNP was logged"
contains "bad SNP line: the SNP before it was analysed" bad.7/r.SNP.0.mm.log "Processing SNP = rs478,"

# Input files of more lines than one thread's batch (the sharing matrix and the expression
# file are parsed in batches of 256 lines per thread, the covariate lines on the threads):
# the same outputs, and a fault late in a file the same message and status as one thread.
"$SIM" --out b --seed 43 --tissues 3 --samples 220,200,210 --individuals 300 --covariates 12 \
  --genes 2000 --snps 40 --chromosomes 1 >/dev/null || fail "simulate the large inputs"
runs big b --cisonly 200000
status "large inputs: one thread" big.1 0
identical big
# late_fault NAME FILE AWK: FILE of set b edited by AWK, run with 1 and 7 threads.
late_fault() {
  local name=$1 file=$2 edit=$3 n
  awk "$edit" "b.$file.txt" >"late.$file.txt"
  for n in 1 7; do
    rm -rf "$name.$n" && mkdir "$name.$n"
    local -a in=(--expr b.expr.txt --geno b.geno.txt --matrix b.kinship.txt --cov b.cov.txt)
    case $file in
      expr) in[1]=late.expr.txt ;;
      kinship) in[5]=late.kinship.txt ;;
      cov) in[7]=late.cov.txt ;;
    esac
    "$BIN" "${in[@]}" --corvane_bin_path /opt/m --output "$name.$n/r" --nthreads $n \
      >"$name.$n.out" 2>"$name.$n.err" </dev/null
    echo $? >"$name.$n.status"
  done
  CHECKS=$((CHECKS + 1))
  [ "$(cat "$name.1.status")" != 0 ] || fail "$name: the fault is not refused"
  for f in out err status; do same_file "$name, 7 threads: $f" "$name.7.$f" "$name.1.$f"; done
}
late_fault late_expr expr 'NR == 1990 { $9 = "x" } NR == 1995 { NF = 20 } { print }'
contains "late expression fault: the first in the file" late_expr.7.err "Numeric value is expected at line 1989 and column 8, but observed x"
late_fault late_count expr 'NR == 1700 { NF = 20 } NR == 1900 { $9 = "x" } { print }'
contains "late column count: before the later token" late_count.7.err "The column size 17 do not match to 630 at line 1700"
late_fault late_kinship kinship 'NR == 600 { $3 = $3 + 0.5 } NR == 620 { $5 = $5 + 0.5 } { print }'
contains "late asymmetry: the first pair" late_kinship.7.err "Kinship matrix (599,2) and (2,599)"
late_fault late_cov cov 'NR == 12 { $300 = "x" } NR == 13 { NF = 10 } { print }'
contains "late covariate fault: the first line" late_cov.7.err "line 12, column 300: 'x' is not a finite number"

# A full device under a result file.
rm -rf full && mkdir full
ln -s /dev/full full/r.SNP.0.mm.beta.std.txt.gz
run full --expr s.expr.txt --geno s.geno.txt --matrix s.kinship.txt --cov s.cov.txt \
  --corvane_bin_path /opt/m --output full/r --nthreads 7
status "full device, 7 threads" full 1
CHECKS=$((CHECKS + 1))
[ "$(tail -n 1 full.err)" = "ERROR: Cannot write to file full/r.SNP.0.mm.beta.std.txt.gz" ] ||
  fail "full device, 7 threads: last stderr line '$(tail -n 1 full.err)'"
absent "full device, 7 threads: no launch script" full/r.SNP.0.ombrant.sh

# SIGTERM ends a threaded run at once, with the signal's status and no launch script.
awk 'NR == 1 { print; next } { for (r = 0; r < 20; r++) { $1 = "x" r "_" NR; print } }' s.geno.txt >long.geno.txt
rm -rf term && mkdir term
"$BIN" --expr s.expr.txt --geno long.geno.txt --matrix s.kinship.txt --cov s.cov.txt \
  --corvane_bin_path /opt/m --output term/r --nthreads 7 >term.out 2>term.err </dev/null &
pid=$!
for i in $(seq 1 200); do
  grep -q "Processing SNP" term/r.SNP.0.mm.log 2>/dev/null && break
  sleep 0.05
done
started=$(date +%s%N)
kill -TERM "$pid"
wait "$pid"
echo $? >term.status
took=$((($(date +%s%N) - started) / 1000000))
status "SIGTERM: status" term 143
absent "SIGTERM: no launch script" term/r.SNP.0.ombrant.sh
CHECKS=$((CHECKS + 1))
[ "$took" -lt 5000 ] || fail "SIGTERM: the run took $took ms to end"
finish
