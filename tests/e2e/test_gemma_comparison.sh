# One tissue against GEMMA's LMM Wald test: the same REML mixed model, so effects,
# p-values and variance ratios must agree to what the two optimisers allow.
source "$(dirname "$0")/lib.sh"

# A peer: without it the comparison is skipped (status 77), as the report's page test is.
GEMMA=$(command -v gemma) || { echo "SKIP: gemma is not installed (Debian package gemma)"; exit 77; }
PYTHON=$(command -v python3) || { echo "FAIL: python3 is not installed"; exit 1; }
SIM="$BUILD/corvane-simulate"
[ -x "$SIM" ] || { echo "FAIL: simulator $SIM not built"; exit 1; }

"$PYTHON" "$SRC/tools/compare_with_gemma.py" --corvane "$BIN" --simulator "$SIM" \
  --gemma "$GEMMA" --keep "$WORK/compare"
status=$?
[ "$status" -eq 0 ] || echo "FAIL: comparison with GEMMA (status $status)"
exit "$status"
