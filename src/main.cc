// blentwick: lays out the braces of every *.hc script in the current
// directory, rewriting each file in place.
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <variant>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"
#include "preview.h"
#include "report.h"
#include "run.h"
#include "stream.h"
#include "system_files.h"

namespace {

// The run that rewrites the scripts, behind the banner and the key.
int rewrite_scripts(const blentwick::RunOptions& options) {
  using namespace blentwick;
  if (Status failed = set_up_process()) {
    report_not_set_up(stderr, *failed);
    return kStatusTrouble;
  }
  SystemFileSystem fs;
  TerminalKeyGuard guard;
  // Short of memory, the run stops where it is: what there was of a new
  // text goes as the stack unwinds, and every file is whole.
  try {
    return run(fs, guard, stdout, stderr, options);
  } catch (const std::bad_alloc&) {
    report_no_memory(stderr, true);
    return kStatusTrouble;
  }
}

// The program, from its arguments to its exit status.
int program(std::span<char* const> args) {
  using namespace blentwick;
  const auto read = read_arguments(args, Environment::of_process());
  if (const auto* complaint = std::get_if<std::string>(&read)) {
    complain(stderr, *complaint);
    return kStatusTrouble;
  }
  const Options& options = std::get<Options>(read);
  int status = kStatusTrouble;
  // Short of memory, the filter and the preview stop where they are; they
  // touch no file.
  try {
    switch (options.mode) {
      case Options::Mode::kHelp:
      case Options::Mode::kVersion:
        return answer(options.mode, stdout, stderr);
      case Options::Mode::kFilter:
        status = lay_out_stream(stdin, stdout, stderr);
        break;
      case Options::Mode::kDiff: {
        SystemFileSystem fs;
        status = preview_scripts(fs, stdout, stderr, options.context);
        break;
      }
      case Options::Mode::kRun:
        status = rewrite_scripts(options.run);
        break;
    }
  } catch (const std::bad_alloc&) {
    report_no_memory(stderr, false);
  }
  return close_output(stdout, stderr, status);
}

}  // namespace

int main(int argc, char** argv) {
  return blentwick::with_enough_stack([&] { return program({argv + 1, argv + argc}); });
}
