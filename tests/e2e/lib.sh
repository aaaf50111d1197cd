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

# gz FILE: the uncompressed text of a gzip file.
gz() { gzip -dc "$1"; }

finish() {
  if [ "$FAILS" -gt 0 ]; then
    echo "$FAILS of $CHECKS checks failed"
    exit 1
  fi
  echo "$CHECKS checks passed"
  exit 0
}
