// blentwick: lays out the braces of every *.hc script in the current
// directory, rewriting each file in place.
#include <cstdio>
#include <new>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"
#include "report.h"
#include "run.h"

int main(int argc, char** argv) {
  if (auto status = blentwick::answer_arguments({argv + 1, argv + argc}, stdout, stderr))
    return *status;
  blentwick::set_up_process();
  blentwick::SystemFileSystem fs;
  blentwick::TerminalKeyGuard guard;
  int status = blentwick::kStatusTrouble;
  // Short of memory, the run stops where it is: what there was of a new
  // text goes as the stack unwinds, and every file is whole.
  try {
    status = blentwick::run(fs, guard, stdout, stderr);
  } catch (const std::bad_alloc&) {
    blentwick::report_no_memory(stderr);
  }
  return blentwick::close_output(stdout, stderr, status);
}
