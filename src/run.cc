/*
 * Drives a run over one or more folders. take_folders() first refuses a folder given twice, then
 * locks each folder and checks that it has enough free descriptors and no leftover scratch name.
 * patch_scripts() then lists each folder, filters and sorts its scripts, and feeds each one to a
 * Batch, either already settled (unreachable or a link) or as the Rewriter's result. A single
 * Progress spans all folders and collects per-file trouble, so the exit status combines folder
 * failures, per-file trouble and a failed standard output.
 */
#include "run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include "batch.h"
#include "names.h"
#include "progress.h"
#include "report.h"
#include "rewrite.h"

namespace blentwick {
// Hidden entries are dropped before the name test. Sorting with std::string's operator< gives byte
// order, so the files are taken in the same order whatever order the listing returned.
std::vector<DirectoryEntry> scripts_of(const std::vector<DirectoryEntry>& files) {
  std::vector<DirectoryEntry> scripts;
  for (const DirectoryEntry& file : files)
    if (!file.hidden && is_script_name(file.name)) scripts.push_back(file);
  std::sort(scripts.begin(), scripts.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return scripts;
}

// The reserve is subtracted only when there is more than it, so the result cannot wrap: with 3
// reserved, 10 free gives 7 and 2 free gives 0 rather than a huge count.
std::size_t descriptors_for_files() {
  const std::size_t free = free_descriptors();
  return free > kDescriptorsForAnInstant ? free - kDescriptorsForAnInstant : 0;
}

std::string folder_label(const Folder& folder) {
  if (!folder.name.empty()) return folder.name;
  // The current folder's last component, or the whole path at the root.
  try {
    const std::filesystem::path here = std::filesystem::current_path();
    // A root path has no filename, so the whole path is used. The u8string is copied byte for byte
    // into the std::string.
    const std::u8string name = (here.has_filename() ? here.filename() : here).u8string();
    return {name.begin(), name.end()};
  } catch (const std::exception&) {
    return ".";  // gone, or a name the system cannot convert
  }
}

namespace {

// The lock comes before every other check, so a second run is refused before it looks at anything
// else in the folder.
bool take_folder(const Folder& folder, std::FILE* err, const RunOptions& options) {
  if (Status failed = folder.fs.lock_directory()) {
    report(err, folder_label(folder), *failed);
    return false;
  }
  // A run that could hold no old text would lose what another program
  // writes to one as its new text takes its place.
  if (const std::size_t descriptors = descriptors_for_files(); descriptors < kFewestDescriptors) {
    Error too_few{Step::kTooFewDescriptors};
    too_few.available = most_open_files();
    // The reported need is the current limit plus the shortfall: being 3 short of
    // kFewestDescriptors asks for most_open_files() + 3.
    too_few.needed = too_few.available + (kFewestDescriptors - descriptors);
    report(err, folder_label(folder), too_few);
    return false;
  }
  // The old-text scratch name is checked only when backups are made.
  std::vector<const char*> scratch_names{kScratchName};
  if (options.backup != BackupControl::kNone) scratch_names.push_back(kOldTextScratchName);
  for (const char* name : scratch_names) {
    auto found = folder.fs.look_up(name);
    // A failed lookup reports its own error. A lookup that finds an entry under the name reports
    // kScratchLeftOver and stops the run before anything is touched.
    if (!found.ok() || found.value()) {
      report(err, in_folder(folder.name, name),
             found.ok() ? Error{Step::kScratchLeftOver} : found.error());
      return false;
    }
  }
  return true;
}

// Lays out the scripts of one folder. Whether the folder itself, its
// listing or its last sync, gave no trouble.
bool patch_folder(const Folder& folder, Progress& progress, std::FILE* err,
                  const RunOptions& options) {
  progress.begin_folder(folder.name);
  auto listed = folder.fs.list_files();
  if (!listed.ok()) {
    report(err, folder_label(folder), listed.error());
    return false;
  }
  Rewriter rewriter(folder.fs);
  // The numbered backups come from this same listing, so they describe the folder as the scripts
  // below were found.
  Batch batch(folder.fs, progress, rewriter, descriptors_for_files(),
              {options.backup, options.suffix, numbered_backups(listed.value())});
  for (const DirectoryEntry& script : scripts_of(listed.value())) {
    batch.begin(script.name);
    // Unreachable entries and links reach the batch already settled, so the rewriter is never
    // asked to open them.
    if (script.unreachable)
      batch.add(Script{script.name, {}, LeftAlone{*script.unreachable}});
    else if (script.link)
      batch.add(Script{script.name, {}, Untouched{Untouched::Why::kLink}});
    else
      batch.add(rewriter.rewrite(script.name, batch));
  }
  // Per-file failures do not fail the folder. They reach the progress, which patch_scripts()
  // consults. Only the listing and closing the batch fail the folder here.
  if (Status failed = batch.close()) {
    report(err, folder_label(folder), *failed);
    return false;
  }
  return true;
}

}  // namespace

bool take_folders(std::span<const Folder> folders, std::FILE* err, const RunOptions& options) {
  // The same folder twice would be laid out twice.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto here = folders[i].fs.look_up(".");
    // A folder whose "." cannot be looked up skips the comparison. The whole check ends before any
    // folder is locked, so a duplicate is refused with nothing locked.
    for (std::size_t j = 0; here.ok() && here.value() && j < i; ++j) {
      auto before = folders[j].fs.look_up(".");
      if (before.ok() && before.value() && same_file(*before.value(), *here.value())) {
        report(err, folder_label(folders[i]), Error{Step::kNamedTwice});
        return false;
      }
    }
  }
  // Stops at the first folder that cannot be taken.
  for (const Folder& folder : folders)
    if (!take_folder(folder, err, options)) return false;
  return true;
}

int patch_scripts(std::span<const Folder> folders, StandardOutput& output, std::FILE* err,
                  const RunOptions& options) {
  Progress progress(output, err);
  bool troubled = false;
  // Every folder is laid out, even after an earlier folder fails.
  for (const Folder& folder : folders)
    if (!patch_folder(folder, progress, err, options)) troubled = true;
  int status = troubled || progress.troubled() ? kStatusTrouble : kStatusClean;
  progress.summary();
  // This is checked after summary(), so a failed write of the summary itself also makes the status
  // trouble.
  if (reported_output_failure(output, err)) status = kStatusTrouble;
  return status;
}

}  // namespace blentwick
