# The gene-level pass (--permute) and --tbt_stats through the binaries: every file of a run
# with 1 and 7 threads is the same, byte for byte, in a --tbtonly and a full run; a run split
# into chunks at multiples of 128 SNPs and merged by corvane-merge gives one run's files (the
# gene table, the permutation bests and the --tbt_stats table with its header once), and a
# split that cuts a block is refused; corvane-merge --suffixes lists the new files; the new options refuse bad values and
# combinations before the log exists, as the other option errors do; a run that fails leaves
# no gene table of an earlier run; corvane-merge refuses a permutation file that is cut
# short, corrupt, of another seed or no permutation file, and a table chunk without its
# header. The numbers themselves are checked against a reference in tests/permute/test_run.py.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
SIM=$BUILD/corvane-simulate
MERGE=$BUILD/corvane-merge

"$SIM" --out s --seed 17 --tissues 3 --samples 40,35,45 --covariates 2 --genes 30 --snps 600 \
  --chromosomes 2 --missing-rate 0.01 >/dev/null || fail "simulate"
# A SNP without a call (skipped), one constant in tissue 2 (skipped by the mixed model).
awk 'NR == 51 { for (i = 4; i <= NF; i++) $i = 9 }
     NR == 202 { for (i = 44; i <= 78; i++) $i = 1 }
     { print }' s.geno.txt >s.tmp && mv s.tmp s.geno.txt
inputs=(--expr s.expr.txt --geno s.geno.txt --matrix s.kinship.txt --cov s.cov.txt
        --corvane_bin_path /opt/m)
TBT=(--tbtonly --cisonly 1000000 --permute 200 --seed 5 --tbt_stats)
FULL=(--cisonly 1000000 --permute 50 --tbt_stats --heuristic)

# runs NAME OPTIONS...: 1 and 7 threads under NAME.1/ and NAME.7/.
runs() {
  local name=$1 n
  shift
  for n in 1 7; do
    rm -rf "$name.$n" && mkdir "$name.$n"
    "$BIN" "${inputs[@]}" --output "$name.$n/r" --nthreads $n "$@" >"$name.$n.out" 2>"$name.$n.err" </dev/null
    echo $? >"$name.$n.status"
    sed -i 's/CPU time is  [0-9.]*/CPU time is  T/' "$name.$n.out"
    sed -i "s|$name\.$n/r|OUT|g" "$name.$n.err" "$name.$n/"*.ombrant.sh 2>/dev/null
  done
  status "$name: one thread" "$name.1" 0
  for f in status out err; do same_file "$name, 7 threads: $f" "$name.7.$f" "$name.1.$f"; done
  CHECKS=$((CHECKS + 1))
  [ "$(cd "$name.1" && ls)" = "$(cd "$name.7" && ls)" ] || fail "$name, 7 threads: other files"
  for f in "$name.1"/*; do
    CHECKS=$((CHECKS + 1))
    cmp -s "$f" "$name.7/${f##*/}" || fail "$name, 7 threads: ${f##*/} differs"
  done
}
runs tbt "${TBT[@]}"
runs full "${FULL[@]}"
for f in tbt.genes.txt.gz tbt.permutations tbt.stats.txt.gz; do
  present "tbtonly: $f" tbt.1/r.SNP.0.$f
  present "full run: $f" full.1/r.SNP.0.$f
done
present "full run: the launch script" full.1/r.SNP.0.ombrant.sh
contains "the gene-level pass is announced" tbt.1.out "Corvane will permute the samples of each tissue 200 times (seed 5) for the gene-level pass"
same "the gene table's header" <(gz tbt.1/r.SNP.0.tbt.genes.txt.gz | head -n 1) \
  $'gene\ttissue\tn_snps\tlead_snp\tlead_distance\tlead_beta\tlead_se\tlead_p\tdf\teffective_df\tbeta_shape1\tbeta_shape2\tp_empirical\tp_beta\tq\n'
CHECKS=$((CHECKS + 1))
[ "$(gz tbt.1/r.SNP.0.tbt.genes.txt.gz | wc -l)" = $((1 + 30 * 3)) ] || fail "a gene-table line per gene and tissue"
CHECKS=$((CHECKS + 1))
[ "$(gz tbt.1/r.SNP.0.tbt.stats.txt.gz | wc -l)" = $((1 + 3 * $(gz tbt.1/r.SNP.0.tbt.ps.txt.gz | wc -l))) ] ||
  fail "a --tbt_stats line per pair and tissue, and a header"
# The full run skips the SNP constant in tissue 2: its genes count one cis SNP fewer.
CHECKS=$((CHECKS + 1))
[ "$(gz tbt.1/r.SNP.0.tbt.genes.txt.gz | awk 'NR > 1 { s += $3 } END { print s }')" -gt \
  "$(gz full.1/r.SNP.0.tbt.genes.txt.gz | awk 'NR > 1 { s += $3 } END { print s }')" ] ||
  fail "the full run's SNP skipped by the mixed model is no cis SNP of the pass"

