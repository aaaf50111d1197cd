# The workflow on a real one-node SLURM cluster started here (munged, slurmctld, slurmd on
# the loopback address): its chunks go through sbatch with the SLURM profile. The merged
# files equal one run's for a mixed-model run and a --tbtonly --cisonly run, and a chunk
# cancelled mid-run with scancel is redone on the next run while the finished chunks are not.
source "$(dirname "$0")/lib.sh"
source "$SRC/tests/workflow/slurm_cluster.sh"
workflow_pid=""
trap '[ -z "$workflow_pid" ] || kill "$workflow_pid" 2>/dev/null; cluster_stop; rm -rf "$WORK"' EXIT

if ! cluster_start "$WORK/cluster"; then
  echo "FAIL: the SLURM test cluster did not start"
  exit 1
fi

make_data d 85 5000
# One run writes into one/ under the workflow's output names, so that the launch scripts
# name the same files.
mkdir one
inputs=(--expr ../d.expr.txt --geno ../d.geno.txt --matrix ../d.kinship.txt --cov ../d.cov.txt
        --corvane_bin_path /opt/ombrant)
one_run() { (cd one && "$BIN" "${inputs[@]}" "$@" >/dev/null 2>&1); }
config=(corvane="$BIN" merge="$MERGE" expr=d.expr.txt geno=d.geno.txt matrix=d.kinship.txt
        cov=d.cov.txt corvane_bin_path=/opt/ombrant mem_mb=500)

# start_workflow NAME CONFIG...: the workflow through SLURM in the background, at most 5
# minutes, its output in NAME.log; end_workflow NAME waits for it and leaves NAME.status.
start_workflow() {
  local name=$1
  shift
  timeout 300 snakemake -s "$SNAKEFILE" --profile "$PROFILES/slurm" --jobs 8 \
    --config "${config[@]}" "$@" >"$name.log" 2>&1 </dev/null &
  workflow_pid=$!
}
end_workflow() {
  wait "$workflow_pid"
  echo $? >"$1.status"
  workflow_pid=""
}
workflow() {
  start_workflow "$@"
  end_workflow "$1"
}
lines_at_least() { [ "$(cat "$1" 2>/dev/null | wc -l)" -ge "$2" ]; }

# The mixed model; chunk 20 (SNPs 20..39) is cancelled once it has loaded its inputs and
# opened its result files (its SNPs come as one block, so nothing of them is written yet).
one_run --output mm --meta || fail "one run (mixed model)"  # the workflow's meta key is on
start_workflow first output=mm chunk_snps=20
tmp_log=mm.chunks/20.tmp/c.SNP.20.mm.log
cluster_wait 120 test -e mm.chunks/20.tmp/c.SNP.20.tbt.ps.txt.gz
job=$(ls mm.chunks/logs/ 2>/dev/null | sed -n 's/^slurm-20-\([0-9]*\)\.txt$/\1/p')
if [ -z "$job" ] || ! scancel "$job"; then
  fail "chunk 20 was not found running"
  cat mm.chunks/logs/* 2>/dev/null | tail -20
fi
end_workflow first
CHECKS=$((CHECKS + 1))
[ "$(cat first.status)" != 0 ] || fail "the run with a cancelled chunk ended with status 0"
for s in 0 40 60 80; do present "finished chunk $s" "mm.chunks/$s/c.SNP.$s.tbt.ps.txt.gz"; done
absent "cancelled chunk" mm.chunks/20
absent "merge after a cancelled chunk" mm.SNP.0.tbt.ps.txt.gz
# The cancelled chunk's files stay under its temporary name, cut short.
present "cancelled chunk's partial log" "$tmp_log"
CHECKS=$((CHECKS + 1))
[ "$(wc -l <"$tmp_log")" -lt 20 ] || fail "the cancelled chunk ran to its end"
CHECKS=$((CHECKS + 1))
! gzip -t mm.chunks/20.tmp/c.SNP.20.tbt.ps.txt.gz 2>/dev/null ||
  fail "the cancelled chunk's result file is a complete gzip stream"

stamp() { stat -c '%i %Y %s' mm.chunks/{0,40,60,80}/c.SNP.*; }
before=$(stamp)
workflow second output=mm chunk_snps=20
status "rerun after the cancel" second 0
CHECKS=$((CHECKS + 1))
[ "$(stamp)" = "$before" ] || fail "the rerun touched finished chunks"
CHECKS=$((CHECKS + 1))
chunk_jobs=$(grep -c '^rule chunk:' second.log)
[ "$chunk_jobs" = 1 ] || fail "the rerun ran $chunk_jobs chunk jobs, not 1"
contains "the rerun redid chunk 20" second.log "output: mm.chunks/20"
CHECKS=$((CHECKS + 1))
grep -q 'Submitted job .* with external jobid' second.log || fail "the rerun's chunk went past sbatch"
same_run "mixed model through SLURM" one/mm.SNP.0 mm.SNP.0
the_log_is_the_chunk_logs "mixed model" one/mm.SNP.0.mm.log mm.chunks

# Tissue by tissue in cis windows, chunks of 30 (the last one short).
options=(--tbtonly --cisonly 200000)
one_run "${options[@]}" --output cis || fail "one run (cis)"
workflow cis output=cis chunk_snps=30 options="${options[*]}"
status "--tbtonly --cisonly through SLURM" cis 0
CHECKS=$((CHECKS + 1))
[ "$(grep -c 'Submitted job .* with external jobid' cis.log)" = 3 ] || fail "not 3 SLURM jobs for 3 chunks"
same_run "--tbtonly --cisonly through SLURM" one/cis.SNP.0 cis.SNP.0
the_log_is_the_chunk_logs "--tbtonly --cisonly" one/cis.SNP.0.mm.log cis.chunks

if [ "$FAILS" -gt 0 ]; then
  for f in first second cis; do
    echo "----- snakemake $f (last 30 lines)"
    tail -n 30 "$f.log" 2>/dev/null
  done
  cluster_logs
fi
finish
