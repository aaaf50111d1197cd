# The genotype file read by position (a plain file) and line by line (the same bytes through
# a pipe): the same outputs, with 1 and 7 threads, for files whose lines end in every way
# read_line knows: a last line without a line break, a NUL byte in a SNP line (the run ends
# there with its message) and in a last line without a line break (the line cut at it), a
# blank line, CRLF line ends, a line longer than read_line's 64 KiB pieces, and SNP ranges.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate

"$SIM" --out s --seed 44 --tissues 2 --samples 30,25 --individuals 40 --covariates 1 \
  --genes 12 --snps 700 --chromosomes 1 >/dev/null || fail "simulate"
lines=$(wc -l <s.geno.txt)

printf '%s' "$(cat s.geno.txt)" >nonl.geno
sed '301s/ 1 / 1\x00 /' s.geno.txt >nul.geno
{ head -n "$((lines - 1))" s.geno.txt; tail -n 1 s.geno.txt | tr -d '\n' | sed 's/ 0 / 0\x00 /'; } >nullast.geno
awk 'NR == 401 { print "" } { print }' s.geno.txt >blank.geno
sed 's/$/\r/' s.geno.txt >crlf.geno
awk 'NR == 51 { printf "%s", $0; for (i = 0; i < 70000; i++) printf " "; print ""; next } { print }' \
  s.geno.txt >long.geno

# compare NAME GENO OPTIONS...: the run over GENO as a file and through a pipe, 1 and 7
# threads; the pipe's name is replaced by the file's in the messages.
compare() {
  local name=$1 geno=$2 n how
  shift 2
  for n in 1 7; do
    for how in file pipe; do
      local dir=$name.$how.$n
      rm -rf "$dir" && mkdir "$dir"
      if [ $how = file ]; then
        "$BIN" --expr s.expr.txt --geno "$geno" --matrix s.kinship.txt --cov s.cov.txt \
          --corvane_bin_path /opt/m --output "$dir/r" --nthreads $n "$@" \
          >"$dir.out" 2>"$dir.err" </dev/null
      else
        "$BIN" --expr s.expr.txt --geno <(cat "$geno") --matrix s.kinship.txt --cov s.cov.txt \
          --corvane_bin_path /opt/m --output "$dir/r" --nthreads $n "$@" \
          >"$dir.out" 2>"$dir.err" </dev/null
      fi
      echo $? >"$dir.status"
      sed -i 's/CPU time is  [0-9.]*/CPU time is  T/' "$dir.out"
      sed -i -E "s|/dev/fd/[0-9]+|$geno|g; s|$dir/r|OUT|g" "$dir.out" "$dir.err" "$dir/"* 2>/dev/null
    done
    for f in status out err; do same_file "$name, $n threads: $f" "$name.pipe.$n.$f" "$name.file.$n.$f"; done
    for f in "$name.file.$n"/*; do
      [ "${f##*.}" = sh ] && continue
      CHECKS=$((CHECKS + 1))
      cmp -s "$f" "$name.pipe.$n/${f##*/}" || fail "$name, $n threads: ${f##*/} differs"
    done
  done
}

compare plain s.geno.txt
status "plain: runs" plain.file.7 0
compare nonl nonl.geno
status "no final line break: runs" nonl.file.7 0
same_file "no final line break: the same results" <(gzip -dc nonl.file.7/r.SNP.0.tbt.ps.txt.gz) \
  <(gzip -dc plain.file.7/r.SNP.0.tbt.ps.txt.gz)
compare nul nul.geno --tbtonly
status "NUL byte in a SNP line: fails" nul.file.7 1
contains "NUL byte in a SNP line: the message" nul.file.7.err \
  "Cannot read file nul.geno: it contains a NUL byte, which is not text"
compare nullast nullast.geno --tbtonly
compare blank blank.geno --tbtonly
status "blank line: fails" blank.file.7 1
compare crlf crlf.geno --tbtonly
compare long long.geno --tbtonly
status "long line: runs" long.file.7 0
compare range s.geno.txt --start_snp_index 130 --end_snp_index 560
compare range_nul nul.geno --start_snp_index 290 --tbtonly
finish
