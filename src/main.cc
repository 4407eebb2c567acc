// blentwick: lays out the braces of every *.hc script in the current
// directory, rewriting each file in place.
#include <cstdio>

#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  if (auto status = blentwick::answer_arguments({argv + 1, argv + argc}, stdout, stderr))
    return *status;
  blentwick::ProcessSetup setup;
  blentwick::SystemFileSystem fs;
  int status = blentwick::run(fs, stdout, stderr);
  if (std::fclose(stdout) != 0 && status == blentwick::kStatusClean) {
    std::perror("blentwick: standard output: could not close");
    status = blentwick::kStatusTrouble;
  }
  return status;
}
