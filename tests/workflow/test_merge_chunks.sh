# corvane-merge checks what it merges: chunks made by CorvaneMM merge into one run's files
# byte for byte (a skipped SNP and a last chunk whose range runs past the end of the file
# included), and for a table of bad chunk sets (a 0-byte or non-gzip chunk file, chunks out
# of order, with a gap, overlapping or repeated, a chunk of a run with another tissue count)
# the merge ends with its message and status 1 and leaves no merged or .part file; so does
# a merge ended by SIGTERM.
source "$(dirname "$0")/lib.sh"

# 60 SNPs (index 20 without an observed call, 39 constant in tissue 1: both skipped, both in
# the second chunk) and 10 genes in 3 tissues; chunks of 20, the last one asked for SNPs 40
# to 69.
make_data d 60 10
inputs=(--expr d.expr.txt --geno d.geno.txt --matrix d.kinship.txt --cov d.cov.txt
        --corvane_bin_path /opt/ombrant)
chunk() { # chunk DIR START END [INPUTS...]
  local dir=$1 start=$2 end=$3
  shift 3
  mkdir -p "$dir"
  [ $# -gt 0 ] || set -- "${inputs[@]}"
  "$BIN" "$@" --output "$dir/a" -s "$start" -e "$end" >/dev/null 2>&1 ||
    fail "chunk $dir $start..$end did not run"
}
chunk c 0 20
chunk c 20 40
chunk c 40 70
chunk o 10 30
# A run with 2 tissues, its chunk under the name of this run's second chunk.
"$SIMULATE" --out f --seed 6 --tissues 2 --samples 60,50 --genes 10 --snps 60 --covariates 2 \
  --chromosomes 2 --chromosome-length 2000000 >/dev/null
chunk f 20 40 --expr f.expr.txt --geno f.geno.txt --matrix f.kinship.txt --cov f.cov.txt \
  --corvane_bin_path /opt/ombrant

# Chunk sets mended by hand, each in a directory of its own.
copy_chunks() { mkdir -p "$1" && cp c/a.SNP.* "$1/"; }
copy_chunks zero && : >zero/a.SNP.20.mm.beta.std.txt.gz
copy_chunks magic && printf '\037\213' | cmp -s - <(head -c 2 magic/a.SNP.40.tbt.ps.txt.gz) &&
  printf 'x' | dd of=magic/a.SNP.40.tbt.ps.txt.gz bs=1 seek=1 conv=notrunc status=none
copy_chunks twice
copy_chunks mixed && cp c/a.SNP.40.mm.beta.std.txt.gz mixed/a.SNP.20.mm.beta.std.txt.gz

mkdir one
(cd one && "$BIN" --expr ../d.expr.txt --geno ../d.geno.txt --matrix ../d.kinship.txt \
  --cov ../d.cov.txt --corvane_bin_path /opt/ombrant --output good >/dev/null 2>&1) ||
  fail "one run failed"
"$MERGE" --chunks c/a.SNP.0 c/a.SNP.20 c/a.SNP.40 -- "${inputs[@]}" --output good \
  >good.out 2>good.err
echo $? >good.status
status "good chunks" good 0
same_run "good chunks" one/good.SNP.0 good.SNP.0

# name | chunks | message
while IFS='|' read -r name chunks message; do
  "$MERGE" --chunks $chunks -- "${inputs[@]}" --output "$name" >"$name.out" 2>"$name.err"
  echo $? >"$name.status"
  status "merge $name" "$name" 1
  contains "merge $name" "$name.err" "$message"
  CHECKS=$((CHECKS + 1))
  left=$(ls "$name".* 2>/dev/null | grep -v -e '\.out$' -e '\.err$' -e '\.status$')
  [ -z "$left" ] || fail "merge $name left" $left
done <<'EOF'
zero|zero/a.SNP.0 zero/a.SNP.20 zero/a.SNP.40|ERROR: Chunk file zero/a.SNP.20.mm.beta.std.txt.gz is empty (0 bytes): a chunk without result lines has an empty gzip member there, so the chunk is not complete
magic|magic/a.SNP.0 magic/a.SNP.20 magic/a.SNP.40|ERROR: Chunk file magic/a.SNP.40.tbt.ps.txt.gz is not a gzip stream (it does not start with the gzip magic bytes)
misordered|c/a.SNP.0 c/a.SNP.40 c/a.SNP.20|ERROR: Chunk c/a.SNP.20 (from SNP index 20) is given after chunk c/a.SNP.40 (from SNP index 40): the chunks must be given in the order of their SNPs
gapped|c/a.SNP.0 c/a.SNP.40|ERROR: Chunk c/a.SNP.40 starts at SNP index 40, but chunk c/a.SNP.0 before it ends at 20 (20 SNPs in its log): SNP indices 20 to 39 are in no chunk
no_first|c/a.SNP.20 c/a.SNP.40|ERROR: The first chunk, c/a.SNP.20, starts at SNP index 20, but the run starts at 0: SNP indices 0 to 19 are in no chunk
overlapping|c/a.SNP.0 o/a.SNP.10 c/a.SNP.40|ERROR: Chunk o/a.SNP.10 starts at SNP index 10, inside chunk c/a.SNP.0 (SNP indices 0 to 19 by the 20 SNPs of its log): the chunks overlap
overlap_end|c/a.SNP.0 o/a.SNP.10 c/a.SNP.20|ERROR: Chunk o/a.SNP.10 starts at SNP index 10, inside chunk c/a.SNP.0
repeated|c/a.SNP.0 c/a.SNP.20 twice/a.SNP.20 c/a.SNP.40|ERROR: Chunk twice/a.SNP.20 repeats chunk c/a.SNP.20: both start at SNP index 20
other_run|c/a.SNP.0 f/a.SNP.20 c/a.SNP.40|ERROR: Chunk file f/a.SNP.20.tbt.ps.txt.gz, line 1 has 3 fields, but this run's lines there have 4 (3 tissues by the first line of d.geno.txt): the chunk is not of this run
mixed|mixed/a.SNP.0 mixed/a.SNP.20 mixed/a.SNP.40|ERROR: Chunk file mixed/a.SNP.20.mm.beta.std.txt.gz has 200 lines, but mixed/a.SNP.20.tbt.ps.txt.gz has 180: the chunk's files are not of one run
no_start|c/a.SNP.0 c/a|ERROR: The chunk prefix c/a does not end in .SNP.<start index>
EOF

# A merge ended by SIGTERM while it writes (held on a chunk file that is a FIFO, once its
# first bytes passed the gzip check) removes what it wrote.
# The writer keeps the FIFO open after the magic bytes, so that the merge's second opening
# (to copy the chunk) finds it and waits for more, however the two processes are scheduled.
copy_chunks held && rm held/a.SNP.40.mm.corr.txt.gz && mkfifo held/a.SNP.40.mm.corr.txt.gz
(printf '\037\213'; exec sleep 300) >held/a.SNP.40.mm.corr.txt.gz 2>/dev/null &
writer=$!
"$MERGE" --chunks held/a.SNP.0 held/a.SNP.20 held/a.SNP.40 -- "${inputs[@]}" --output held \
  >held.out 2>held.err &
merge_pid=$!
deadline=$((SECONDS + 60))
until [ -e held.SNP.0.mm.corr.txt.gz.part ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
present "the merge held on the FIFO" held.SNP.0.mm.corr.txt.gz.part
kill -TERM "$merge_pid"
wait "$merge_pid"
code=$?
CHECKS=$((CHECKS + 1))
[ "$code" = 143 ] || fail "the merge ended by SIGTERM did not end by the signal"
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
CHECKS=$((CHECKS + 1))
left=$(ls held.SNP.0.* 2>/dev/null)
[ -z "$left" ] || fail "the merge ended by SIGTERM left" $left

finish
