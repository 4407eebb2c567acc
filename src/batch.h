// Batches: the new texts that wait to be put in place, and when and how
// they are. A batch holds files whose new text, written but not yet named,
// waits for one sync of the file system that makes all of it durable at
// once, rather than one flush of the disk per file.
//
// A batch is put in place when it holds 64 files, or as many as a quarter
// of the descriptors it shares with the old texts allow, or 64 MiB of new
// text; when its next file wants what it holds (descriptors, inodes or
// room; or the file itself, under another name); when a file's new text
// was named from the start, which only one may be at a time; and after
// the last file. A file larger than the bound is a batch of its own.
//
// Putting a batch in place:
//
//   sync_all(), for two new texts or more, else, or where that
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
//   for one named from the start, sync_directory() before the next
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
// ends (old_texts.h): a program whose open looked the name up before the
// rename may open it for writing afterwards, and what it writes must not
// be lost unseen. Old texts hold a descriptor each, which the batch's
// files share: where the next file wants room, the batch lets go of the
// oldest old text that no program asked to write to, else puts itself in
// place, else keeps the oldest that was written to.
//
// The batch tells its listener of each file as it is taken up and as it is
// dealt with, in the order the files were taken up, and of each old text
// that another program wrote to.
#ifndef BLENTWICK_BATCH_H_
#define BLENTWICK_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "old_texts.h"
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

// The descriptors the run needs besides those of the batch and the old
// texts: those open now, and one that the run or its libraries open for an
// instant (a listing of the directory, a file of the system's settings).
inline constexpr std::size_t kDescriptorsForAnInstant = 1;
// The fewest descriptors that a batch of one file and the old texts can
// share: the file's input and new text, and once it is replaced, a copy of
// its old text beside that.
inline constexpr std::size_t kFewestDescriptors = 3;

class Batch : public Waiting {
 public:
  // The batch and the old texts share `descriptors`: a file of the batch
  // holds two, its input and its new text; an old text one. At least
  // kFewestDescriptors. `rewriter` copies an old text that is to be kept.
  // Each replaced file's old text is backed up as `backups` say.
  Batch(FileSystem& fs, FileListener& listener, Rewriter& rewriter, std::size_t descriptors,
        Backups backups = {});

  // The file that the run takes up next: room is made for what it holds.
  void begin(const std::string& name);
  // Takes the file as its rewrite left it, and puts the batch in place when
  // it is full, or the file's new text may not wait.
  void add(Script file);
  // Puts every new text in place, or leaves its file as it was, and tells
  // the listener of each, in order.
  void finish();
  // The end of the run: finishes the batch, makes the renames durable and
  // lets go of every old text, keeping, and telling of, those that another
  // program wrote to. What failed of the directory's sync.
  [[nodiscard]] Status close();

  // What the rewrite of the file taken up meets: the batch is put in place
  // first where it holds the file under another name, or the file's new
  // text would take it past its bounds; and it gives back all it holds,
  // old texts that no program wrote to included, where a step falls short.
  bool opened(const FileStamp& stamp, std::uint64_t size) override;
  void writing(std::uint64_t bytes) override;
  bool short_of_resources() override;

 private:
  // Whether a new text of `bytes` may wait with the batch's.
  bool has_room_for(std::uint64_t bytes) const;
  // Puts every waiting new text in place, and lets go of the old texts
  // that no program wrote to, so that what they held is free.
  void make_way();
  // Descriptors held by the files of the batch and the old texts.
  std::size_t descriptors_held() const;
  // Makes every new text that waits durable, or leaves its file as it
  // was.
  void make_durable();
  // Puts the file's new text in place, or leaves the file as it was: with
  // breaks held back.
  void put_in_place(Script& file);
  // The name of a file's backup; `stood`, where it was a name of the file
  // before the run.
  struct BackedUp {
    std::string name;
    bool stood = false;
  };
  // Gives the file's old text the name of its backup: which, or what
  // failed.
  Result<BackedUp> back_up(const Script& file);
  // Gives the file's old text the name `backup`, in place of whatever bears
  // it, through a name of the run's own.
  Status back_up_over(const std::string& name, const std::string& backup);
  Status replace(Script& file, Ready& ready);
  Status last_look(const Script& file, const Ready& ready);
  // Whether `name` leads to the file of `stamp`, whatever its state.
  bool leads_to(const std::string& name, const FileStamp& stamp);

  FileSystem& fs_;
  FileListener& listener_;
  std::size_t descriptors_;
  std::size_t most_files_;
  Backups backups_;
  std::vector<Script> files_;  // Ready, or dealt with and not yet told of
  std::uint64_t bytes_ = 0;
  bool renamed_any_ = false;
  OldTexts old_texts_;
};

}  // namespace blentwick

#endif  // BLENTWICK_BATCH_H_
