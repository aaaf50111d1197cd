# The meta-analysis launch script: the four command variants, deletion lines, options,
# quoting of paths that need it, and its mode. An empty SNP range keeps the runs quick.
source "$(dirname "$0")/lib.sh"

make_inputs() {  # make_inputs NAME n1 n2 ...: tissue line, one gene, identity sharing matrix
  local name=$1
  shift
  local total=0 k
  for k in "$@"; do total=$((total + k)); done
  echo "$# $*" >"$name.geno"
  awk -v n="$total" 'BEGIN { for (i = 0; i < n; i++) { for (j = 0; j < n; j++) printf "%s%d", (j ? " " : ""), (i == j); printf "\n" } }' >"$name.K"
  awk -v n="$total" 'BEGIN { printf "g1 1 100"; for (i = 0; i < n; i++) printf " %d", i % 7; printf "\n" }' >"$name.expr"
}
script() {  # script NAME OPTIONS...: a run over no SNP that writes <NAME>.SNP.0.ombrant.sh
  local name=$1
  shift
  run "$name" --start_snp_index 0 --end_snp_index 0 --expr "$IN.expr" --geno "$IN.geno" --matrix "$IN.K" --output "$name" "$@"
  status "script $name" "$name" 0
}
MV="-mvalue -mvalue_prior_sigma 0.4 -mvalue_p_thres 1.0"
IN=three
make_inputs three 30 25 40

script res --corvane_bin_path /opt/m
same "variant A" res.SNP.0.ombrant.sh "#!/bin/bash
set -e
java -Xmx1G -jar /opt/m/Ombrant.jar -pvalue_table /opt/m/OstrelPvalueTable.txt -input res.SNP.0.mm.beta.std.txt.gz -output res.SNP.0.ombrant.output.txt.gz -correlation res.SNP.0.mm.corr.txt.gz -log res.SNP.0.ombrant.log.txt $MV
rm res.SNP.0.mm.beta.std.txt.gz
rm res.SNP.0.mm.corr.txt.gz
"
[ "$(stat -c %a res.SNP.0.ombrant.sh)" = 700 ] || fail "script mode is $(stat -c %a res.SNP.0.ombrant.sh)"

script resh --corvane_bin_path /opt/m --heuristic
same "variant B" resh.SNP.0.ombrant.sh "#!/bin/bash
set -e
java -Xmx1G -jar /opt/m/Ombrant.jar -pvalue_table /opt/m/OstrelPvalueTable.txt -input resh.SNP.0.mm.beta.std.txt.gz -output resh.SNP.0.ombrant.output.txt.gz -correlation resh.SNP.0.mm.corr.txt.gz -log resh.SNP.0.ombrant.log.txt -sample_per_study \"30 25 40\" -corvane_pvalue_table /opt/m/CorvanePvalueTable.txt.gz -sigmag resh.SNP.0.mm.sigmag.txt.gz $MV
rm resh.SNP.0.mm.beta.std.txt.gz
rm resh.SNP.0.mm.corr.txt.gz
rm resh.SNP.0.mm.sigmag.txt.gz
"
script reso --corvane_bin_path /opt/m --old_random_effects
same "variant C" reso.SNP.0.ombrant.sh "#!/bin/bash
set -e
java -Xmx1G -jar /opt/m/Ombrant.jar -pvalue_table /opt/m/OstrelPvalueTable.txt -input reso.SNP.0.mm.beta.std.txt.gz -output reso.SNP.0.ombrant.output.txt.gz -log reso.SNP.0.ombrant.log.txt $MV
rm reso.SNP.0.mm.beta.std.txt.gz
"
absent "--old_random_effects: no correlation file" reso.SNP.0.mm.corr.txt.gz
script resoh --corvane_bin_path /opt/m --old_random_effects --heuristic
same "variant D" resoh.SNP.0.ombrant.sh "#!/bin/bash
set -e
java -Xmx1G -jar /opt/m/Ombrant.jar -pvalue_table /opt/m/OstrelPvalueTable.txt -input resoh.SNP.0.mm.beta.std.txt.gz -output resoh.SNP.0.ombrant.output.txt.gz -log resoh.SNP.0.ombrant.log.txt -sample_per_study \"30 25 40\" -corvane_pvalue_table /opt/m/CorvanePvalueTable.txt.gz -sigmag resoh.SNP.0.mm.sigmag.txt.gz $MV
rm resoh.SNP.0.mm.beta.std.txt.gz
"
absent "--old_random_effects --heuristic: no variance-share file" resoh.SNP.0.mm.sigmag.txt.gz

