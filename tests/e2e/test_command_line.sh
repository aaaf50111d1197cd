# Options, help text, the early checks and the required-option checks.
source "$(dirname "$0")/lib.sh"
HELP=$(cat "$EXPECTED/help.txt"; echo x)
HELP=${HELP%x}

run noargs
same "no arguments: help on stderr" noargs.err "$HELP"
same "no arguments: stdout" noargs.out $'Output prefix must be specified\n'
status "no arguments" noargs 255
[ -z "$(ls ./*.mm.log 2>/dev/null)" ] || fail "no arguments: a log was created"

run onlyout --output res
same "only --output: stderr" onlyout.err "${HELP}ERROR: Phenotype file must be specified"$'\n\n'
same "only --output: log" res.SNP.0.mm.log $'ERROR: Phenotype file must be specified\n\n'
status "only --output" onlyout 1

run startidx --output res --start_snp_index 5
present "prefix carries the start index" res.SNP.5.mm.log
run negidx --output res -s -3
present "negative start index in the prefix" res.SNP.-3.mm.log

for value in 0 -5 abc; do
  run cis0 --output res0 --cisonly "$value"
  same "--cisonly $value: stdout" cis0.out "Error: incorrect cis region ${value//abc/0}"$'\n'"Error: please makeu sure you used --cisonly option"$'\n'
  status "--cisonly $value" cis0 255
  absent "--cisonly $value: no log" res0.SNP.0.mm.log
done

run cis --output resc --cisonly 1000000
same "--cisonly notice" cis.out $'Corvane will perform only cis-eQTL analysis with cis region = 1000000\n'
contains "--cisonly then the missing expression file" resc.SNP.0.mm.log "Phenotype file must be specified"

# Numeric values: digits followed by anything else, or beyond the int range, are refused
# before the log exists, naming the option and the value; forms atoi reads whole keep
# their meaning, and a value with no leading digit still reads as 0 (as --cisonly abc
# above).
INT="from -2147483648 to 2147483647"
while IFS='|' read -r option value range; do
  rm -f resv.SNP.*
  run badval --output resv "$option" "$value"
  status "$option $value" badval 255
  same "$option $value: stderr" badval.err "ERROR: $option takes a whole number ${range:-$INT}, but its value is '$value'"$'\n'
  same "$option $value: stdout" badval.out ""
  [ -z "$(ls resv.SNP.* 2>/dev/null)" ] || fail "$option $value: a log was created"
done <<'CASES'
--cisonly|1e6
--cisonly|1Mb
--cisonly|1000kb
--cisonly|99999999999
--cisonly|-2147483649
--end_snp_index|1e5
--end_snp_index|2147483648
--start_snp_index|5x
--start_snp_index|10 
--n_digits|7.5
--java_memory|4G
--nthreads|2x|from 0 to 2147483647
--nthreads|-1|from 0 to 2147483647
--nthreads|abc|from 0 to 2147483647
--nthreads||from 0 to 2147483647
CASES
# More threads than can help are refused before the log exists: 4 x the usable cores, and
# never more than 1024 (two cores here, by the CPU affinity).
for value in 9 100000; do
  rm -f resv.SNP.*
  taskset -c 0,1 "$BIN" --output resv --nthreads "$value" >nt.out 2>nt.err </dev/null
  echo $? >nt.status
  status "--nthreads $value on two cores" nt 255
  same "--nthreads $value on two cores: stderr" nt.err "ERROR: --nthreads takes at most 8 here (4 x the 2 cores this process may use, and never more than 1024), but its value is '$value'"$'\n'
  [ -z "$(ls resv.SNP.* 2>/dev/null)" ] || fail "--nthreads $value: a log was created"
