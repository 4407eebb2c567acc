// The thin layer over the operating system: file descriptors, the file
// operations of a rewrite (behind an interface so tests can make any of them
// fail), the directory walk, the key guard and fatal-signal cleanup.
//
// Calling sequence for one file, as the run uses it:
//
//   open_input(name)       -> Fd of the file, never through a link
//   stat(input)            -> type, permissions, owner, group
//   create_scratch()       -> Fd of a new "temp.fil"; fails if it exists
//   read(input) / write(scratch) until read gives 0
//   set_attributes(scratch, info), sync(scratch), close(scratch)
//   replace(name)          -> "temp.fil" renamed over the file, atomically
//
// The file itself is never written: until replace() succeeds it is exactly
// as it was. Once create_scratch() has succeeded, the caller ends with
// either replace() or remove_scratch() (which keeps errno); a fatal signal
// in between removes "temp.fil" too. Errors come back as values: what failed
// and errno, never printed here.
#ifndef BLENTWICK_PLATFORM_H_
#define BLENTWICK_PLATFORM_H_

#include <sys/stat.h>
#include <sys/types.h>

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

// A failed operation: what could not be done and the system's errno.
struct Error {
  std::string what;  // e.g. "could not open"
  int code = 0;      // errno; 0 when `what` says it all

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

// Move-only owner of a file descriptor; -1 means none. Closing on
// destruction ignores errors: a close that matters is checked through
// FileSystem::close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct FileInfo {
  bool regular = false;    // a plain file, not a directory, device or FIFO
  mode_t permissions = 0;  // the 07777 bits
  uid_t owner = 0;
  gid_t group = 0;

  // No write permission for the owner: the file is not to be changed, even
  // by a process that could.
  bool read_only() const { return (permissions & S_IWUSR) == 0; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The names in the current directory that the run rewrites: regular files
  // (not links) whose names end in ".hc" in any letter case after a
  // non-empty base name and do not begin with ".", in byte order.
  virtual Result<std::vector<std::string>> list_scripts() = 0;
  // Whether something of that name exists (a link counts, even a broken one).
  virtual Result<bool> exists(const std::string& name) = 0;

  virtual Result<Fd> open_input(const std::string& name) = 0;
  virtual Result<FileInfo> stat(const Fd& file) = 0;
  // Reads up to buffer.size() bytes; 0 at the end. EINTR is retried.
  virtual Result<std::size_t> read(const Fd& file, std::span<char> buffer) = 0;

  virtual Result<Fd> create_scratch() = 0;
  // Writes some of the bytes, at least one; callers loop.
  virtual Result<std::size_t> write(const Fd& scratch, std::span<const char> bytes) = 0;
  // Asks the system to start putting what was written so far on the disk,
  // so that sync() has less left to wait for. Only a hint: sync() reports
  // any failure.
  virtual void start_writeback(const Fd& scratch) = 0;
  // Gives the scratch file the owner, group and permission bits of `info`,
  // as far as the process may: a refused owner is no error while the group
  // can still be set.
  virtual Status set_attributes(const Fd& scratch, const FileInfo& info) = 0;
  virtual Status sync(const Fd& scratch) = 0;
  virtual Status close(Fd& scratch) = 0;
  // Renames the scratch file over `name`.
  virtual Status replace(const std::string& name) = 0;
  virtual void remove_scratch() = 0;
  // Makes the renames in the current directory durable.
  virtual Status sync_directory() = 0;
};

// The real thing, on POSIX calls.
class PosixFileSystem : public FileSystem {
 public:
  Result<std::vector<std::string>> list_scripts() override;
  Result<bool> exists(const std::string& name) override;
  Result<Fd> open_input(const std::string& name) override;
  Result<FileInfo> stat(const Fd& file) override;
  Result<std::size_t> read(const Fd& file, std::span<char> buffer) override;
  Result<Fd> create_scratch() override;
  Result<std::size_t> write(const Fd& scratch, std::span<const char> bytes) override;
  void start_writeback(const Fd& scratch) override;
  Status set_attributes(const Fd& scratch, const FileInfo& info) override;
  Status sync(const Fd& scratch) override;
  Status close(Fd& scratch) override;
  Status replace(const std::string& name) override;
  void remove_scratch() override;
  Status sync_directory() override;
};

// Whether the name is one the run rewrites, by its spelling alone.
bool is_script_name(const std::string& name);

// Installs the process's signal handling: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT restore the terminal and remove a scratch file of ours, then end
// the process by the same signal; Ctrl-Z gives the terminal back while
// stopped, and continuing takes the guard's key mode up again. A closed
// standard output and a file-size limit become failed writes. Signals that
// were ignored when the program started stay ignored.
void install_signal_handlers();

// The key guard. While it lives, a terminal on standard input is in
// no-echo, key-at-a-time mode, so that no key typed from the moment the
// banner appears is echoed; it is restored on destruction, by the
// fatal-signal handlers, and while the process is stopped.
class KeyGuard {
 public:
  KeyGuard();
  ~KeyGuard();
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Waits for one key and judges it (judge_terminal_key): ESC, or the end
  // of input, stops; any other key, a cursor or function key included, goes
  // on. Without a terminal, one byte of standard input is the key.
  KeyAnswer read_key();
};

}  // namespace blentwick

#endif  // BLENTWICK_PLATFORM_H_
