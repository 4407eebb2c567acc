#include "cli.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "names.h"
#include "report.h"
#include "run.h"
#include "version.h"

namespace blentwick {
namespace {

constexpr const char* kWarning = "If you didnt make a backup hit ESCAPE and do so now!\n";

std::string usage() {
  const std::string system_help =
      kSystemHelpOption != nullptr ? std::string(" | ") + kSystemHelpOption : "";
  // The options, in a column as wide as that of --version.
  std::string help_names = "-h, --help";
  if (kSystemHelpOption != nullptr) help_names.append(", ").append(kSystemHelpOption);
  help_names.resize(std::string_view("--version                 ").size(), ' ');
  return "Usage: blentwick [-h | --help" + system_help +
         " | --version]\n"
         "\n"
         "Rewrites, in place, every *.hc script in the current directory so that\n"
         "each brace stands at the start of a line of its own, indented three\n"
         "spaces per level, and the byte after a closing brace ends its line.\n"
         "It takes no other arguments: run it in the directory that holds the\n"
         "scripts.\n"
         "\n" +
         std::string(kGuardKeysText) +
         "Run it once: a second run adds line breaks again.\n"
         "\n"
         "Each file is rewritten through the scratch file temp.fil and renamed into\n"
         "place; a file that cannot be rewritten is left exactly as it was.\n"
         "\n"
         "Exit status: 0 all rewritten; 1 stopped at the key; 2 a file left\n"
         "unchanged, a leftover temp.fil, another run in the directory, a wrong\n"
         "argument, or another failure.\n"
         "\n"
         "  " +
         help_names +
         "show this text and exit\n"
         "  --version                 show the version and exit\n"
         "\n" +
         kMoreHelpText +
         (*kReportAddress != '\0' ? std::string("Report problems at <") + kReportAddress + ">.\n"
                                  : std::string());
}

std::string version() {
  return std::string("blentwick ") + kVersion +
         "\n"
         "Copyright (C) 2026 The Blentwick developers.\n"
         "License MIT: <https://opensource.org/license/mit>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace

std::optional<int> answer_arguments(std::span<char* const> args, std::FILE* out, std::FILE* err) {
  const auto is_help = [](std::string_view arg) {
    return arg == "--help" || arg == "-h" ||
           (kSystemHelpOption != nullptr && arg == kSystemHelpOption);
  };
  // "--" ends the options: what follows it is no option, and is refused.
  std::size_t options = 0;
  while (options < args.size() && std::string_view(args[options]) != "--") ++options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (i == options) continue;
    if (i > options || (!is_help(arg) && arg != "--version")) {
      complain(err, "unexpected argument '" + printable_name(arg) +
                        "': it takes none; run it in the directory that holds the scripts "
                        "(see --help)");
      return kStatusTrouble;
    }
  }
  if (options == 0) return std::nullopt;
  Console console(out);
  console.print(is_help(args.front()) ? usage() : version());
  return reported_output_failure(console, err) ? kStatusTrouble : kStatusClean;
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

int run(FileSystem& fs, std::FILE* out, std::FILE* err) {
  Console console(out);
  // Before the banner: a second run, or a leftover temp.fil, stops at once,
  // and no run can rewrite what this one is about to.
  std::optional<File> directory = take_directory(fs, err);
  if (!directory) return kStatusTrouble;
  KeyAnswer answer;
  {
    KeyGuard guard(kWarning);
    const std::string banner = std::string(
                                   "Blentwick\n"
                                   "Written by the Blentwick developers\n") +
                               kHomepage + "\n\n" + kWarning;
    console.print(banner);
    guard.show(banner);
    answer = guard.read_key();
  }
  if (answer == KeyAnswer::stop) {
    console.print("Exiting.\n");
    return kStatusStopped;
  }
  return patch_scripts(fs, *directory, console, err);
}

}  // namespace blentwick
