// Batches: the new texts that wait to be put in place, and when and how
// they are. A batch holds files whose new text, written but not yet named,
// waits for one sync of the file system that makes all of it durable at
// once, rather than one flush of the disk per file.
//
// A batch is put in place when it holds 64 files, or as many as half the
// descriptors the process may hold (less ten) allow, or 64 MiB of new
// text; when its next file wants what it holds (descriptors, inodes or
// room; or the file itself, under another name); when a file's new text
// was named from the start, which only one may be at a time; and after
// the last file. A file larger than the bound is a batch of its own.
//
// Putting a batch in place:
//
//   sync_all(directory), for two new texts or more, else, or where that
//   fails, sync(scratch) for each
//                                 -> what each new text holds on the disk, with
//                                    as few flushes of the disk as the system
//                                    allows; one that fails leaves only its file
//   then, with breaks held back once for the batch, for each file:
//     name()                      -> "temp.fil" bears the new text, with all that
//                                    the file carries (new_text.h)
//     still_ours(input), look_up(name)
//                                 -> the last look: still the file that was read?
//     link(name, backup), with a backup (below)
//                                 -> the old text keeps a name of its own
//     put_in_place(input, name), look_up(name)
//                                 -> renamed over the file, and the name checked to
//                                    lead to the new text afterwards
//   a new text that was not put in place is discarded (new_text.h); then,
//   for one named from the start, sync_directory(directory) before the next
//   "temp.fil" is named; and each file is told of.
//
// A backup is the old file itself, given another name in the instant
// before its rename, the first that is free of those the control allows:
//
//   look_up(NAME~), link(name, NAME~)
//                                 -> NAME~ (the suffix's name), unless it is
//                                    numbered; one that is a name of the file
//                                    already stays so
//   link(name, temp.fil~), rename_over(temp.fil~, NAME~)
//                                 -> where NAME~ stands and the control is
//                                    simple: in its place, in one step
//   link(name, NAME.~N~), N from one past the highest that stood
//                                 -> numbered, and where NAME~ stands otherwise
//
// A replaced file's old text stays open, with its lease, until the run
// ends: a program whose open looked the name up before the rename may open
// it for writing afterwards, and what it writes must not be lost unseen.
// Letting go of an old text:
//
//   still_ours(input)             -> no program asked to write to it: it goes
//   stat(input)                   -> one that another name still leads to goes;
//   look_up(backup), hold_again(input), for a while, with a backup
//                                 -> where that name is its backup, the user is
//                                    told so, once the writer has closed it
//   hold_again(input), for a while
//                                 -> the writer is waited for to close it
//   copy (rewrite.h), make_durable, look_up(NAME.other), keep_as(NAME.other),
//   sync_directory(directory)     -> it is kept, with what was written to it
//
// Old texts are let go of as the run ends, and earlier where the run is
// short of descriptors or room, which they hold.
//
// The batch tells its listener of each file as it is taken up and as it is
// dealt with, in the order the files were taken up, and of each old text
// that another program wrote to.
#ifndef BLENTWICK_BATCH_H_
#define BLENTWICK_BATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "report.h"
#include "rewrite.h"

namespace blentwick {

// How each replaced file's old text is kept, as the Unix tools name the
// ways (--backup=CONTROL).
enum class BackupControl {
  kNone,       // not kept
  kSimple,     // as NAME~, in place of an older one
  kNumbered,   // as NAME.~N~, one past the highest that stands
  kExisting,   // numbered where numbered ones stand, else as kFirstFree
  kFirstFree,  // as NAME~ where that is free, else numbered: never in place of a file
};

// The backups of a run: the control, the suffix of a simple one's name,
// and the highest number of each file's numbered backups as the run found
// them, by the file's name.
struct Backups {
  BackupControl control = BackupControl::kNone;
  std::string suffix = "~";
  std::map<std::string, std::uint64_t> highest;
};

// The highest number of each file's numbered backups (NAME.~N~) among
// `files`, by the file's name.
std::map<std::string, std::uint64_t> numbered_backups(const std::vector<DirectoryEntry>& files);

class Batch : public Waiting {
 public:
  // A batch holds two descriptors a file: as many files as half of
  // `most_open_files` (less some for the rest) allow; old texts hold one
  // each, in what the batch leaves. `rewriter` copies an old text that is
  // to be kept. Each replaced file's old text is backed up as `backups`
  // say.
  Batch(FileSystem& fs, const File& directory, FileListener& listener, Rewriter& rewriter,
        std::size_t most_open_files, Backups backups = {});

  // The file that the run takes up next.
  void begin(const std::string& name);
  // Takes the file as its rewrite left it, and puts the batch in place when
  // it is full, or the file's new text may not wait.
  void add(Script file);
  // Puts every new text in place, or leaves its file as it was, and tells
  // the listener of each, in order.
  void finish();
  // Lets go of every old text held, keeping, and telling of, those that
  // another program wrote to.
  void let_go_of_old_texts();
  // Whether any file was renamed over: the directory then needs a sync.
  bool renamed_any() const { return renamed_any_; }

  bool any() const override { return !files_.empty() || !old_texts_.empty(); }
  bool holds(const FileStamp& stamp) const override;
  bool has_room_for(std::uint64_t bytes) const override;
  void make_way() override;

 private:
  // A file's old text, once its new text took its name.
  struct OldText {
    std::string name;
    Input input;         // with its lease
    std::string backup;  // another name of it, its backup; "" for none
  };

  // Makes every new text that waits durable, or leaves its file as it
  // was.
  void make_durable();
  // Puts the file's new text in place, or leaves the file as it was: with
  // breaks held back.
  void put_in_place(Script& file);
  // Gives the file's old text the name of its backup: which, or what
  // failed.
  Result<std::string> back_up(const Script& file);
  // Gives the file's old text the name `backup`, in place of whatever bears
  // it, through a name of the run's own.
  Status back_up_over(const std::string& name, const std::string& backup);
  Status replace(Script& file, Ready& ready);
  Status last_look(const Script& file, const Ready& ready);
  // Whether `name` leads to the file of `stamp`, whatever its state.
  bool leads_to(const std::string& name, const FileStamp& stamp);
  // Lets go of the old text, keeping it under a name of its own where
  // another program wrote to it and no other name leads to it.
  void let_go(OldText& old);
  // Whether the writer of the old text has closed it, waiting for it up
  // to `deadline`.
  bool writer_closed(Input& input, std::chrono::steady_clock::time_point deadline);
  // Where the old text that another program wrote to is its file's backup
  // still: that it is kept there.
  std::optional<OldTextWritten> kept_in_backup(OldText& old);
  // Keeps the old text, once its writer has closed it or the wait is
  // over: under what name, or why not.
  OldTextWritten keep(OldText& old);

  FileSystem& fs_;
  const File& directory_;
  FileListener& listener_;
  Rewriter& rewriter_;
  std::size_t most_files_;
  std::size_t most_old_texts_;
  Backups backups_;
  std::vector<Script> files_;  // Ready, or dealt with and not yet told of
  std::uint64_t bytes_ = 0;
  bool renamed_any_ = false;
  std::vector<OldText> old_texts_;  // the oldest first
};

}  // namespace blentwick

#endif  // BLENTWICK_BATCH_H_
