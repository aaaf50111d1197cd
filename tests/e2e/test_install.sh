# `cmake --install` puts every tool where it runs from <prefix>/bin: the run on the bundled
# example, its report, corvane-meta, corvane-prep, corvane-merge, and the workflow, which finds the
# installed programs without being told where they are.
source "$(dirname "$0")/lib.sh"
P=$WORK/prefix
cmake --install "$BUILD" --prefix "$P" >install.log 2>&1 || { cat install.log; fail "cmake --install"; finish; }
for tool in CorvaneMM corvane-meta corvane-prep corvane-merge corvane-report; do
  CHECKS=$((CHECKS + 1))
  [ -x "$P/bin/$tool" ] || fail "$tool is not installed in bin"
done

E=$SRC/examples
(cd / && "$P/bin/CorvaneMM" --expr "$E/example.expr.txt" --geno "$E/example.geno.txt" \
  --matrix "$E/example.kinship.txt" --cov "$E/example.cov.txt" --output "$WORK/ex" \
  --corvane_bin_path /opt/ombrant) >run.out 2>run.err
echo $? >run.status
status "the installed CorvaneMM on the example" run 0
"$BIN" --expr "$E/example.expr.txt" --geno "$E/example.geno.txt" --matrix "$E/example.kinship.txt" \
  --cov "$E/example.cov.txt" --output built --corvane_bin_path /opt/ombrant >/dev/null 2>&1
same_file "the installed CorvaneMM writes what the built one writes" ex.SNP.0.tbt.ps.txt.gz built.SNP.0.tbt.ps.txt.gz

"$P/bin/corvane-report" ex.SNP.0 --out report >report.out 2>report.err
echo $? >report.status
status "the installed report finds its package" report 0
present "the installed report's page" report/index.html

"$P/bin/corvane-meta" ex.SNP.0 --out ex.meta.txt >meta.out 2>meta.err
echo $? >meta.status
status "the installed corvane-meta on the example's run" meta 0

"$P/bin/corvane-prep" --help >prep.out 2>&1
CHECKS=$((CHECKS + 1))
grep -q -- "--vcf" prep.out || fail "the installed corvane-prep does not print its usage"
"$P/bin/corvane-merge" --suffixes -- --tbtonly >merge.out 2>merge.err
same "the installed corvane-merge" merge.out $'tbt.ps.txt.gz\nmm.corr.txt.gz\nmm.log\n'

if command -v snakemake >/dev/null; then
  (cd "$WORK" && snakemake -s "$P/share/corvane/workflow/Snakefile" -n --cores 1 --quiet \
     --config expr="$E/example.expr.txt" geno="$E/example.geno.txt" matrix="$E/example.kinship.txt" \
     output=wf/run corvane_bin_path=/opt/ombrant >wf.out 2>&1)
  echo $? >wf.status
  status "the installed workflow plans a run" wf 0
  CHECKS=$((CHECKS + 1))
  grep -q "$P/bin/CorvaneMM" wf.out || grep -rq "$P/bin/CorvaneMM" .snakemake 2>/dev/null ||
    snakemake -s "$P/share/corvane/workflow/Snakefile" -n -p --cores 1 --config expr="$E/example.expr.txt" \
      geno="$E/example.geno.txt" matrix="$E/example.kinship.txt" output=wf/run corvane_bin_path=/opt/ombrant 2>&1 |
      grep -q "$P/bin/CorvaneMM" || fail "the installed workflow does not run the installed CorvaneMM"
fi
finish
