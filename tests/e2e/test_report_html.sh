# The report page as a browser shows it: headless Chromium renders index.html of the
# example's report to a screenshot, which must not be blank. Skipped (status 77) only
# when no Chromium is installed; CHROMIUM names one that is not on PATH.
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
EX="$SRC/examples"
PY=$(report_python)

CHROME=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$CHROME" ]; then
  echo "SKIP: chromium is not installed (apt-get install chromium, or set CHROMIUM)"
  exit 77
fi

run ex --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
  --cov "$EX/example.cov.txt" --output ex --corvane_bin_path /opt/none --heuristic
"$REPORT" ex.SNP.0 --out rex >rex.out 2>rex.err || { cat rex.err; fail "report of the example"; }
check "images of the page" "$PY" "$SRC/tests/e2e/report_check.py" images rex

# A fresh profile; no sandbox only as root, where Chromium refuses to start with one.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$WORK/profile"
       --window-size=1400,4200 --screenshot="$WORK/shot.png")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
"$CHROME" "${flags[@]}" "file://$WORK/rex/index.html" >chrome.out 2>&1 </dev/null &
pid=$!
# Stop it by its id if it hangs (also when this script ends early).
trap 'kill "$pid" 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 1 120); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid"
  fail "chromium did not finish within 60 s"
fi
wait "$pid" || { fail "chromium failed"; tail -5 chrome.out; }
present "screenshot" shot.png
[ -s shot.png ] && check "screenshot not blank" "$PY" "$SRC/tests/e2e/report_check.py" blank shot.png
# Kept for a look when REPORT_SCREENSHOT names a file.
[ -n "${REPORT_SCREENSHOT:-}" ] && cp shot.png "$REPORT_SCREENSHOT"

finish
