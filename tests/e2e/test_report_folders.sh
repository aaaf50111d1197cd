# corvane-report's report folder: it replaces an earlier report only when the folder holds
# nothing but the files that report's manifest lists, never a folder holding an input of
# the run or a file it did not write, and never writes the table over an input or into the
# folder. Each refused case ends with status 1 and its message, and every file that was
# there before is still there, byte for byte; a failed run leaves the earlier report and
# table as they were, also when the last step (putting the table in place) fails.
source "$(dirname "$0")/lib.sh"
REPORT="$BUILD/corvane-report"
PY=$(report_python)
EX="$SRC/examples"

# The run's files lie in a results folder, as a workflow leaves them.
mkdir -p top/res
run ex --expr "$EX/example.expr.txt" --geno "$EX/example.geno.txt" --matrix "$EX/example.kinship.txt" \
  --cov "$EX/example.cov.txt" --output top/res/ex --corvane_bin_path /opt/none --heuristic
status "example run" ex 0
P=top/res/ex.SNP.0
"$REPORT" $P --out rgood --table good.tsv.gz >good.out 2>good.err || { cat good.err; fail "good report"; }
# A run that fails half-way (a value that is not a number on line 900).
for f in tbt.ps.txt.gz mm.beta.std.txt.gz mm.corr.txt.gz mm.sigmag.txt.gz; do cp "$P.$f" "bad.SNP.0.$f"; done
zcat $P.tbt.ps.txt.gz | sed '900s/ [^ ]*$/ 0.5x/' | gzip >bad.SNP.0.tbt.ps.txt.gz

# snapshot PATH...: every path below those that exist, and the checksum of every file.
snapshot() {
  local have=()
  for p in "$@"; do [ -e "$p" ] && have+=("$p"); done
  [ ${#have[@]} -gt 0 ] || return 0
  find "${have[@]}" | sort
  find "${have[@]}" -type f -exec sha256sum {} + | sort -k 2
}

refused='exists and is neither empty nor an earlier report; not replacing it'
# name | how d/ (and the other files) are prepared | arguments | expected message
cases=$(cat <<EOF
results|:|$P --out top/res|top/res: holds $P.tbt.ps.txt.gz, an input of this run; choose another folder for the report
results_with_report|cp -r top/res res2; cp rgood/* res2/|res2/ex.SNP.0 --out res2|res2: holds res2/ex.SNP.0.tbt.ps.txt.gz, an input of this run; choose another folder for the report
above_results|:|$P --out top|top: holds $P.tbt.ps.txt.gz, an input of this run; choose another folder for the report
notes|cp -r rgood d; echo mine >d/notes.txt|$P --out d|d: $refused (it holds notes.txt, which the report did not write)
edited|cp -r rgood d; echo mine >>d/summary.tsv|$P --out d|d: $refused (summary.tsv changed since the report wrote it)
subfolder|cp -r rgood d; mkdir d/plots|$P --out d|d: $refused (it holds plots, which the report did not write)
no_manifest|mkdir d; echo old >d/index.html; echo old >d/summary.tsv|$P --out d|d: $refused (it holds index.html and no manifest.sha256 of a report)
table_inside|cp -r rgood d|$P --out d --table d/all.tsv|d/all.tsv: lies in the report folder d; give the table a path outside it
table_input|:|$P --out d --table $P.mm.corr.txt.gz|$P.mm.corr.txt.gz: is an input of this run; not writing the table over it
table_dir|mkdir t.tsv.gz|$P --out d --table t.tsv.gz|t.tsv.gz: is a directory; --table names the table's file
failed_run|cp -r rgood d; cp good.tsv.gz t.tsv.gz|bad.SNP.0 --out d --table t.tsv.gz|bad.SNP.0.tbt.ps.txt.gz: line 900: field 4 '0.5x' is not a number
EOF
)

while IFS='|' read -r case make args message; do
  rm -rf d t.tsv.gz res2
  eval "$make"
  before=$(snapshot d top t.tsv.gz res2)
  # shellcheck disable=SC2086
  "$REPORT" $args >"$case.out" 2>"$case.err"
  echo $? >"$case.status"
  status "$case: status" "$case" 1
  contains "$case: message" "$case.err" "corvane-report: error: $message"
  same "$case: every file as it was" <(snapshot d top t.tsv.gz res2) "$before
"
  same "$case: no temporary names" <(ls -d ./*partial* ./*.old-* 2>/dev/null) ""
done <<<"$cases"

# manifest_ok DIR: the folder holds its manifest and exactly the files it lists, unchanged.
manifest_ok() {
  (cd "$1" && sha256sum --quiet --strict -c manifest.sha256) &&
    [ "$(ls "$1")" = "$( (awk '{ print $2 }' "$1/manifest.sha256"; echo manifest.sha256) | sort)" ]
}

# An earlier report (with its table) is replaced; an empty folder is filled.
rm -rf d t.tsv.gz
cp -r rgood d
cp good.tsv.gz t.tsv.gz
"$REPORT" $P --out d --table t.tsv.gz --top 3 --top-pairs >replace.out 2>replace.err
echo $? >replace.status
status "replace: status" replace 0
check "replace: the new report's manifest" manifest_ok d
contains "replace: the new report" d/index.html "<h2>Top 3 pairs"
check "replace: the new table" cmp -s <(zcat t.tsv.gz) <(zcat good.tsv.gz)
same "replace: no temporary names" <(ls -d ./*partial* ./*.old-* 2>/dev/null) ""
check "the earlier report's manifest" manifest_ok rgood
rm -rf e && mkdir e
"$REPORT" $P --out e/ >empty.out 2>empty.err
echo $? >empty.status
status "empty folder: status" empty 0
check "empty folder: the report's manifest" manifest_ok e

# The last step fails (the table cannot be put in place): the earlier report comes back,
# the new one is handed back under its temporary name for the caller to remove.
rm -rf d new && cp -r rgood d && mkdir new && echo new >new/index.html
"$PY" - "$BUILD" >rollback.out 2>&1 <<'EOF'
import os
import sys
sys.path.insert(0, sys.argv[1])
from corvane_report.common import ReportError, fail
from corvane_report.publish import publish


class FailingTable:
    path = "t2.tsv"

    def publish(self):
        fail("t2.tsv: cannot write: a test")


try:
    publish("new", "d", [], FailingTable())
    sys.exit("published although the table failed")
except ReportError as e:
    print(e)
sys.exit(0 if open("new/index.html").read() == "new\n" else "the new report is gone")
EOF
echo $? >rollback.status
status "failed table: status" rollback 0
contains "failed table: its error" rollback.out "t2.tsv: cannot write: a test"
check "failed table: the earlier report is back" diff -r rgood d
same "failed table: no temporary names" <(ls -d ./*.old-* 2>/dev/null) ""

finish
