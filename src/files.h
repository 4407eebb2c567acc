// The files of the platform layer: open files, the directory, and the file
// operations of a rewrite, behind an interface shaped by what a rewrite
// needs, so that tests can make any of them fail or record them.
// platform_linux_files.cc and platform_win32_files.cc implement it; nothing
// here is tied to a system.
//
// Calling sequence of a run:
//
//   lock_directory()          -> the folder, held against a second run until the file
//                                system goes; one that takes no new text stops the run
//   look_up(kScratchName)     -> a "temp.fil" left by an earlier run stops this one
//   list_files()              -> the plain files, of which the run picks the scripts
//
// For each file:
//
//   open_input(name)          -> the file, opened for reading, never through a link, and
//                                held against other programs' writes: refused while
//                                another program has it open for writing
//   stat(input)               -> kind, read-only, size, links, stamp
//   read_at(input, ...), still_ours(input), stat(input)
//                             -> a pass over its bytes, to count the new text's size;
//                                a file whose new text is its old one ends here
//   may_write(input, name), may_hold(input, info), may_keep_owner(input, info)
//                             -> a file this process may not write is left alone, and
//                                so is one that could not be held, or whose owner,
//                                group or set-id bits a new text could not have
//   free_space()              -> whether the new text can fit
//   create_unnamed(input, info, size), or where the file system makes no unnamed
//   file, create_named(input, size)
//                             -> the scratch file, open to no one else, with the room
//                                for the whole new text taken before writing (new_text.h)
//   read_at(input, ...) / write_at(scratch, ...), still_ours(input), stat(input)
//                             -> the layout, in pieces on several threads for a large file
//   keep_metadata(input, info, scratch)
//
// Then, a batch at a time, each new text is made durable, named and
// renamed over its file, or discarded: batch.h gives that sequence. After
// the last file: sync_directory().
//
// The file itself is never written: until replace() succeeds it is exactly
// as it was. Once a scratch file is made, the caller ends with either
// replace() or discard() (which keeps the system's error code); an unnamed
// scratch file vanishes by itself however the process ends, and a fatal
// break removes a named one, which its owner claims (breaks.h). replace()
// and discard() let go of the scratch file; replace() lets go of the input
// too where the system cannot rename over a file that is open, and
// elsewhere leaves it to the caller. Errors come back as values, the step
// that failed and the system's error code, and are never printed or worded
// here.
#ifndef BLENTWICK_FILES_H_
#define BLENTWICK_FILES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"

namespace blentwick {

// The scratch file that each rewrite goes through.
inline constexpr const char* kScratchName = "temp.fil";
// The name that a file's old text bears for an instant, with a simple
// backup, on its way to NAME~ where an older one stands.
inline constexpr const char* kOldTextScratchName = "temp.fil~";

// Move-only owner of an open file: a descriptor, or a handle, of the
// system's; -1 means none. Closing on destruction ignores errors: where a
// close can lose written bytes (a new text before its rename on Windows),
// close() is called and checked; elsewhere what was written was synced
// before.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::intptr_t native() const { return native_; }
  // Closes it now: 0, or the system's error code.
  int close();

 private:
  std::intptr_t native_ = -1;
};

// Bytes of an input file: read into the caller's buffer, or mapped, in
// which case the view owns the mapping and unmaps it when it goes.
// Move-only; one at a time on each thread.
class InputView {
 public:
  InputView() = default;
  explicit InputView(std::span<const char> bytes, bool mapped = false)
      : bytes_(bytes), mapped_(mapped) {}
  InputView(InputView&& other) noexcept
      : bytes_(std::exchange(other.bytes_, {})), mapped_(std::exchange(other.mapped_, false)) {}
  InputView& operator=(InputView&& other) noexcept;
  InputView(const InputView&) = delete;
  InputView& operator=(const InputView&) = delete;
  ~InputView();  // NOLINT(performance-trivially-destructible): not on every system

  std::span<const char> bytes() const { return bytes_; }
  // Asked once its bytes have been used: an error when some of them could
  // not be read (a disk that fails under a mapping, or a file cut short
  // under it), which then read as zeros and must not be used.
  Status lost() const;

 private:
  std::span<const char> bytes_;
  bool mapped_ = false;
};

