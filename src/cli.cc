#include "cli.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "console.h"
#include "report.h"
#include "run.h"

namespace blentwick {

std::variant<Options, std::string> read_arguments(std::span<char* const> args) {
  const auto is_help = [](std::string_view arg) {
    return arg == "--help" || arg == "-h" ||
           (system_help_option() != nullptr && arg == system_help_option());
  };
  Options options;
  bool diff = false;
  bool filter = false;
  std::optional<Options::Mode> answer;
  bool options_ended = false;
  for (const char* const word : args) {
    const std::string_view arg = word;
    if (options_ended) return unexpected_argument(arg);
    if (arg == "--")
      options_ended = true;
    else if (is_help(arg))
      answer = answer.value_or(Options::Mode::kHelp);
    else if (arg == "--version")
      answer = answer.value_or(Options::Mode::kVersion);
    else if (arg == "--diff")
      diff = true;
    else if (arg == "--backup")
      options.run.backup = true;
    else if (arg == "-")
      filter = true;
    else
      return unexpected_argument(arg);
  }
  if (answer) {
    options.mode = *answer;
    return options;
  }
  if (diff && filter) return options_apart("--diff", "-");
  if (diff && options.run.backup) return options_apart("--diff", "--backup");
  if (filter && options.run.backup) return options_apart("-", "--backup");
  if (diff) options.mode = Options::Mode::kDiff;
  if (filter) options.mode = Options::Mode::kFilter;
  return options;
}

int answer(Options::Mode mode, std::FILE* out, std::FILE* err) {
  StandardOutput output(out);
  output.print(mode == Options::Mode::kHelp ? usage() : version_text());
  return reported_output_failure(output, err) ? kStatusTrouble : kStatusClean;
}

int close_output(std::FILE* out, std::FILE* err, int status) {
  // A write that failed was reported when it failed; the close then fails
  // of the same loss.
  const bool failed_before = std::ferror(out) != 0;
  errno = 0;
  if (std::fclose(out) == 0 || failed_before) return status;
  report_failed_close(err, errno != 0 ? errno : EIO);
  return status == kStatusClean ? kStatusTrouble : status;
}

int run(FileSystem& fs, KeyGuard& guard, std::FILE* out, std::FILE* err,
        const RunOptions& options) {
  StandardOutput output(out);
  // Before the banner: a second run, or a leftover temp.fil, stops at once,
  // and no run can rewrite what this one is about to.
  std::optional<File> directory = take_directory(fs, err, options);
  if (!directory) return kStatusTrouble;
  guard.begin(warning());
  const std::string question = banner();
  output.print(question);
  guard.show(question);
  const KeyAnswer answer = guard.read_key();
  guard.end();
  if (answer == KeyAnswer::stop) {
    output.print(kExiting);
    return kStatusStopped;
  }
  return patch_scripts(fs, *directory, output, err, options);
}

}  // namespace blentwick
