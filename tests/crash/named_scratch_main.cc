// The program as it runs on a file system that makes no unnamed files:
// each new text is "temp.fil" from its first byte. Built for the tests
// that cut its power, or stop it, at each step of that path on ext4.
#include <cstdio>
#include <optional>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"

namespace {

class NamedScratchFileSystem : public blentwick::SystemFileSystem {
 public:
  blentwick::Result<std::optional<blentwick::Scratch>> create_unnamed(
      const blentwick::File&, const blentwick::FileInfo&) override {
    return std::optional<blentwick::Scratch>();
  }
};

}  // namespace

int main() {
  blentwick::set_up_process();
  NamedScratchFileSystem fs;
  blentwick::TerminalKeyGuard guard;
  return blentwick::close_output(stdout, stderr, blentwick::run(fs, guard, stdout, stderr));
}