// What tells whether a file has changed: which file it is, its size and the
// times of its last change of content and of state.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// Whether the two stamps are of one file, whatever its state at each.
inline bool same_file(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.id == b.id;
}

// A file of the directory, with what the listing tells of it.
struct DirectoryEntry {
  std::string name;
  bool hidden = false;  // kept out of sight by the system (Windows' hidden or system attribute)
  bool link = false;    // a symbolic link (on Windows, any reparse point that is no folder)
  // Why its name, as listed, cannot be opened (Windows), or nullopt.
  std::optional<Error> unreachable;
};

struct FileInfo {
  bool regular = false;    // a plain file, not a directory, device or FIFO
  bool read_only = false;  // not to be changed, even by a process that could
  std::uint64_t size = 0;
  std::uint64_t links = 1;  // the names it has
  FileStamp stamp;
  // Its owner, group and permissions, as numbers of the system's (POSIX'
  // ids and mode; none on Windows), for keep_metadata().
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};

// A file open for its rewrite, held against other programs' writes where
// the system can: on Linux by a lease, which another program's opening it
// for writing breaks; on Windows by its sharing, which keeps them out.
// Move-only; the lease goes with it.
struct Input {
  Input() = default;
  explicit Input(File opened, bool held_by_lease = false, Status not_held = std::nullopt)
      : file(std::move(opened)), leased(held_by_lease), unheld(not_held) {}
  Input(Input&& other) noexcept
      : file(std::move(other.file)),
        leased(std::exchange(other.leased, false)),
        unheld(other.unheld) {}
  Input& operator=(Input&& other) noexcept;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();  // forgets the lease before the file closes

  File file;
  bool leased = false;
  // Why it could not be held, where it was opened all the same: it is
  // left alone unless its new text is its old one.
  Status unheld;
};

// A scratch file while it is written: unnamed where the system can make
// one, so that no other program can open it and nothing of it outlives the
// process; elsewhere "temp.fil" itself, which no one else may open. Its
// owner (new_text.h) knows which.
struct Scratch {
  File file;
  FileInfo info;  // as it was made: which file it is, its owner, permissions
  // The folder it is made in, as the system names it, for a break that
  // removes it: not owned.
  std::intptr_t folder = -1;
};