done
taskset -c 0,1 "$BIN" --output resv --nthreads 8 >nt.out 2>nt.err </dev/null
echo $? >nt.status
status "--nthreads 8 on two cores reaches the required-option checks" nt 1
run shortval --output resv -c 1Mb
same "-c 1Mb names the long option" shortval.err "ERROR: --cisonly takes a whole number $INT, but its value is '1Mb'"$'\n'
run eqval --output resv --cis=1e6
same "--cis=1e6 names the long option" eqval.err "ERROR: --cisonly takes a whole number $INT, but its value is '1e6'"$'\n'
for value in 1000000 +1000000 " 1000000" 2147483647; do
  run cisok --output resok --cisonly "$value"
  same "--cisonly '$value' still reads" cisok.out $'Corvane will perform only cis-eQTL analysis with cis region = '"$((value))"$'\n'
done
run startok --output res --start_snp_index +7 --end_snp_index -1 --n_digits -3 --java_memory 0 --nthreads 0
present "+7 reads as 7" res.SNP.7.mm.log
status "plain values reach the required-option checks" startok 1

run foo --foo --output r
status "unknown option" foo 1
contains "unknown option message runs into the help" foo.err "Error : Unknown option character ?Usage: CorvaneMM [options]"
same "unknown option: nothing on stdout" foo.out ""
absent "unknown option: no log" r.SNP.0.mm.log

run lastarg --output r2 --matrix
status "option without its value" lastarg 1
contains "option without its value" lastarg.err "Error : Unknown option character ?Usage"

run help --output r3 --help --foo
status "--help" help 1
same "--help prints the help only" help.err "$HELP"
absent "--help stops before the log" r3.SNP.0.mm.log

# Missing required options, in order; prefixes, one dash, "=" and one-letter forms.
declare -a order=(
  "--output o1|Phenotype file must be specified"
  "--output o1 --expr e|Genotype file must be specified"
  "--output o1 -p e --geno g|kinship file must be specified"
  "--output o1 -expr=e -q g -mat k|path for Corvane bin directory must be specified"
  "-o o1 --expr=e --geno=g --matrix k --tbtonly|path for Corvane bin directory must be specified"
)
for entry in "${order[@]}"; do
  args=${entry%%|*}
  message=${entry#*|}
  # shellcheck disable=SC2086
  run req $args
  status "required: $args" req 1
  same "required: $args (log)" o1.SNP.0.mm.log "ERROR: $message"$'\n\n'
done

# -m takes no value: the next argument is an option again.
run mval -o o2 -m --expr e.txt --geno /nonexistent/g --matrix k --corvane_bin_path b
same "-m then --expr: the genotype open error is reached" o2.SNP.0.mm.log $'ERROR: Cannot open file /nonexistent/g for reading\n'

# Options added later keep the forms that worked before: -nt is still the bundle -n -t
# (no launch script, no correlation file), -nth... the bundle -n -t -h; --nt is --nthreads,
# -l is --literal. A value "-nt" stays a value.
small_inputs
run bundle --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --output nt -nt
status "-nt" bundle 0
absent "-nt reads as -n -t: no launch script" nt.SNP.0.ombrant.sh
absent "-nt reads as -n -t: no correlation file" nt.SNP.0.mm.corr.txt.gz
run bundleh --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --output nt -nthr
status "-nthr reads as -n -t -h" bundleh 1
contains "-nthr: help" bundleh.err "Usage: CorvaneMM [options]"
run shortened --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --output sh --nt 3 -l
status "--nt 3 -l" shortened 0
present "--nt 3 -l: a launch script" sh.SNP.0.ombrant.sh
run asvalue --expr e.txt --geno g.txt --matrix K.txt --corvane_bin_path b --tbtonly -o -nt
status "-o -nt" asvalue 0
present "-o -nt: -nt is the output prefix" ./-nt.SNP.0.mm.log

# The log cannot be created.
run nolog --output /nonexistent/dir/res
same "log cannot be created: stdout" nolog.out $'Cannot open file /nonexistent/dir/res.SNP.0.mm.log for writing\n'
same "log cannot be created: stderr" nolog.err ""
status "log cannot be created" nolog 255

finish
