// The program's face: the command line, the banner and the key guard
// around the run, and the close of standard output.
#ifndef BLENTWICK_CLI_H_
#define BLENTWICK_CLI_H_

#include <cstdio>
#include <optional>
#include <span>

#include "console.h"
#include "files.h"

namespace blentwick {

// Answers the command line: --help (or -h, or the system's own spelling)
// with the usage text and --version with the version, on `out`; "--" alone
// is no argument; any other argument is an error, on `err`, with nothing
// else done. Returns the exit status then, or nullopt when there are no
// arguments and the run goes on.
std::optional<int> answer_arguments(std::span<char* const> args, std::FILE* out, std::FILE* err);

// Locks the directory and stops at a leftover temp.fil, then shows the
// banner and waits for the key that `guard` reads, then rewrites the
// scripts. Returns the exit status.
int run(FileSystem& fs, KeyGuard& guard, std::FILE* out, std::FILE* err);

// Closes `out`, standard output, once the run is over: a close that fails
// (a full disk under a redirection) is reported on `err`, unless a write to
// it failed and was reported before, and a clean status becomes one of
// trouble. Returns the status.
int close_output(std::FILE* out, std::FILE* err, int status);

}  // namespace blentwick

#endif  // BLENTWICK_CLI_H_
