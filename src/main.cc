// blentwick: lays out the braces of every *.hc script in the current
// directory, or in the folders named, rewriting each file in place.
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

// The folders that the user named, or the current one, each with the file
// system bound to it.
class Folders {
 public:
  explicit Folders(const std::vector<std::string>& names) {
    if (names.empty()) add("", ".");
    for (const std::string& name : names) add(name, name);
  }
  std::span<const blentwick::Folder> list() const { return list_; }

 private:
  void add(const std::string& name, const std::string& path) {
    systems_.push_back(std::make_unique<blentwick::SystemFileSystem>(path));
    list_.push_back({name, *systems_.back()});
  }
  std::vector<std::unique_ptr<blentwick::SystemFileSystem>> systems_;
  std::vector<blentwick::Folder> list_;
};

// The run that rewrites the scripts, behind the banner and the key.
int rewrite_scripts(const blentwick::Options& options) {
  using namespace blentwick;
  if (Status failed = set_up_process()) {
    report_not_set_up(stderr, *failed);
    return kStatusTrouble;
  }
  const Folders folders(options.folders);
  TerminalKeyGuard guard;
  // Short of memory, the run stops where it is: what there was of a new
  // text goes as the stack unwinds, and every file is whole.
  try {
    return run(folders.list(), guard, stdout, stderr, options.run);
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
      case Mode::kHelp:
      case Mode::kVersion:
        return answer(options.mode, stdout, stderr);
      case Mode::kFilter:
        status = lay_out_stream(stdin, stdout, stderr);
        break;
      case Mode::kDiff: {
        const Folders folders(options.folders);
        status = preview_scripts(folders.list(), stdout, stderr, options.context);
        break;
      }
      case Mode::kRun:
        status = rewrite_scripts(options);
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
