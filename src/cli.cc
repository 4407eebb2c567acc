#include "cli.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "console.h"
#include "report.h"
#include "run.h"

namespace blentwick {

std::optional<int> answer_arguments(std::span<char* const> args, std::FILE* out, std::FILE* err) {
  const auto is_help = [](std::string_view arg) {
    return arg == "--help" || arg == "-h" ||
           (system_help_option() != nullptr && arg == system_help_option());
  };
  // "--" ends the options: what follows it is no option, and is refused.
  std::size_t options = 0;
  while (options < args.size() && std::string_view(args[options]) != "--") ++options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (i == options) continue;
    if (i > options || (!is_help(arg) && arg != "--version")) {
      complain(err, unexpected_argument(arg));
      return kStatusTrouble;
    }
  }
  if (options == 0) return std::nullopt;
  StandardOutput output(out);
  output.print(is_help(args.front()) ? usage() : version_text());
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

int run(FileSystem& fs, KeyGuard& guard, std::FILE* out, std::FILE* err) {
  StandardOutput output(out);
  // Before the banner: a second run, or a leftover temp.fil, stops at once,
  // and no run can rewrite what this one is about to.
  std::optional<File> directory = take_directory(fs, err);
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
  return patch_scripts(fs, *directory, output, err);
}

}  // namespace blentwick