# A split run: chunks at multiples of 128 SNPs, merged; a run from SNP 77 on split at 256.
mkdir -p c
for range in "0 128" "128 384" "384 1000" "77 256" "256 1000"; do
  set -- $range
  "$BIN" "${inputs[@]}" "${TBT[@]}" --output c/a -s "$1" -e "$2" >/dev/null 2>&1 || fail "chunk $1"
done
"$BIN" "${inputs[@]}" "${TBT[@]}" --output from77 -s 77 >/dev/null 2>&1 || fail "the run from 77"
"$MERGE" --chunks c/a.SNP.77 c/a.SNP.256 -- "${inputs[@]}" "${TBT[@]}" -s 77 --output m77 \
  >m77.out 2>m77.err || fail "the merge of the run from 77"
for f in from77.SNP.77.*; do
  CHECKS=$((CHECKS + 1))
  cmp -s "$f" "m77${f#from77}" || fail "merged from 77: ${f#from77.SNP.77.} differs from one run's"
done
same "--chunk-multiple with --permute" <("$MERGE" --chunk-multiple -- --tbtonly --cisonly 1 --permute 5) $'128\n'
same "--chunk-multiple without" <("$MERGE" --chunk-multiple -- --tbtonly --cisonly 1) $'1\n'
"$MERGE" --chunks c/a.SNP.0 c/a.SNP.128 c/a.SNP.384 -- "${inputs[@]}" "${TBT[@]}" --output m \
  >m.out 2>m.err
echo $? >m.status
status "merge of the split run" m 0
CHECKS=$((CHECKS + 1))
[ "$(ls m.SNP.0.* | sed 's/^m//')" = "$(cd tbt.1 && ls r.SNP.0.* | sed 's/^r//')" ] || fail "the merge writes the run's files"
for f in tbt.1/r.SNP.0.*; do
  CHECKS=$((CHECKS + 1))
  cmp -s "$f" "m${f#tbt.1/r}" || fail "merged: ${f#tbt.1/r.SNP.0.} differs from one run's"
done
same "--suffixes lists the new files" <("$MERGE" --suffixes -- --tbtonly --cisonly 1 --permute 5 --tbt_stats) \
  $'tbt.ps.txt.gz\nmm.corr.txt.gz\ntbt.stats.txt.gz\ntbt.genes.txt.gz\ntbt.permutations\nmm.log\n'

# Bad values and combinations: before the log exists, status 255.
while IFS='|' read -r options message; do
  rm -f bad.SNP.*
  # shellcheck disable=SC2086
  run badopt --output bad $options
  status "$options" badopt 255
  same "$options: stderr" badopt.err "ERROR: $message"$'\n'
  same "$options: stdout" badopt.out ""
  [ -z "$(ls bad.SNP.* 2>/dev/null)" ] || fail "$options: a log was created"
done <<'CASES'
--permute 100|--permute needs --cisonly: the permutations are over each gene's cis SNPs
--permute 100 --tbtonly|--permute needs --cisonly: the permutations are over each gene's cis SNPs
--cisonly 1000 --permute 0|--permute takes a whole number from 1 to 1000000, but its value is '0'
--cisonly 1000 --permute -5|--permute takes a whole number from 1 to 1000000, but its value is '-5'
--cisonly 1000 --permute 1e3|--permute takes a whole number from 1 to 1000000, but its value is '1e3'
--cisonly 1000 --permute 1000001|--permute takes a whole number from 1 to 1000000, but its value is '1000001'
--cisonly 1000 --permute abc|--permute takes a whole number from 1 to 1000000, but its value is 'abc'
--cisonly 1000 --permute 10 --seed 1.5|--seed takes a whole number from -9223372036854775808 to 9223372036854775807, but its value is '1.5'
--cisonly 1000 --permute 10 --seed 99999999999999999999|--seed takes a whole number from -9223372036854775808 to 9223372036854775807, but its value is '99999999999999999999'
--cisonly 1000 --permute 10 --pi0 0|--pi0 takes a number above 0 and at most 1, but its value is '0'
--cisonly 1000 --permute 10 --pi0 1.5|--pi0 takes a number above 0 and at most 1, but its value is '1.5'
--cisonly 1000 --permute 10 --pi0 nan|--pi0 takes a number above 0 and at most 1, but its value is 'nan'
--cisonly 1000 --permute 10 --pi0 0.5x|--pi0 takes a number above 0 and at most 1, but its value is '0.5x'
--cisonly 1000 --seed 3|--seed is the seed of the permutations: it needs --permute
--cisonly 1000 --pi0 1|--pi0 is the pi0 of the gene-level q-values: it needs --permute
CASES
# --tbt, its shortened form from before --tbt_stats, is still --tbtonly.
small_inputs
run tbtshort --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --output ts --tbt
status "--tbt" tbtshort 0
absent "--tbt is --tbtonly: no launch script" ts.SNP.0.ombrant.sh
absent "--tbt is --tbtonly: no effect file" ts.SNP.0.mm.beta.std.txt.gz
run pi0ok --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --output pk --tbtonly \
  --cisonly 1000 --permute 20 --pi0 0.25 --seed -9223372036854775808
