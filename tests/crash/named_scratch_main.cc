// The program as it runs on a file system that makes no unnamed files:
// each new text is "temp.fil" from its first byte. Built for the tests
// that cut its power, stop it or starve it at each step of that path.
#include <cstdio>
#include <optional>

#include "breaks.h"
#include "cli.h"
#include "console.h"
#include "files.h"
#include "report.h"
#include "run.h"
#include "system_files.h"

namespace {

class NamedScratchFileSystem : public blentwick::SystemFileSystem {
 public:
  blentwick::Result<std::optional<blentwick::Scratch>> create_unnamed(const blentwick::File&,
                                                                      const blentwick::FileInfo&,
                                                                      std::uint64_t) override {
    return std::optional<blentwick::Scratch>();
  }
};

}  // namespace

int main() {
  return blentwick::with_enough_stack([] {
    if (blentwick::Status failed = blentwick::set_up_process()) {
      blentwick::report_not_set_up(stderr, *failed);
      return blentwick::kStatusTrouble;
    }
    NamedScratchFileSystem fs;
    blentwick::TerminalKeyGuard guard;
    const blentwick::Folder here{"", fs};
    return blentwick::close_output(stdout, stderr,
                                   blentwick::run({&here, 1}, guard, stdout, stderr));
  });
}
