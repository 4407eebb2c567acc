/*
 * Holds the one table of command-line options and answers lookups on it by long spelling, by short
 * letter and by the mode an option chooses. Each lookup is a linear search of the table that
 * returns a pointer into it, or nullptr when nothing matches. On Windows "/?" is first turned into
 * "--help", so both spellings reach the same entry.
 */
#include "option_table.h"

#include <algorithm>

#include "console.h"

namespace blentwick {

namespace {

// Entries run in the order of the usage text; kDiff, kFilter, kHelp and kVersion each have one
// entry with chooses_mode set, and no entry chooses kRun.
constexpr OptionSpec kOptions[] = {
    {.name = "--backup",
     .argument_name = "CONTROL",
     .help = "keep each rewritten script's old text: as NAME~,\n"
             "or where that stands as NAME.~N~; CONTROL, or\n"
             "VERSION_CONTROL, may say numbered (t), existing\n"
             "(nil), simple (never: over an older NAME~) or\n"
             "none (off)",
     .purpose = "--backup keeps the old texts of a run",
     .option = Option::kBackup,
     .argument = OptionArgument::kOptional,
     .mode = Mode::kRun,
     .short_name = '\0',
     .chooses_mode = false},
    {.name = "--suffix",
     .argument_name = "SUFFIX",
     .help = "the suffix of a backup's name in place of ~\n"
             "(or SIMPLE_BACKUP_SUFFIX); it implies --backup",
     .purpose = "--suffix names the old texts that a run keeps",
     .option = Option::kSuffix,
     .argument = OptionArgument::kRequired,
     .mode = Mode::kRun,
     .short_name = '\0',
     .chooses_mode = false},
    {.name = "--diff",
     .argument_name = "",
     .help = "show what a run would change, as a unified diff,\n"
             "and change nothing: blentwick --diff | less\n"
             "(status 0 no change, 1 changes, 2 trouble)",
     .purpose = "--diff shows what a run would change, and changes nothing",
     .option = Option::kDiff,
     .argument = OptionArgument::kNone,
     .mode = Mode::kDiff,
     .short_name = '\0',
     .chooses_mode = true},
    {.name = "--unified",
     .argument_name = "N",
     .help = "N lines of context in the diff, not 3",
     .purpose = "--unified (-U) sets the lines of context of the diff",
     .option = Option::kUnified,
     .argument = OptionArgument::kRequired,
     .mode = Mode::kDiff,
     .short_name = 'U',
     .chooses_mode = false},
    {.name = "-",
     .argument_name = "",
     .help = "lay out standard input onto standard output,\n"
             "touching no file: :%!blentwick - in vi",
     .purpose = "- lays out standard input, and touches no file",
     .option = Option::kFilter,
     .argument = OptionArgument::kNone,
     .mode = Mode::kFilter,
     .short_name = '\0',
     .chooses_mode = true},
    {.name = "--help",
     .argument_name = "",
     .help = "show this text and exit",
     .purpose = "--help shows the usage",
     .option = Option::kHelp,
     .argument = OptionArgument::kNone,
     .mode = Mode::kHelp,
     .short_name = 'h',
     .chooses_mode = true},
    {.name = "--version",
     .argument_name = "",
     .help = "show the version and exit",
     .purpose = "--version shows the version",
     .option = Option::kVersion,
     .argument = OptionArgument::kNone,
     .mode = Mode::kVersion,
     .short_name = '\0',
     .chooses_mode = true},
};

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }

const char* system_help_option() { return kSystem == System::kWindows ? "/?" : nullptr; }

const OptionSpec* option_named(std::string_view name) {
  // Where the system has no other help spelling this is nullptr, and any name is looked up as it
  // stands.
  if (system_help_option() != nullptr && name == system_help_option()) name = "--help";
  // The search compares the whole spelling, so "--diff" matches but a prefix such as "--dif" gives
  // nullptr.
  const auto* found = std::ranges::find(kOptions, name, &OptionSpec::name);
  return found == std::end(kOptions) ? nullptr : found;
}

const OptionSpec* option_short(char c) {
  const auto* found = std::ranges::find(kOptions, c, &OptionSpec::short_name);
  // Most entries hold '\0' as short_name, so a search for '\0' would find --backup; the check
  // turns that into nullptr. 'U' finds --unified and 'h' finds --help.
  return c == '\0' || found == std::end(kOptions) ? nullptr : found;
}

// The result is dereferenced without a check, so `mode` must be one that some entry chooses:
// kDiff, kFilter, kHelp or kVersion, never kRun.
const OptionSpec& option_choosing(Mode mode) {
  return *std::ranges::find_if(
      kOptions, [mode](const OptionSpec& spec) { return spec.mode == mode && spec.chooses_mode; });
}

// Filter, help and version runs take no FOLDER, so folders given with them are refused.
bool takes_folders(Mode mode) { return mode == Mode::kRun || mode == Mode::kDiff; }

}  // namespace blentwick