status "--pi0 0.25 and the smallest seed" pi0ok 0

# A run that fails leaves no gene table or permutation bests of an earlier run under its
# prefix (they are written at the end); a run without --permute removes them too.
mkdir -p stale
"$BIN" "${inputs[@]}" "${TBT[@]}" --output stale/r >/dev/null 2>&1 || fail "stale: first run"
present "stale: the first run's gene table" stale/r.SNP.0.tbt.genes.txt.gz
awk 'NR == 300 { $10 = 7 } { print }' s.geno.txt >bad.geno.txt
"$BIN" "${inputs[@]/s.geno.txt/bad.geno.txt}" "${TBT[@]}" --output stale/r >stale.out 2>stale.err
echo $? >stale.status
status "stale: the failing run" stale 1
absent "stale: no gene table after the failure" stale/r.SNP.0.tbt.genes.txt.gz
absent "stale: no permutation bests after the failure" stale/r.SNP.0.tbt.permutations
"$BIN" "${inputs[@]}" "${TBT[@]}" --output stale/r >/dev/null 2>&1 || fail "stale: third run"
"$BIN" "${inputs[@]}" --tbtonly --cisonly 1000000 --output stale/r >/dev/null 2>&1 || fail "stale: fourth run"
absent "stale: a run without --permute removes the gene table" stale/r.SNP.0.tbt.genes.txt.gz
absent "stale: ... and the tissue-by-tissue statistics" stale/r.SNP.0.tbt.stats.txt.gz

# corvane-merge refuses what is not a chunk of this run, and leaves nothing.
mkchunks() { rm -rf "$1" && mkdir "$1" && cp c/a.SNP.* "$1/"; }
mkchunks cut && head -c 5000 c/a.SNP.128.tbt.permutations >cut/a.SNP.128.tbt.permutations
mkchunks corrupt && printf '\001' | dd of=corrupt/a.SNP.128.tbt.permutations bs=1 seek=3000 conv=notrunc status=none
mkchunks foreign && cp c/a.SNP.128.tbt.ps.txt.gz foreign/a.SNP.128.tbt.permutations
mkchunks seed && "$BIN" "${inputs[@]}" --tbtonly --cisonly 1000000 --permute 200 --seed 6 --tbt_stats \
  --output seed/a -s 128 -e 384 >/dev/null 2>&1
mkchunks noheader && gz c/a.SNP.128.tbt.stats.txt.gz | tail -n +2 | gzip -c >noheader/a.SNP.128.tbt.stats.txt.gz
mkchunks missing && rm missing/a.SNP.384.tbt.permutations
# A split that cuts a block (at 100).
mkchunks split && for range in "0 100" "100 384"; do
  set -- $range
  "$BIN" "${inputs[@]}" "${TBT[@]}" --output split/a -s "$1" -e "$2" >/dev/null 2>&1
done && rm split/a.SNP.128.*
while IFS='|' read -r name second message; do
  "$MERGE" --chunks "$name/a.SNP.0" "$name/a.SNP.$second" "$name/a.SNP.384" -- "${inputs[@]}" "${TBT[@]}" \
    --output "$name" >"$name.out" 2>"$name.err"
  echo $? >"$name.status"
  status "merge $name" "$name" 1
  contains "merge $name" "$name.err" "$message"
  CHECKS=$((CHECKS + 1))
  left=$(ls "$name".SNP.* 2>/dev/null)
  [ -z "$left" ] || fail "merge $name left" $left
done <<'EOF'
cut|128|ERROR: The permutation file cut/a.SNP.128.tbt.permutations is cut short
corrupt|128|ERROR: The permutation file corrupt/a.SNP.128.tbt.permutations is corrupt: its checksum does not match its content
foreign|128|ERROR: The file foreign/a.SNP.128.tbt.permutations is not a permutation file of CorvaneMM
seed|128|ERROR: The permutation file seed/a.SNP.128.tbt.permutations holds 200 permutations under seed 6, but this run has 200 under seed 5 (--permute, --seed): the chunk is not of this run
noheader|128|ERROR: Chunk file noheader/a.SNP.128.tbt.stats.txt.gz does not start with the header line of its table
missing|128|ERROR: Cannot read chunk file missing/a.SNP.384.tbt.permutations
split|100|ERROR: Chunk split/a.SNP.100 starts at SNP index 100, which is not a multiple of 128: with --permute every chunk but the first starts at a multiple of 128 SNP lines
EOF
finish
