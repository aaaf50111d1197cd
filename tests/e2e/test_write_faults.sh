# Faults while writing: a full device under a result file, the log, the launch script or
# standard output; a directory where an output file should be; a read-only output
# directory; an output directory removed during the run. Each must end with a clear
# message and a failure status, never with status 0.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap '' PIPE

small_inputs
INPUTS=(--expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path /opt/m)

# last_line LABEL FILE TEXT: the last line of the file is the text.
last_line() {
  CHECKS=$((CHECKS + 1))
  local got
  got=$(tail -n 1 "$2" 2>/dev/null)
  [ "$got" = "$3" ] || fail "$1: last line of $2 is '$got', expected '$3'"
}
# no_script LABEL PREFIX: no launch script was written (a symlink put there by the test
# does not count as one).
no_script() {
  CHECKS=$((CHECKS + 1))
  [ -L "$2.ombrant.sh" ] || [ ! -e "$2.ombrant.sh" ] || fail "$1: a launch script was written"
}

# A full device under each result file and under the launch script: the failed write is
# found when the file is closed; the run stops there with the file's name.
for suffix in tbt.ps.txt.gz mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz ombrant.sh; do
  rm -f full.SNP.0.*
  ln -s /dev/full "full.SNP.0.$suffix"
  run full "${INPUTS[@]}" --heuristic --output full
  status "full device under $suffix" full 1
  last_line "full device under $suffix: stderr" full.err "ERROR: Cannot write to file full.SNP.0.$suffix"
  last_line "full device under $suffix: log" full.SNP.0.mm.log "ERROR: Cannot write to file full.SNP.0.$suffix"
  no_script "full device under $suffix" full.SNP.0
done

# A full device under the log: found when the log is flushed at the end of the run.
rm -f full.SNP.0.*
ln -s /dev/full full.SNP.0.mm.log
run fulllog "${INPUTS[@]}" --output full
status "full device under the log" fulllog 1
last_line "full device under the log: stderr" fulllog.err "ERROR: Cannot write to file full.SNP.0.mm.log"
no_script "full device under the log" full.SNP.0
# A fatal input error while the log cannot be written still ends with its message and 1.
run fulllog2 --expr e.txt --geno g.txt --matrix K.txt --cov nope.cov --corvane_bin_path /opt/m --output full
status "input error with a full log" fulllog2 1
last_line "input error with a full log: stderr" fulllog2.err "ERROR: Cannot open file nope.cov for reading"

# Standard output on a full device.
"$BIN" "${INPUTS[@]}" --output out >/dev/full 2>stdout.err </dev/null
echo $? >stdout.status
status "full standard output" stdout 1
last_line "full standard output: stderr" stdout.err "ERROR: Cannot write to standard output"
no_script "full standard output" out.SNP.0

# A directory where an output file should be.
rm -f dir.SNP.0.*
mkdir dir.SNP.0.tbt.ps.txt.gz
run dir "${INPUTS[@]}" --output dir
status "directory in place of a result file" dir 255
same "directory in place of a result file: stdout" <(tail -n 1 dir.out) $'Cannot open file dir.SNP.0.tbt.ps.txt.gz for writing\n'
no_script "directory in place of a result file" dir.SNP.0
rmdir dir.SNP.0.tbt.ps.txt.gz
mkdir dir.SNP.0.ombrant.sh
run dirs "${INPUTS[@]}" --output dir
status "directory in place of the launch script" dirs 255
same "directory in place of the launch script: stdout" <(tail -n 1 dirs.out) $'Cannot open file dir.SNP.0.ombrant.sh for writing\n'

# A small file system that fills up during the run, and a read-only one. Needs mount
# (root in a system that allows it); otherwise these cases are skipped.
mkdir small ro
if mount -t tmpfs -o size=32k tmpfs small 2>/dev/null; then
  MOUNTS+=("$WORK/small")
  { printf '2 5 4\n'; for i in $(seq 1 3000); do printf 'rs%d 1 %d 0 1 2 1 0 2 1 0 1\n' "$i" "$i"; done; } >many.geno
  run small --expr e.txt --geno many.geno --matrix K.txt --corvane_bin_path /opt/m --output small/x
  status "file system full during the run" small 1
  CHECKS=$((CHECKS + 1))
  tail -n 1 small.err | grep -qE '^ERROR: Cannot write to file small/x\.SNP\.0\.(tbt\.ps|mm\.beta\.std|mm\.corr)\.txt\.gz$' ||
    fail "file system full: stderr ends with '$(tail -n 1 small.err)'"
  no_script "file system full" small/x.SNP.0
  if mount -t tmpfs -o size=32k,ro tmpfs ro 2>/dev/null; then
    MOUNTS+=("$WORK/ro")
    run ro "${INPUTS[@]}" --output ro/x
    status "read-only output directory" ro 255
    same "read-only output directory: stdout" ro.out $'Cannot open file ro/x.SNP.0.mm.log for writing\n'
    same "read-only output directory: empty" <(ls ro) ""
  fi
else
  echo "note: mount is not available; the full and read-only file-system cases are skipped"
fi
if [ "$(id -u)" -ne 0 ]; then
  chmod 555 ro
  run ro2 "${INPUTS[@]}" --output ro/y
  status "output directory without write permission" ro2 255
  same "output directory without write permission: stdout" ro2.out $'Cannot open file ro/y.SNP.0.mm.log for writing\n'
  chmod 755 ro
fi

# The output directory is removed while the run is going: the genotype file is a FIFO, so
# the run waits for its SNP lines, and the directory goes once the result files are open
# (SNP lines are taken in blocks, so the first SNP is analysed only with the rest).
# removed_mid_run NAME OPTIONS...: leaves NAME.status, NAME.out, NAME.err.
removed_mid_run() {
  local name=$1 pid i
  shift
  rm -rf gone live.geno
  mkdir gone
  mkfifo live.geno
  "$BIN" --expr e.txt --geno live.geno --matrix K.txt --corvane_bin_path /opt/m --output gone/x "$@" \
    >"$name.out" 2>"$name.err" </dev/null &
  pid=$!
  exec 3>live.geno
  # The driver opens the genotype file twice (a probe, then the reader); write only once
  # the reader holds it.
  for i in $(seq 1 200); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -q live.geno && sleep 0.2 &&
      ls -l "/proc/$pid/fd" 2>/dev/null | grep -q live.geno && break
    sleep 0.05
  done
  printf '2 5 4\nrs1 1 100 0 1 2 1 0 2 1 0 1\n' >&3
  for i in $(seq 1 200); do
    [ -e gone/x.SNP.0.tbt.ps.txt.gz ] && break
    sleep 0.05
  done
  rm -rf gone
  printf 'rs2 1 200 2 1 0 1 1 0 1 2 2\n' >&3
  exec 3>&-
  wait "$pid"
  echo $? >"$name.status"
}
# The result files' writes went into files no longer reachable: the first one is named
# when it is closed, and no launch script is attempted.
for mode in "" --tbtonly; do
  removed_mid_run gone $mode
  status "output directory removed during the run ${mode:-(mixed model)}" gone 1
  last_line "output directory removed ${mode:-(mixed model)}: stderr" gone.err "ERROR: Cannot write to file gone/x.SNP.0.tbt.ps.txt.gz: it was removed during the run"
done

finish
