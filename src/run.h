// The batch run: the banner, the key guard, the rewrite of every script in
// the current directory through "temp.fil", the progress lines and the
// summary. Problems are printed here, and only here, as
// "blentwick: NAME: what failed: reason".
#ifndef BLENTWICK_RUN_H_
#define BLENTWICK_RUN_H_

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform.h"

namespace blentwick {

// Exit statuses.
inline constexpr int kStatusClean = 0;
inline constexpr int kStatusStopped = 1;  // ESC or no key at the guard
inline constexpr int kStatusTrouble = 2;  // a file left unchanged, a wrong argument, or worse

// Answers the command line: --help (or -h, or the system's own spelling)
// with the usage text and --version with the version, on `out`; any other
// argument is an error, on `err`, with nothing else done. Returns the exit
// status then, or nullopt when there are no arguments and the run goes on.
std::optional<int> answer_arguments(std::span<char* const> args, std::FILE* out, std::FILE* err);

// Locks the directory and stops at a leftover temp.fil, then shows the
// banner and waits for the key, then rewrites the scripts. Returns the
// exit status.
int run(FileSystem& fs, std::FILE* out, std::FILE* err);

// Closes `out`, standard output, once the run is over: a close that fails
// (a full disk under a redirection) is reported on `err`, and a clean
// status becomes one of trouble. Returns the status.
int close_output(std::FILE* out, std::FILE* err, int status);

// The same without the banner and the key: rewrites every script of the
// current directory, printing a progress line for each and the summary to
// `out`, and each problem to `err`. A file that cannot be rewritten is
// left as it was and the run goes on with the next. Returns kStatusClean,
// or kStatusTrouble when anything failed.
int patch_all(FileSystem& fs, std::FILE* out, std::FILE* err);

}  // namespace blentwick

#endif  // BLENTWICK_RUN_H_
