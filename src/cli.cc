#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "names.h"
#include "report.h"
#include "run.h"

namespace blentwick {

namespace {

// The words of --backup=CONTROL and of VERSION_CONTROL, as the Unix tools
// take them.
constexpr std::pair<std::string_view, BackupControl> kBackupWords[] = {
    {"none", BackupControl::kNone},         {"off", BackupControl::kNone},
    {"simple", BackupControl::kSimple},     {"never", BackupControl::kSimple},
    {"existing", BackupControl::kExisting}, {"nil", BackupControl::kExisting},
    {"numbered", BackupControl::kNumbered}, {"t", BackupControl::kNumbered},
};

std::optional<BackupControl> backup_control(std::string_view word) {
  for (const auto& [name, control] : kBackupWords)
    if (word == name) return control;
  return std::nullopt;
}

std::vector<std::string_view> backup_words() {
  std::vector<std::string_view> words;
  for (const auto& [name, control] : kBackupWords) words.push_back(name);
  return words;
}

// A suffix that the Unix tools would not take (empty, or one that leads
// into another directory) gives way to "~", as with them.
// The number of lines of context that `word` gives, as diff takes it.
std::optional<std::uint64_t> context_lines(std::string_view word) {
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != word.npos)
    return std::nullopt;
  return std::stoull(std::string(word));
}

bool usable_suffix(std::string_view suffix) {
  return !suffix.empty() && suffix.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::variant<Options, std::string> read_arguments(std::span<char* const> args,
                                                  const Environment& environment) {
  const auto is_help = [](std::string_view arg) {
    return arg == "--help" || arg == "-h" ||
           (system_help_option() != nullptr && arg == system_help_option());
  };
  Options options;
  bool diff = false;
  bool filter = false;
  bool backup = false;
  std::optional<std::string_view> control_word;
  std::optional<std::string_view> suffix;
  std::optional<std::string_view> context;
  std::optional<Options::Mode> answer;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended) {
      options.folders.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (is_help(arg)) {
      answer = answer.value_or(Options::Mode::kHelp);
    } else if (arg == "--version") {
      answer = answer.value_or(Options::Mode::kVersion);
    } else if (arg == "--diff") {
      diff = true;
    } else if (arg == "--backup") {
      backup = true;
    } else if (arg.starts_with("--backup=")) {
      backup = true;
      control_word = arg.substr(std::string_view("--backup=").size());
    } else if (arg == "--suffix") {
      if (i + 1 == args.size()) return missing_argument("--suffix");
      suffix = args[++i];
    } else if (arg.starts_with("--suffix=")) {
      suffix = arg.substr(std::string_view("--suffix=").size());
    } else if (arg == "-U" || arg == "--unified") {
      if (i + 1 == args.size()) return missing_argument(arg);
      context = args[++i];
    } else if (arg.starts_with("--unified=")) {
      context = arg.substr(std::string_view("--unified=").size());
    } else if (arg.starts_with("-U")) {
      context = arg.substr(2);
    } else if (arg == "-") {
      filter = true;
    } else if (arg.starts_with("-")) {
      return unknown_option(arg);
    } else {
      options.folders.emplace_back(arg);
    }
  }
  if (answer) {
    options.mode = *answer;
    return options;
  }
  // A suffix asks for backups, as it does of the Unix tools.
  const bool backups = backup || suffix.has_value();
  const std::string_view backup_option = backup ? "--backup" : "--suffix";
  if (filter && !options.folders.empty()) return filter_takes_no_folder(options.folders.front());
  if (diff && filter) return options_apart("--diff", "-");
  if (diff && backups) return options_apart("--diff", backup_option);
  if (filter && backups) return options_apart("-", backup_option);
  if (context) {
    if (!diff) return option_wants("-U", "--diff");
    const auto lines = context_lines(*context);
    if (!lines) return invalid_context(*context);
    options.context = *lines;
  }
  if (diff) options.mode = Options::Mode::kDiff;
  if (filter) options.mode = Options::Mode::kFilter;
  if (!backups) return options;

  // The control given, else VERSION_CONTROL's, else the first free name.
  options.run.backup = BackupControl::kFirstFree;
  const std::optional<std::string_view> chosen_by =
      control_word ? std::optional<std::string_view>("--backup")
      : environment.version_control && !environment.version_control->empty()
          ? std::optional<std::string_view>("VERSION_CONTROL")
          : std::nullopt;
  if (chosen_by) {
    const std::string_view word = control_word ? *control_word : *environment.version_control;
    const auto control = backup_control(word);
    if (!control) return invalid_backup_word(word, *chosen_by, backup_words());
    options.run.backup = *control;
  }
  if (suffix && usable_suffix(*suffix))
    options.run.suffix = *suffix;
  else if (!suffix && environment.simple_backup_suffix &&
           usable_suffix(*environment.simple_backup_suffix))
    options.run.suffix = *environment.simple_backup_suffix;
  // A backup that ends in .hc would be taken for a script by the next run,
  // and laid out.
  if (is_script_name("a.hc" + options.run.suffix)) return suffix_makes_scripts(options.run.suffix);
  return options;
}

Environment Environment::of_process() {
  Environment environment;
  if (const char* value = std::getenv("VERSION_CONTROL")) environment.version_control = value;
  if (const char* value = std::getenv("SIMPLE_BACKUP_SUFFIX"))
    environment.simple_backup_suffix = value;
  return environment;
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

int run(std::span<const Folder> folders, KeyGuard& guard, std::FILE* out, std::FILE* err,
        const RunOptions& options) {
  StandardOutput output(out);
  // Before the banner: a second run, or a leftover temp.fil, in any folder
  // stops at once, and no run can rewrite what this one is about to.
  if (!take_folders(folders, err, options)) return kStatusTrouble;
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
  if (answer == KeyAnswer::not_a_key) {
    report_text_for_key(err);
    return kStatusTrouble;
  }
  return patch_scripts(folders, output, err, options);
}

}  // namespace blentwick