// The layout of a large file runs on helper threads, which call
// read_at(), InputView::lost(), still_ours(), stat(), write_at() and
// start_writeback(), and nothing else, at once with each other and with
// the thread that started them: an implementation makes those safe to call
// so. Every other call comes from that one thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Locks the folder for as long as the file system lives: a second run
  // would lay out again what this one has laid out. Fails when another
  // program holds a lock on it, and where this process may not create
  // files there and remove them again, with the error that says why; where
  // the system cannot lock, the folder stays unlocked.
  virtual Status lock_directory() = 0;
  // The plain files of the current directory, and its symbolic links to
  // anything, marked so: not directories, devices or FIFOs; in no
  // particular order.
  virtual Result<std::vector<DirectoryEntry>> list_files() = 0;
  // The stamp of whatever bears the name now, not following a link (a
  // broken link counts); nullopt where nothing does.
  virtual Result<std::optional<FileStamp>> look_up(const std::string& name) = 0;

  // The file, opened for reading and held against other programs' writes
  // where the system can: an error, kInUse, while another program has it
  // open for writing; where it cannot be held (no lease is to be had: not
  // the owner's, or a file system without leases), opened all the same,
  // with Input::unheld saying why, since what another program wrote to it
  // through a mapping would be lost.
  virtual Result<Input> open_input(const std::string& name) = 0;
  // The file, opened for reading alone, never through a link, and held
  // against nothing: what a preview reads, which keeps no other program
  // out.
  virtual Result<File> open_to_read(const std::string& name) = 0;
  // Whether no other program has asked to write to the input since it was
  // held: the one question of whether the file is still ours.
  virtual bool still_ours(const Input& input) = 0;
  // Holds the input again once another program has asked to write to it:
  // false while that program still has it open for writing.
  virtual bool hold_again(Input& input) = 0;
  // Whether this process may write the input `name`, as the system would
  // judge an open for writing: an error, kNoPermission, where it may not;
  // nullopt where it may, or where the system cannot tell beforehand.
  virtual Status may_write(const Input& input, const FileInfo& info, const std::string& name) = 0;
  // Whether the input can be held against other programs' writes, as a
  // rewrite holds it: where open_input() tried, what it found; where it was
  // only opened to read, as the system would judge it. An error (kLease,
  // kLeaseNotOwner) where it cannot be.
  virtual Status may_hold(const Input& input, const FileInfo& info) = 0;
  // Whether this process can give a new text the file's owner and group,
  // and its set-id bits, as the system would judge it: an error
  // (kKeepOwner, kRightsNotKept) where it cannot; nullopt where it can, or
  // where the system cannot tell beforehand.
  virtual Status may_keep_owner(const Input& input, const FileInfo& info) = 0;
  virtual Result<FileInfo> stat(const File& file) = 0;
  // The `size` bytes at `offset`, which the caller knows the file to have
  // had: read into `buffer` (at least `size` long) or mapped, as suits. A
  // file cut short meanwhile gives fewer bytes, or bytes that are lost.
  virtual Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                                    std::span<char> buffer) = 0;
  // Bytes that the current directory's file system still takes from this
  // process; nullopt where it keeps no count.
  virtual Result<std::optional<std::uint64_t>> free_space() = 0;

  // A new unnamed file in the current directory for the input's new text
  // of `size` bytes, which no other program can open and which vanishes
  // with the process, with the input's inode flags where the system has
  // them and, where it can, the permissions that `info` gives; nullopt
  // where the file system makes none. The room for all of it is taken
  // before anything is written, where the file system can.
  virtual Result<std::optional<Scratch>> create_unnamed(const File& input, const FileInfo& info,
                                                        std::uint64_t size) = 0;
  // "temp.fil" itself, made new (it fails if anything bears that name),
  // open to no one else, for the input's new text of `size` bytes, its
  // room taken as above. Called with breaks held back: the caller claims
  // it before they may act (breaks.h).
  virtual Result<Scratch> create_named(const File& input, std::uint64_t size) = 0;
  // Writes some of the bytes at `offset`, at least one; callers loop;
  // threads at once write at other offsets.
  virtual Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                                       std::span<const char> bytes) = 0;
  // Asks the system to start putting what was written so far on the disk,
  // so that the sync has less left to wait for. Only a hint: the sync
  // reports any failure.
  virtual void start_writeback(const Scratch& scratch) = 0;
  // Gives the scratch file what the input, as `info` found it, carries
  // besides its bytes, once they are all written: its owner and group
  // exactly, or an error; its permissions, access control list and
  // extended attributes.
  virtual Status keep_metadata(const File& input, const FileInfo& info, const Scratch& scratch) = 0;
  // Makes all that was written to the directory's file system durable at
  // once, at the cost of a few flushes of the disk, and reports any write
  // that failed; an error too where the system cannot.
  virtual Status sync_all() = 0;
  // Makes what was written to one scratch file durable.
  virtual Status sync(const Scratch& scratch) = 0;
  // Gives an unnamed scratch file the name "temp.fil", failing if anything
  // bears it.
  virtual Status name_scratch(Scratch& scratch) = 0;
  // Gives the scratch file the name `name` for good, failing if anything
  // bears it: an unnamed one is named, one `named` "temp.fil" renamed.
  // Lets go of the scratch file.
  virtual Status keep_as(Scratch& scratch, bool named, const std::string& name) = 0;
  // Gives the file `name` the name `as` besides, which it keeps once
  // another file takes `name`: false, with nothing done, where anything
  // bears `as` already.
  virtual Result<bool> link(const std::string& name, const std::string& as) = 0;
  // Renames `from` to `to` in one step, in place of whatever bears `to`.
  virtual Status rename_over(const std::string& from, const std::string& to) = 0;
  // Removes the name `name`; what fails is let go.
  virtual void remove(const std::string& name) = 0;
  // Renames "temp.fil" over `name`, and lets go of the scratch file, and of
  // the input where it could not be renamed over while open.
  virtual Status replace(Scratch& scratch, Input& input, const std::string& name) = 0;
  // Closes the scratch file, and removes "temp.fil" where it is `named` so.
  virtual void discard(Scratch& scratch, bool named) = 0;
  // Makes the renames in the directory durable.
  virtual Status sync_directory() = 0;
};

// How many descriptors the process may hold open at once, and how many
// more it may open now.
std::size_t most_open_files();
std::size_t free_descriptors();

}  // namespace blentwick

#endif  // BLENTWICK_FILES_H_
