// The run's loop: take the directory, list its scripts, rewrite each one
// (rewrite.h) and hand it to the batch (batch.h), then the summary.
#ifndef BLENTWICK_RUN_H_
#define BLENTWICK_RUN_H_

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "files.h"
#include "report.h"

namespace blentwick {

// How a run goes, as the command line asks.
struct RunOptions {
  BackupControl backup = BackupControl::kNone;  // how each rewritten file's old text is kept
  std::string suffix = "~";                     // of a simple backup's name: NAME~
};

// Exit statuses.
inline constexpr int kStatusClean = 0;
inline constexpr int kStatusStopped = 1;  // ESC or no key at the guard
inline constexpr int kStatusTrouble = 2;  // a file left unchanged, a wrong argument, or worse

// The files that a run takes up, in byte order of their names: those with
// a script's name that the system does not keep out of sight, links among
// them, which a run does not follow.
std::vector<DirectoryEntry> scripts_of(const std::vector<DirectoryEntry>& files);

// A folder that a run works in: the file system bound to it, and the name
// that the user gave it, which its files are shown under; none for the
// current folder, where no folder was given.
struct Folder {
  std::string name;
  FileSystem& fs;
};

// The folders as the user knows them, for their problems: the name given,
// or the current folder's last component.
std::string folder_label(const Folder& folder);

// Takes each folder for this run, locked, unless one is named twice, or
// another run holds it, no file can be made or replaced in it, the process
// may open too few files to keep what other programs write, or a
// "temp.fil" left by a run that was killed is there: it may hold the only
// copy of a file's new text, and is never reused. With backups, a
// "temp.fil~" left so, another name of a file's old text, stops it too: it
// would stand in the way of every backup that replaces an older one. Each
// problem goes to `err`; whether every folder was taken.
bool take_folders(std::span<const Folder> folders, std::FILE* err, const RunOptions& options);

// The descriptors that a run's batches and old texts may share: those the
// process may open now, less a few that the run opens for an instant.
std::size_t descriptors_for_files();

// Rewrites every script of each folder, which take_folders() took, one
// folder after the other, printing a progress line for each and the
// summary, over all, to `output`, and each problem to `err`. A file that
// cannot be rewritten is left as it was and the run goes on with the next.
// Returns kStatusClean, or kStatusTrouble when anything failed.
int patch_scripts(std::span<const Folder> folders, StandardOutput& output, std::FILE* err,
                  const RunOptions& options = {});

}  // namespace blentwick

#endif  // BLENTWICK_RUN_H_
