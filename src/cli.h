// The program's face: the command line, the banner and the key guard
// around the run, and the close of standard output.
#ifndef BLENTWICK_CLI_H_
#define BLENTWICK_CLI_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "console.h"
#include "files.h"
#include "option_table.h"
#include "run.h"

namespace blentwick {

// What the command line asks for.
struct Options {
  Mode mode = Mode::kRun;
  RunOptions run;
  std::vector<std::string> folders;  // to work in, as given; none: the current one
  std::uint64_t context = 3;  // of each hunk of the preview: its unchanged lines around changes
};

// What the environment says of backups, as the Unix tools read it: the
// control of a bare --backup, and the suffix where --suffix gives none.
struct Environment {
  std::optional<std::string> version_control;       // VERSION_CONTROL
  std::optional<std::string> simple_backup_suffix;  // SIMPLE_BACKUP_SUFFIX
  // This process's.
  static Environment of_process();
};

// Reads the command line as getopt_long does, by the option table: "--"
// ends the options, and any word after it names a folder; --help and
// --version answer alone. The options, or the complaint about an argument
// it does not take, or about options that do not go together, worded for
// the user.
std::variant<Options, std::string> read_arguments(std::span<char* const> args,
                                                  const Environment& environment = {});

// Shows the usage text (kHelp) or the version (kVersion) on `out`; the
// exit status.
int answer(Mode mode, std::FILE* out, std::FILE* err);

// Takes every folder, locked, stopping at a leftover temp.fil or another
// run in any, then shows the banner and waits for the key that `guard`
// reads, then rewrites the scripts of each folder in turn. Returns the exit
// status.
int run(std::span<const Folder> folders, KeyGuard& guard, std::FILE* out, std::FILE* err,
        const RunOptions& options = {});

// Closes `out`, standard output, once the run is over: a close that fails
// (a full disk under a redirection) is reported on `err`, unless a write to
// it failed and was reported before, and a clean status becomes one of
// trouble. Returns the status.
int close_output(std::FILE* out, std::FILE* err, int status);

}  // namespace blentwick

#endif  // BLENTWICK_CLI_H_