script ress --corvane_bin_path /opt/m --savebeta
[ "$(wc -l <ress.SNP.0.ombrant.sh)" = 3 ] || fail "--savebeta: the script has no deletion lines"
script resn --corvane_bin_path /opt/m --no_mvalue
same "--no_mvalue: the command ends with the log path and a space" <(sed -n 3p resn.SNP.0.ombrant.sh | tail -c 28) $'resn.SNP.0.ombrant.log.txt \n'
script resj --corvane_bin_path /opt/m --java_path /usr/bin/java --java_memory 16 --bash_path /bin/sh
same "interpreter line" <(head -1 resj.SNP.0.ombrant.sh) $'#!/bin/sh\n'
same "java path and heap" <(sed -n 3p resj.SNP.0.ombrant.sh | cut -d' ' -f1-2) $'/usr/bin/java -Xmx16G\n'

IN=single
make_inputs single 30
script res1 --corvane_bin_path /opt/m --heuristic
contains "one tissue: the sample text ends with a space" res1.SNP.0.ombrant.sh '-sample_per_study "30 " '

# Paths with characters the shell would read are single-quoted, nothing else changes.
mkdir -p "out dir"
script "out dir/r;x" --corvane_bin_path "/opt/my \$bin" --java_path "/usr/my java/bin/java"
same "quoted paths" "out dir/r;x.SNP.0.ombrant.sh" "#!/bin/bash
set -e
'/usr/my java/bin/java' -Xmx1G -jar '/opt/my \$bin/Ombrant.jar' -pvalue_table '/opt/my \$bin/OstrelPvalueTable.txt' -input 'out dir/r;x.SNP.0.mm.beta.std.txt.gz' -output 'out dir/r;x.SNP.0.ombrant.output.txt.gz' -correlation 'out dir/r;x.SNP.0.mm.corr.txt.gz' -log 'out dir/r;x.SNP.0.ombrant.log.txt' $MV
rm 'out dir/r;x.SNP.0.mm.beta.std.txt.gz'
rm 'out dir/r;x.SNP.0.mm.corr.txt.gz'
"
# The quoted script really runs: a stand-in java records its arguments.
mkdir -p fakebin
printf '#!/bin/bash\nprintf "%%s\\n" "$@" > "%s/args.txt"\n' "$WORK" >"fakebin/java"
chmod +x fakebin/java
script "out dir/q'x" --corvane_bin_path /opt/m --java_path "$WORK/fakebin/java" --savebeta
bash "out dir/q'x.SNP.0.ombrant.sh"
same "the script passes each path as one argument" <(sed -n 7p args.txt) $'out dir/q\'x.SNP.0.mm.beta.std.txt.gz\n'

