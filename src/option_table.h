// The options of the command line, each spelled and described once: the
// parser, the usage text of --help and the refusals all read this table.
//
// Which options go together follows from the mode each belongs to: options
// of two modes do not (--diff and --backup); an option of a mode that
// another option chooses goes only with that one (-U with --diff); a mode
// whose usage line has no FOLDER takes none (-).
#ifndef BLENTWICK_OPTION_TABLE_H_
#define BLENTWICK_OPTION_TABLE_H_

#include <span>
#include <string_view>

namespace blentwick {

// What the command line asks the program to do.
enum class Mode {
  kRun,      // lay out the scripts of the folders, in place
  kDiff,     // show what a run would change, and change nothing
  kFilter,   // lay out standard input onto standard output
  kHelp,     // show the usage text
  kVersion,  // show the version
};

// Each option, as the parser acts on it.
enum class Option { kBackup, kSuffix, kDiff, kUnified, kFilter, kHelp, kVersion };

enum class OptionArgument { kNone, kRequired, kOptional };

struct OptionSpec {
  std::string_view name;           // "--backup", or "-" for the one spelled so
  std::string_view argument_name;  // as the usage shows it: "CONTROL"
  // Its lines in the usage text; a line after the first is a continuation.
  std::string_view help;
  // What it does, in the words of a refusal of two options together.
  std::string_view purpose;
  Option option;
  OptionArgument argument;
  Mode mode;
  char short_name;    // 'U' for -U, or '\0'
  bool chooses_mode;  // given alone, it makes the run one of `mode`
};

// Every option, in the order of the usage text.
std::span<const OptionSpec> option_table();

// The option spelled `name` ("--diff", "-"), or by its short name `c`, or
// nullptr.
const OptionSpec* option_named(std::string_view name);
const OptionSpec* option_short(char c);

// The option that chooses `mode`, which is not kRun: a run is what no
// option chooses.
const OptionSpec& option_choosing(Mode mode);

// Another spelling of --help that the system's users type ("/?" on
// Windows), or nullptr.
const char* system_help_option();

// Whether a run of `mode` takes folders.
bool takes_folders(Mode mode);

}  // namespace blentwick

#endif  // BLENTWICK_OPTION_TABLE_H_
