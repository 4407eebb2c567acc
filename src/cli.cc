#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "names.h"
#include "option_table.h"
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

// The number of lines of context that `word` gives, as diff takes it.
std::optional<std::uint64_t> context_lines(std::string_view word) {
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != word.npos)
    return std::nullopt;
  return std::stoull(std::string(word));
}

// A suffix that the Unix tools would not take (empty, or one that leads
// into another directory) gives way to "~", as with them.
bool usable_suffix(std::string_view suffix) {
  return !suffix.empty() && suffix.find_first_of("/\\") == std::string_view::npos;
}

// One option as the command line gave it: as it was spelled, and with its
// word, if it took one.
struct GivenOption {
  const OptionSpec* spec;
  std::string spelled;
  std::optional<std::string_view> value;
};

// The options and the folders of the command line, as getopt_long reads
// them, or the complaint about an option that it does not take.
struct CommandLine {
  std::vector<GivenOption> options;
  std::vector<std::string> folders;
};

std::variant<CommandLine, std::string> split_command_line(std::span<char* const> args) {
  CommandLine line;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The word after an option that must have one, whatever it looks like.
    const auto next_word = [&]() -> std::optional<std::string_view> {
      if (i + 1 == args.size()) return std::nullopt;
      return args[++i];
    };
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (const OptionSpec* spec = options_ended ? nullptr : option_named(arg)) {
      GivenOption given{spec, std::string(arg), std::nullopt};
      if (spec->argument == OptionArgument::kRequired) {
        given.value = next_word();
        if (!given.value) return missing_argument(arg);
      }
      line.options.push_back(given);
    } else if (!options_ended && arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      spec = option_named(name);
      if (spec == nullptr || equals == arg.npos) return unknown_option(arg);
      if (spec->argument == OptionArgument::kNone) return option_takes_no_argument(name);
      line.options.push_back({spec, std::string(name), arg.substr(equals + 1)});
    } else if (!options_ended && arg.starts_with("-")) {
      // Short options, run together as getopt takes them: -hU3.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const std::string spelled{'-', arg[j]};
        spec = option_short(arg[j]);
        if (spec == nullptr) return unknown_option(spelled);
        GivenOption given{spec, spelled, std::nullopt};
        if (spec->argument != OptionArgument::kNone) {
          given.value = j + 1 < arg.size() ? arg.substr(j + 1) : next_word();
          if (!given.value && spec->argument == OptionArgument::kRequired)
            return missing_argument(spelled);
          j = arg.size();
        }
        line.options.push_back(given);
      }
    } else {
      line.folders.emplace_back(arg);
    }
  }
  return line;
}

// The mode that the options choose, or the complaint about options that do
// not go together.
std::variant<Mode, std::string> chosen_mode(const CommandLine& line) {
  // --help and --version answer alone, the first given.
  for (const GivenOption& given : line.options)
    if (given.spec->mode == Mode::kHelp || given.spec->mode == Mode::kVersion)
      return given.spec->mode;
  if (line.options.empty()) return Mode::kRun;
  const OptionSpec& first = *line.options.front().spec;
  for (const GivenOption& given : line.options)
    if (given.spec->mode != first.mode) return options_apart(first, *given.spec);
  const auto chooser = std::ranges::find_if(
      line.options, [](const GivenOption& given) { return given.spec->chooses_mode; });
  if (first.mode != Mode::kRun && chooser == line.options.end())
    return option_wants(line.options.front().spelled, option_choosing(first.mode).name);
  if (!takes_folders(first.mode) && !line.folders.empty())
    return filter_takes_no_folder(line.folders.front());
  return first.mode;
}

}  // namespace

std::variant<Options, std::string> read_arguments(std::span<char* const> args,
                                                  const Environment& environment) {
  auto split = split_command_line(args);
  if (auto* complaint = std::get_if<std::string>(&split)) return std::move(*complaint);
  CommandLine& line = std::get<CommandLine>(split);
  const auto mode = chosen_mode(line);
  if (const auto* complaint = std::get_if<std::string>(&mode)) return *complaint;
  Options options;
  options.mode = std::get<Mode>(mode);
  if (options.mode == Mode::kHelp || options.mode == Mode::kVersion) return options;
  options.folders = std::move(line.folders);

  bool backups = false;
  const GivenOption* control = nullptr;  // the --backup that named one
  std::optional<std::string_view> suffix;
  for (const GivenOption& given : line.options) {
    switch (given.spec->option) {
      case Option::kBackup:
        backups = true;
        if (given.value) control = &given;
        break;
      case Option::kSuffix:
        // A suffix asks for backups, as it does of the Unix tools.
        backups = true;
        suffix = given.value;
        break;
      case Option::kUnified: {
        const auto lines = context_lines(*given.value);
        if (!lines) return invalid_context(*given.value);
        options.context = *lines;
        break;
      }
      case Option::kDiff:
      case Option::kFilter:
      case Option::kHelp:
      case Option::kVersion:
        break;
    }
  }
  if (!backups) return options;
  // The control given, else VERSION_CONTROL's, else the first free name.
  options.run.backup = BackupControl::kFirstFree;
  if (control || (environment.version_control && !environment.version_control->empty())) {
    const std::string_view word = control ? *control->value : *environment.version_control;
    const auto chosen = backup_control(word);
    if (!chosen)
      return invalid_backup_word(word, control ? control->spelled : "VERSION_CONTROL",
                                 backup_words());
    options.run.backup = *chosen;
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

int answer(Mode mode, std::FILE* out, std::FILE* err) {
  StandardOutput output(out);
  output.print(mode == Mode::kHelp ? usage() : version_text());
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
