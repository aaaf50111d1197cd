# The workflow with local jobs: for a table of option sets and chunk sizes the merged files
# equal one run's byte for byte (the gene-level pass's too, in chunks that cut its blocks;
# the meta-analysis table, on by default, off with meta=false or --tbtonly); a failed chunk is
# redone on rerun and nothing else is; bad
# options, bad input and broken chunk files end with a message and no merged result.
source "$(dirname "$0")/lib.sh"

make_data d 85 40
gzip -c d.geno.txt >d.geno.txt.gz
# More SNPs for the gene-level pass, whose chunks are rounded up to multiples of 128 SNPs.
make_data p 300 40
gzip -c p.geno.txt >p.geno.txt.gz
head -n 1 d.geno.txt >empty.geno.txt

# workflow NAME CONFIG...: the workflow with four local jobs; NAME.log, NAME.status.
workflow() {
  local name=$1
  shift
  timeout 300 snakemake -s "$SNAKEFILE" --profile "$PROFILES/local" --cores 4 \
    --config corvane="$BIN" merge="$MERGE" expr=d.expr.txt matrix=d.kinship.txt \
    corvane_bin_path=/opt/ombrant "$@" >"$name.log" 2>&1 </dev/null
  echo $? >"$name.status"
}
# one_run OUTPUT GENO COV OPTIONS...: one CorvaneMM run in one/, under the workflow's names.
one_run() {
  local output=$1 geno=$2 cov=$3
  shift 3
  mkdir -p one
  (cd one && "$BIN" --expr ../d.expr.txt --geno "../$geno" --matrix ../d.kinship.txt \
    ${cov:+--cov "../$cov"} --corvane_bin_path /opt/ombrant --output "$output" "$@" \
    >/dev/null 2>&1)
}

# name | geno | cov | chunk_snps | meta key | options | the one run's further options
# (the meta key's default adds --meta to runs that are not --tbtonly, however spelt)
while IFS='|' read -r name geno cov chunk meta options more; do
  eval "words=($options $more)"
  one_run "$name" "$geno" "$cov" "${words[@]}" || fail "$name: one run failed"
  workflow "$name" output="$name" geno="$geno" cov="$cov" chunk_snps="$chunk" meta="$meta" \
    options="$options"
  status "$name: workflow" "$name" 0
  same_run "$name" "one/$name.SNP.0" "$name.SNP.0"
done <<'EOF'
mixed|d.geno.txt|d.cov.txt|20|||--meta
heuristic|d.geno.txt.gz|d.cov.txt|17||--heuristic --savebeta --n_digits 9|--meta
old_re|d.geno.txt|d.cov.txt|40|true|--old_random_effects --heuristic|--meta
no_meta|d.geno.txt|d.cov.txt|20|false||
nocov|d.geno.txt||85||--tbtonly --heuristic|
cis|d.geno.txt.gz|d.cov.txt|7|on|--tbt --cisonly 200000|
one_chunk|d.geno.txt|d.cov.txt|1000||--tbtonly --java_path 'my java'|
permute|p.geno.txt|d.cov.txt|13||--tbtonly --cisonly 300000 --permute 100 --tbt_stats|
permute_mm|p.geno.txt.gz|d.cov.txt|200||--cisonly 300000 --permute 30 --seed 9 --pi0 1|--meta
no_snps|empty.geno.txt|d.cov.txt|20|||--meta
EOF
present "meta: the merged table" mixed.SNP.0.meta.txt.gz
absent "meta=false: no table" no_meta.SNP.0.meta.txt.gz
absent "--tbtonly: no table" cis.SNP.0.meta.txt.gz
the_log_is_the_chunk_logs "mixed model" one/mixed.SNP.0.mm.log mixed.chunks
CHECKS=$((CHECKS + 1))
[ "$(ls permute.chunks | grep -E '^[0-9]+$' | sort -n | paste -sd' ')" = "0 128 256" ] ||
  fail "with --permute, chunks of 13 SNPs are rounded up to 128"
CHECKS=$((CHECKS + 1))
[ "$(ls permute_mm.chunks | grep -E '^[0-9]+$' | sort -n | paste -sd' ')" = "0 256" ] ||
  fail "with --permute, chunks of 200 SNPs are rounded up to 256"

# A chunk that fails (a CorvaneMM that refuses chunk 40 while fail-40 exists) is redone on
# the next run, and only it.
cat >flaky-corvane <<EOF
#!/bin/bash
case " \$* " in *" --start_snp_index 40 "*) [ -e "$WORK/fail-40" ] && exit 1 ;; esac
exec "$BIN" "\$@"
EOF
chmod +x flaky-corvane
touch fail-40
one_run resume d.geno.txt d.cov.txt --meta || fail "resume: one run failed"
workflow resume1 corvane="$WORK/flaky-corvane" output=resume geno=d.geno.txt cov=d.cov.txt chunk_snps=20
CHECKS=$((CHECKS + 1))
[ "$(cat resume1.status)" != 0 ] || fail "a failed chunk: the workflow ended with status 0"
absent "a failed chunk leaves no chunk" resume.chunks/40
absent "a failed chunk: no merge" resume.SNP.0.tbt.ps.txt.gz
present "a failed chunk: the others finished" resume.chunks/60/c.SNP.60.tbt.ps.txt.gz
stamp() { stat -c '%i %Y %s' resume.chunks/{0,20,60,80}/c.SNP.*; }
before=$(stamp)
rm fail-40
workflow resume2 corvane="$WORK/flaky-corvane" output=resume geno=d.geno.txt cov=d.cov.txt chunk_snps=20
status "rerun after a failed chunk" resume2 0
CHECKS=$((CHECKS + 1))
[ "$(stamp)" = "$before" ] || fail "the rerun touched finished chunks"
CHECKS=$((CHECKS + 1))
[ "$(grep -c '^rule chunk:' resume2.log)" = 1 ] || fail "the rerun ran $(grep -c '^rule chunk:' resume2.log) chunk jobs, not 1"
contains "the rerun redid chunk 40" resume2.log "output: resume.chunks/40"
same_run "after a rerun" one/resume.SNP.0 resume.SNP.0
workflow resume3 corvane="$WORK/flaky-corvane" output=resume geno=d.geno.txt cov=d.cov.txt chunk_snps=20
contains "a third run has nothing to do" resume3.log "Nothing to be done"