# The script stops at a failed meta-analysis with its status and keeps the result files it
# read; a successful one is followed by the deletions. Stand-in java programs play both.
small_inputs
printf '#!/bin/bash\necho "Error: Unable to access jarfile $3" >&2\nexit 3\n' >fakebin/java-fails
printf '#!/bin/bash\nexit 0\n' >fakebin/java-works
chmod +x fakebin/java-fails fakebin/java-works
for extra in "" --heuristic; do
  files=(mm.beta.std.txt.gz mm.corr.txt.gz)
  [ -n "$extra" ] && files+=(mm.sigmag.txt.gz)
  for java in fails works; do
    name=meta$java${extra#--}
    run "$name" --expr e.txt --geno g.txt --matrix K.txt --output "$name" --corvane_bin_path /opt/m \
      --java_path "$WORK/fakebin/java-$java" $extra
    bash "$name.SNP.0.ombrant.sh" >"$name.script.out" 2>&1
    code=$?
    for f in "${files[@]}"; do
      if [ $java = fails ]; then
        present "java $java $extra: $f kept" "$name.SNP.0.$f"
      else
        absent "java $java $extra: $f removed" "$name.SNP.0.$f"
      fi
    done
    if [ $java = fails ]; then
      [ $code = 3 ] || fail "java fails $extra: the script ended with status $code, not 3"
      same "java fails $extra: the script's output" "$name.script.out" "Error: Unable to access jarfile /opt/m/Ombrant.jar"$'\n'
      [ "$(gz "$name.SNP.0.mm.beta.std.txt.gz" 2>/dev/null | wc -l)" = 6 ] || fail "java fails $extra: effect lines"
    else
      [ $code = 0 ] || fail "java works $extra: the script ended with status $code"
    fi
  done
done

# A jar missing at the time the script is written draws one warning; the run still succeeds.
same "missing jar: warning on stderr" <(grep -v -e '^nmiss = ' -e '^Processing SNP = ' metaworks.err) \
  "WARNING: /opt/m/Ombrant.jar does not exist here; the launch script metaworks.SNP.0.ombrant.sh needs it"$'\n'
status "missing jar: status" metaworks 0
mkdir -p bin && touch bin/Ombrant.jar
run jar --expr e.txt --geno g.txt --matrix K.txt --output jar --corvane_bin_path "$WORK/bin"
status "jar present" jar 0
same "jar present: no warning" <(grep -v -e '^nmiss = ' -e '^Processing SNP = ' jar.err) ""

# --tbtonly writes no script, and removes an earlier one (it would name files of another run).
IN=three
echo "earlier" >res.SNP.0.ombrant.sh
run tbt --tbtonly --start_snp_index 0 --end_snp_index 0 --expr three.expr --geno three.geno --matrix three.K --output res --corvane_bin_path /opt/m
absent "--tbtonly removes an earlier script" res.SNP.0.ombrant.sh

# A rerun under the same prefix first removes what the earlier run wrote and it will not
# write: a failed rerun leaves no launch script beside its cut-short files, and a run
# without correlations none of the earlier run's.
script stale --corvane_bin_path /opt/m --heuristic
present "stale: the first run's script" stale.SNP.0.ombrant.sh
present "stale: the first run's variance shares" stale.SNP.0.mm.sigmag.txt.gz
printf '3 30 25 40\nrsX 1 100 0 1\n' >cut.geno
run stale --expr "$IN.expr" --geno cut.geno --matrix "$IN.K" --output stale --corvane_bin_path /opt/m --heuristic
status "stale: the failed rerun" stale 1
absent "stale: no launch script after the failed rerun" stale.SNP.0.ombrant.sh
script stale --corvane_bin_path /opt/m --old_random_effects
absent "stale: no correlations after --old_random_effects" stale.SNP.0.mm.corr.txt.gz
absent "stale: no variance shares after --old_random_effects" stale.SNP.0.mm.sigmag.txt.gz
present "stale: the successful rerun's script" stale.SNP.0.ombrant.sh
script stale --corvane_bin_path /opt/m --tbtonly
absent "stale: no effects after --tbtonly" stale.SNP.0.mm.beta.std.txt.gz
absent "stale: no script after --tbtonly" stale.SNP.0.ombrant.sh
present "stale: the --tbtonly run's p-values" stale.SNP.0.tbt.ps.txt.gz

finish
