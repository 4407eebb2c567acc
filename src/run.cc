#include "run.h"

#include <algorithm>
#include <vector>

#include "batch.h"
#include "names.h"
#include "report.h"
#include "rewrite.h"

namespace blentwick {
std::vector<DirectoryEntry> scripts_of(const std::vector<DirectoryEntry>& files) {
  std::vector<DirectoryEntry> scripts;
  for (const DirectoryEntry& file : files)
    if (!file.hidden && is_script_name(file.name)) scripts.push_back(file);
  std::sort(scripts.begin(), scripts.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return scripts;
}

std::size_t descriptors_for_files() {
  const std::size_t free = free_descriptors();
  return free > kDescriptorsForAnInstant ? free - kDescriptorsForAnInstant : 0;
}

std::optional<File> take_directory(FileSystem& fs, std::FILE* err, const RunOptions& options) {
  auto lock = fs.lock_directory();
  if (!lock.ok()) {
    report(err, directory_name(), lock.error());
    return std::nullopt;
  }
  // A run that could hold no old text would lose what another program
  // writes to one as its new text takes its place.
  if (const std::size_t descriptors = descriptors_for_files(); descriptors < kFewestDescriptors) {
    Error too_few{Step::kTooFewDescriptors};
    too_few.available = most_open_files();
    too_few.needed = too_few.available + (kFewestDescriptors - descriptors);
    report(err, directory_name(), too_few);
    return std::nullopt;
  }
  std::vector<const char*> scratch_names{kScratchName};
  if (options.backup != BackupControl::kNone) scratch_names.push_back(kOldTextScratchName);
  for (const char* name : scratch_names) {
    auto found = fs.look_up(name);
    if (!found.ok() || found.value()) {
      report(err, name, found.ok() ? Error{Step::kScratchLeftOver} : found.error());
      return std::nullopt;
    }
  }
  return std::move(lock.value());
}

int patch_scripts(FileSystem& fs, const File& directory, StandardOutput& output, std::FILE* err,
                  const RunOptions& options) {
  auto listed = fs.list_files();
  if (!listed.ok()) {
    report(err, directory_name(), listed.error());
    return kStatusTrouble;
  }
  Progress progress(output, err);
  Rewriter rewriter(fs);
  Batch batch(fs, directory, progress, rewriter, descriptors_for_files(),
              {options.backup, options.suffix, numbered_backups(listed.value())});
  for (const DirectoryEntry& script : scripts_of(listed.value())) {
    batch.begin(script.name);
    batch.add(script.link ? Script{script.name, {}, Untouched{Untouched::Why::kLink}}
                          : rewriter.rewrite(script.name, batch));
  }
  bool troubled = false;
  if (Status failed = batch.close()) {
    report(err, directory_name(), *failed);
    troubled = true;
  }
  int status = troubled || progress.troubled() ? kStatusTrouble : kStatusClean;
  progress.summary();
  if (reported_output_failure(output, err)) status = kStatusTrouble;
  return status;
}

}  // namespace blentwick
