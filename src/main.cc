// blentwick: lays out the braces of every *.hc script in the current
// directory, rewriting each file in place.
#include <cstdio>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"

int main(int argc, char** argv) {
  if (auto status = blentwick::answer_arguments({argv + 1, argv + argc}, stdout, stderr))
    return *status;
  blentwick::set_up_process();
  blentwick::SystemFileSystem fs;
  blentwick::TerminalKeyGuard guard;
  return blentwick::close_output(stdout, stderr, blentwick::run(fs, guard, stdout, stderr));
}
