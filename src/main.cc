// blentwick: lays out the braces of every *.hc script in the current
// directory, rewriting each file in place.
#include <cstdio>
#include <new>
#include <span>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"
#include "report.h"
#include "run.h"
#include "system_files.h"

namespace {

// The program, from its arguments to its exit status.
int program(std::span<char* const> args) {
  using namespace blentwick;
  if (auto status = answer_arguments(args, stdout, stderr)) return *status;
  if (Status failed = set_up_process()) {
    report_not_set_up(stderr, *failed);
    return kStatusTrouble;
  }
  SystemFileSystem fs;
  TerminalKeyGuard guard;
  int status = kStatusTrouble;
  // Short of memory, the run stops where it is: what there was of a new
  // text goes as the stack unwinds, and every file is whole.
  try {
    status = run(fs, guard, stdout, stderr);
  } catch (const std::bad_alloc&) {
    report_no_memory(stderr);
  }
  return close_output(stdout, stderr, status);
}

}  // namespace

int main(int argc, char** argv) {
  return blentwick::with_enough_stack([&] { return program({argv + 1, argv + argc}); });
}
