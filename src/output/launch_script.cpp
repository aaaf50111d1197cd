// The executable script that starts the meta-analysis over the result files.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "results.h"

// Builds a shell script that runs the Ombrant jar on a run's result files and, unless the run
// keeps them, deletes those files afterwards. write_launch_script quotes the command's paths once
// with shell_quote, joins them into one java command and uses the same quoted words in the rm
// lines. The script is closed before it is made executable, and a missing jar only brings a
// warning.
std::string shell_quote(const std::string& word) {
  static const std::string safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./,:=+@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string::npos) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote ends the string, adds an escaped quote
  // and starts it again: it's becomes 'it'\''s'.
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

Status write_launch_script(const RunSettings& s, const TissueLayout& layout) {
  const std::string bin = s.corvane_bin_path;
  const std::string program = shell_quote(bin + "/Ombrant.jar");
  const std::string pvalue_table = shell_quote(bin + "/OstrelPvalueTable.txt");
  const std::string tissue_table = shell_quote(bin + "/CorvanePvalueTable.txt.gz");
  const std::string effect_file = shell_quote(run_file(s.prefix, BETA));
  const std::string output_file = shell_quote(s.prefix + ".ombrant.output.txt.gz");
  const std::string log_file = shell_quote(s.prefix + ".ombrant.log.txt");
  const std::string corr_file = shell_quote(run_file(s.prefix, CORR));
  const std::string share_file = shell_quote(run_file(s.prefix, SIGMAG));
  const std::string java = shell_quote(s.java_path);

  std::string samples;
  // Sizes of 100 and 80 give "100 80"; a lone tissue of 100 gives "100 " with a space after it.
  for (int k = 0; k < layout.T; ++k) {
    samples += std::to_string(layout.n[k]);
    if (k < layout.T - 1 || layout.T == 1) samples += ' ';
  }

  std::string head = java + " -Xmx" + std::to_string(s.java_memory) + "G -jar " + program +
                     " -pvalue_table " + pvalue_table + " -input " + effect_file + " -output " +
                     output_file;
  if (s.new_random_effects == 1) head += " -correlation " + corr_file;
  head += " -log " + log_file;
  if (s.heuristic == 1)
    head += " -sample_per_study \"" + samples + "\" -corvane_pvalue_table " + tissue_table +
            " -sigmag " + share_file;
  head += " ";
  head += s.mvalue_args;
  head += "\n";

  FileHandle script;
  Status opened = open_file_with_suffix(s.prefix.c_str(), LAUNCH_SCRIPT_SUFFIX, 0, 1, script);
  if (!opened.ok()) return opened;
  handle_printf(script, "#!%s\n", s.bash_path);
  // A failed meta-analysis stops the script, with its status, before the result files it
  // read are deleted.
  handle_printf(script, "set -e\n");
  // Written as raw bytes, since a path in the command may hold a percent sign, which a format
  // string would act on.
  handle_write(script, head.data(), head.size());
  if (s.savebeta != 1) {
    handle_printf(script, "rm %s\n", effect_file.c_str());
    if (s.new_random_effects == 1) handle_printf(script, "rm %s\n", corr_file.c_str());
    if (s.new_random_effects == 1 && s.heuristic == 1)
      handle_printf(script, "rm %s\n", share_file.c_str());
  }
  const std::string path = run_file(s.prefix, LAUNCH_SCRIPT_SUFFIX);
  if (close_file(script) != 0) return error_status("Cannot write to file %s", path.c_str());

  // Base 8 turns "0700" into read, write and execute for the owner alone. A failure is logged, and
  // the function still succeeds.
  if (chmod(path.c_str(), static_cast<mode_t>(std::strtol("0700", nullptr, 8))) != 0)
    plexa_log("cannot change permision of output script file %s", path.c_str());
  // Only a warning: the script may be run on another machine, where the jar is.
  struct stat jar;
  // The path without shell quotes, which stat would take as part of the name.
  const std::string jar_path = bin + "/Ombrant.jar";
  if (stat(jar_path.c_str(), &jar) != 0)
    std::fprintf(stderr, "WARNING: %s does not exist here; the launch script %s needs it\n",
                 jar_path.c_str(), path.c_str());
  return Status{};
}
