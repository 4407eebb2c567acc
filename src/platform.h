// The thin layer over the operating system: open files, the file operations
// of a rewrite (behind an interface, so that tests can make any of them
// fail), the directory walk, the key guard and the signal handling. One
// source file per system implements it; nothing here is tied to one.
//
// Calling sequence for one file, as the run uses it:
//
//   open_input(name)          -> the file, opened for reading, never through a link
//   stat(input)               -> kind, read-only, size, links, stamp
//   read_at(input, ...), stat(input)
//                             -> a pass over its bytes, to count the new text's size
//   free_space()              -> whether the new text can fit
//   create_scratch()          -> a new "temp.fil"; fails if anything of that name exists
//   reserve(scratch, size)    -> the room for the whole new text, taken before writing
//   read_at(input, ...) / write(scratch, ...), stat(input)
//   keep_metadata(input, scratch), sync(scratch), close(scratch)
//   stat_name(name)           -> the stamp, compared with the one taken at the start
//   replace(name)             -> "temp.fil" renamed over the file, atomically
//
// The file itself is never written: until replace() succeeds it is exactly
// as it was. Once create_scratch() has succeeded, the caller ends with
// either replace() or remove_scratch() (which keeps errno); a fatal signal
// in between removes "temp.fil" too. Errors come back as values, what failed
// and the system's error code, and are never printed here.
#ifndef BLENTWICK_PLATFORM_H_
#define BLENTWICK_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "keys.h"

namespace blentwick {

// The scratch file that each rewrite goes through.
inline constexpr const char* kScratchName = "temp.fil";

// A failed operation: what could not be done and the system's error code.
struct Error {
  std::string what;  // e.g. "could not open"
  int code = 0;      // errno, or the system's error number; 0 when `what` says it all

  // "what: reason", the reason being the system's text for `code`.
  std::string message() const;
};

// nullopt means success.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

// Move-only owner of an open file: a descriptor, or a handle, of the
// system's; -1 means none. Closing on destruction ignores errors: a close
// that matters is checked through FileSystem::close.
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
  std::intptr_t release() { return std::exchange(native_, -1); }

 private:
  std::intptr_t native_ = -1;
};

// Bytes of an input file: read into the caller's buffer, or mapped, in
// which case the view owns the mapping and unmaps it when it goes. Move-only.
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
  ~InputView();

  std::span<const char> bytes() const { return bytes_; }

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

// A file of the directory, with what the listing tells of it.
struct DirectoryEntry {
  std::string name;
  bool hidden = false;  // kept out of sight by the system (Windows' hidden or system attribute)
};

struct FileInfo {
  bool regular = false;    // a plain file, not a directory, device or FIFO
  bool read_only = false;  // not to be changed, even by a process that could
  std::uint64_t size = 0;
  std::uint64_t links = 1;  // the names it has
  FileStamp stamp;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Makes this run the only one at work in the current directory for as
  // long as the returned File is held: a second run would rewrite what the
  // first has already rewritten. Fails when another run holds it; where
  // the system cannot lock, it gives an empty File and no error.
  virtual Result<File> lock_directory() = 0;
  // The plain files of the current directory: regular files, not links,
  // directories, devices or FIFOs, in no particular order.
  virtual Result<std::vector<DirectoryEntry>> list_files() = 0;
  // Whether something of that name exists (a link counts, even a broken one).
  virtual Result<bool> exists(const std::string& name) = 0;

  virtual Result<File> open_input(const std::string& name) = 0;
  virtual Result<FileInfo> stat(const File& file) = 0;
  // The stamp of whatever bears the name now, not following a link.
  virtual Result<FileStamp> stat_name(const std::string& name) = 0;
  // The `size` bytes at `offset`, which the caller knows the file to have
  // had: read into `buffer` (at least `size` long) or mapped, as suits. A
  // file cut short meanwhile gives fewer bytes, or bytes that are not its
  // own; the caller learns of the change from stat() afterwards and must
  // not use them. A view must be let go before the next is asked for.
  virtual Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                                    std::span<char> buffer) = 0;
  // Bytes that the current directory's file system still takes from this
  // process.
  virtual Result<std::uint64_t> free_space() = 0;

  virtual Result<File> create_scratch() = 0;
  // Takes the room for `size` bytes of the scratch file before they are
  // written, where the file system can; elsewhere it does nothing.
  virtual Status reserve(const File& scratch, std::uint64_t size) = 0;
  // Writes some of the bytes, at least one; callers loop.
  virtual Result<std::size_t> write(const File& scratch, std::span<const char> bytes) = 0;
  // Asks the system to start putting what was written so far on the disk,
  // so that sync() has less left to wait for. Only a hint: sync() reports
  // any failure.
  virtual void start_writeback(const File& scratch) = 0;
  // Gives the scratch file what the input carries besides its bytes: its
  // owner and group exactly, or an error; its permissions, access control
  // list and extended attributes.
  virtual Status keep_metadata(const File& input, const File& scratch) = 0;
  virtual Status sync(const File& scratch) = 0;
  virtual Status close(File& scratch) = 0;
  // Renames the scratch file over `name`.
  virtual Status replace(const std::string& name) = 0;
  virtual void remove_scratch() = 0;
  // Makes the renames in the current directory durable.
  virtual Status sync_directory() = 0;
};

// The real thing, on the system's calls.
class SystemFileSystem : public FileSystem {
 public:
  Result<File> lock_directory() override;
  Result<std::vector<DirectoryEntry>> list_files() override;
  Result<bool> exists(const std::string& name) override;
  Result<File> open_input(const std::string& name) override;
  Result<FileInfo> stat(const File& file) override;
  Result<FileStamp> stat_name(const std::string& name) override;
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override;
  Result<std::uint64_t> free_space() override;
  Result<File> create_scratch() override;
  Status reserve(const File& scratch, std::uint64_t size) override;
  Result<std::size_t> write(const File& scratch, std::span<const char> bytes) override;
  void start_writeback(const File& scratch) override;
  Status keep_metadata(const File& input, const File& scratch) override;
  Status sync(const File& scratch) override;
  Status close(File& scratch) override;
  Status replace(const std::string& name) override;
  void remove_scratch() override;
  Status sync_directory() override;
};

// Sets the process up for a run, while it lives. A break (Ctrl-C, a fatal
// signal, the console window closed) restores the terminal and removes a
// scratch file of ours, then ends the process as the break would; breaks
// that were ignored when the program started stay ignored. A closed
// standard output and a file-size limit become failed writes. On POSIX,
// Ctrl-Z gives the terminal back while stopped, and continuing takes the
// guard's key mode up again; on Windows, console output is UTF-8.
class ProcessSetup {
 public:
  ProcessSetup();
  ~ProcessSetup();  // NOLINT(performance-trivially-destructible): not on every system
  ProcessSetup(const ProcessSetup&) = delete;
  ProcessSetup& operator=(const ProcessSetup&) = delete;
};

// The key guard. While it lives, a terminal or console on standard input
// is in no-echo, key-at-a-time mode, so that no key typed from the moment
// the banner appears is echoed; it is restored on destruction, on a break,
// and while the process is stopped.
class KeyGuard {
 public:
  KeyGuard();
  ~KeyGuard();
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Waits for one key and judges it as keys.h says: ESC, or the end of
  // input, stops; any other key, a cursor or function key included, goes
  // on. Without a terminal or console, one byte of standard input is the
  // key.
  KeyAnswer read_key();
};

}  // namespace blentwick

#endif  // BLENTWICK_PLATFORM_H_