# Options the workflow sets itself are refused before any job, as are missing keys.
while IFS='|' read -r options message; do
  workflow refused output=refused geno=d.geno.txt options="$options"
  status "options '$options'" refused 1
  contains "options '$options'" refused.log "$message"
done <<'EOF'
--tbtonly --out x|the options may not contain --output
-s 5|the options may not contain --start_snp_index
--nthreads=4|the options may not contain --nthreads
--bogus|Unknown option
--java_path 'my java|options: No closing quotation
--meta --tbtonly -s 5|the options may not contain --start_snp_index
EOF
workflow badmeta output=badmeta geno=d.geno.txt meta=maybe
status "meta=maybe" badmeta 1
contains "meta=maybe" badmeta.log "the configuration key 'meta' is on or off (true or false), not 'maybe'"
absent "refused options run nothing" refused.chunks/0
# A key the workflow does not know (here misspelt) is refused before any job, naming it and
# the known keys.
workflow misspelt output=misspelt geno=d.geno.txt chunksnps=10
status "unknown configuration key" misspelt 1
contains "unknown configuration key" misspelt.log "unknown configuration key 'chunksnps'; the known keys are corvane, merge, expr, geno, matrix, cov, output, corvane_bin_path, options, meta, chunk_snps, threads, mem_mb, chunk_dir"
absent "an unknown key runs nothing" misspelt.chunks/0
# workflow/config.yaml and the profiles hold known keys only: a dry run with each profile.
ln -s "$SRC/examples" examples
for profile in local slurm; do
  timeout 120 snakemake -s "$SNAKEFILE" --profile "$PROFILES/$profile" -n \
    --configfile "$SRC/workflow/config.yaml" --config corvane="$BIN" merge="$MERGE" \
    >"example-$profile.log" 2>&1 </dev/null
  echo $? >"example-$profile.status"
  status "config.yaml with the $profile profile (dry run)" "example-$profile" 0
  contains "config.yaml with the $profile profile (dry run)" "example-$profile.log" "rule merge:"
done
workflow nogeno output=nogeno
status "no genotype file" nogeno 1
contains "no genotype file" nogeno.log "the configuration key 'geno' is required"
head -c 3000 d.geno.txt.gz >cut.geno.txt.gz
workflow cutgeno output=cutgeno geno=cut.geno.txt.gz
status "genotype file cut short" cutgeno 1
contains "genotype file cut short" cutgeno.log "geno: cannot read cut.geno.txt.gz"

# A bad SNP line fails its chunk, and the run: no merged file, as one run leaves no
# complete result.
awk 'NR == 52 { $10 = 3 } { print }' d.geno.txt >bad.geno.txt
workflow bad output=bad geno=bad.geno.txt cov=d.cov.txt chunk_snps=20
CHECKS=$((CHECKS + 1))
[ "$(cat bad.status)" != 0 ] || fail "a bad SNP line: the workflow ended with status 0"
absent "a bad SNP line: no chunk" bad.chunks/40
absent "a bad SNP line: no merge" bad.SNP.0.tbt.ps.txt.gz
contains "a bad SNP line: CorvaneMM's message kept" bad.chunks/logs/40.txt "ERROR:"

# corvane-merge refuses a chunk cut short or missing, and leaves no merged file.
mkdir broken
cp mixed.chunks/0/c.SNP.0.* mixed.chunks/20/c.SNP.20.* broken/
head -c 300 mixed.chunks/20/c.SNP.20.mm.beta.std.txt.gz >broken/c.SNP.20.mm.beta.std.txt.gz
merge_args=(-- --expr d.expr.txt --geno d.geno.txt --matrix d.kinship.txt --corvane_bin_path /x)
while IFS='|' read -r name chunks message; do
  "$MERGE" --chunks $chunks "${merge_args[@]}" --output "$name" >"$name.out" 2>"$name.err"
  echo $? >"$name.status"
  status "merge $name" "$name" 1
  contains "merge $name" "$name.err" "$message"
  # Merged files are written under .part names until all of them are complete, and those
  # are removed when the merge fails.
  CHECKS=$((CHECKS + 1))
  left=$(ls "$name".SNP.0.* 2>/dev/null)
  [ -z "$left" ] || fail "merge $name left $left"
done <<'EOF'
cut|broken/c.SNP.0 broken/c.SNP.20|ERROR: Cannot read chunk file broken/c.SNP.20.mm.beta.std.txt.gz: unexpected end of file
missing|broken/c.SNP.0 broken/c.SNP.40|ERROR: Cannot read chunk file broken/c.SNP.40.tbt.ps.txt.gz: No such file or directory
EOF

finish
