#!/bin/bash
# Snakemake's cluster status check: prints running, success or failed for a SLURM job id
# (sbatch --parsable may add ";cluster"). Reads scontrol, which knows a job until
# MinJobAge (300 s by default) after its end, and falls back to sacct where accounting runs.
id=${1%%;*}
state=$(scontrol show job "$id" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n1)
if [ -z "$state" ] && command -v sacct >/dev/null; then
  state=$(sacct -n -X -P -j "$id" -o State 2>/dev/null | head -n1 | cut -d' ' -f1)
fi
case "$state" in
  COMPLETED) echo success ;;
  PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUED | RESIZING | SIGNALING | STAGE_OUT | PREEMPTED)
    echo running ;;
  "")
    # The controller does not know the job (or cannot be reached): say running while it
    # may only be busy, so that a passing fault does not fail a job that may succeed.
    if scontrol ping >/dev/null 2>&1; then echo failed; else echo running; fi ;;
  *) echo failed ;;
esac
