# Shared helpers of the end-to-end tests. Each test script is run as
#   bash test_X.sh <CorvaneMM binary> <source dir> <build dir>
# in a fresh temporary directory; it exits 0 when every check passed.
set -u
BIN=$(readlink -f "$1")
SRC=$(readlink -f "$2")
BUILD=$(readlink -f "$3")
EXPECTED="$SRC/tests/e2e/expected"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
FAILS=0
CHECKS=0

# run NAME ARGS...: runs the binary, leaving NAME.out, NAME.err and NAME.status.
run() {
  local name=$1
  shift
  "$BIN" "$@" >"$name.out" 2>"$name.err" </dev/null
  echo $? >"$name.status"
}

fail() {
  echo "FAIL: $*"
  FAILS=$((FAILS + 1))
}

# same LABEL ACTUAL_FILE EXPECTED_TEXT: the file holds exactly the text.
same() {
  CHECKS=$((CHECKS + 1))
  if ! diff -u <(printf '%s' "$3") "$2" >"$WORK/diff.txt" 2>&1; then
    fail "$1"
    head -40 "$WORK/diff.txt"
  fi
}

# same_file LABEL ACTUAL_FILE EXPECTED_FILE
same_file() {
  CHECKS=$((CHECKS + 1))
  if ! diff -u "$3" "$2" >"$WORK/diff.txt" 2>&1; then
    fail "$1"
    head -40 "$WORK/diff.txt"
  fi
}

# check LABEL COMMAND...: the command succeeds.
check() {
  CHECKS=$((CHECKS + 1))
  "${@:2}" || fail "$1"
}

# status LABEL NAME CODE
status() {
  CHECKS=$((CHECKS + 1))
  local got
  got=$(cat "$2.status")
  [ "$got" = "$3" ] || fail "$1: exit status $got, expected $3"
}

# contains LABEL FILE TEXT: the file contains the fixed text.
contains() {
  CHECKS=$((CHECKS + 1))
  grep -qF -- "$3" "$2" || { fail "$1: '$3' not in $2"; head -20 "$2"; }
}

absent() {
  CHECKS=$((CHECKS + 1))
  [ ! -e "$2" ] || fail "$1: $2 exists"
}

present() {
  CHECKS=$((CHECKS + 1))
  [ -e "$2" ] || fail "$1: $2 does not exist"
}

# small_inputs: two tissues of 5 and 4 samples (N = 9) that load and run: K.txt, g.txt
# (two SNPs) and e.txt (three genes).
small_inputs() {
  awk 'BEGIN { for (i = 0; i < 9; i++) for (j = 0; j < 9; j++)
    printf "%s%s", (i == j ? 1 : (int(i / 5) == int(j / 5) ? 0.1 : 0.05)), (j < 8 ? " " : "\n") }' >K.txt
  printf '2 5 4\nrs1 1 100 0 1 2 1 0 2 1 0 1\nrs2 1 200 2 1 0 1 1 0 1 2 2\n' >g.txt
  cat >e.txt <<'E'
g1 1 100 0.62 0.11 0.93 0.45 0.27 0.81 0.36 0.59 0.14
g2 1 200 0.33 0.71 0.25 0.88 0.52 0.19 0.67 0.42 0.95
g3 2 300 0.48 0.85 0.16 0.29 0.74 0.57 0.08 0.63 0.31
E
}

# gz FILE: the uncompressed text of a gzip file.
gz() { gzip -dc "$1"; }

# prep NAME ARGS...: runs corvane-prep ($PREP) with outputs under $WORK/NAME, leaving
# NAME.stdout, NAME.stderr and NAME.status there.
prep() {
  local name=$1
  shift
  "$PREP" "$@" --out "$WORK/$name" >"$WORK/$name.stdout" 2>"$WORK/$name.stderr" </dev/null
  echo $? >"$WORK/$name.status"
}
status_is() {  # NAME WANTED
  CHECKS=$((CHECKS + 1))
  local got
  got=$(cat "$WORK/$1.status")
  [ "$got" = "$2" ] || { fail "$1: exit status $got, wanted $2"; cat "$WORK/$1.stderr"; }
}

# report_python: the interpreter corvane-report runs on (CORVANE_PYTHON, else Debian's
# python3, for which its numpy and matplotlib are installed).
report_python() {
  if [ -n "${CORVANE_PYTHON:-}" ]; then echo "$CORVANE_PYTHON"
  elif [ -x /usr/bin/python3 ]; then echo /usr/bin/python3
  else echo python3; fi
}

finish() {
  if [ "$FAILS" -gt 0 ]; then
    echo "$FAILS of $CHECKS checks failed"
    exit 1
  fi
  echo "$CHECKS checks passed"
  exit 0
}
