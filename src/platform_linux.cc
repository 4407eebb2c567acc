// Linux implementation of the platform layer; the only file that touches the
// terminal and the directory API.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "keys.h"
#include "platform.h"

namespace blentwick {
namespace {

// Shared with the signal handlers, which may run between any two
// instructions: whether "temp.fil" is ours and must go; whether the key
// guard is waiting, with the terminal's own settings and the guard's key
// mode, which is in force while it waits in the foreground. Each flag is set
// only after what it guards is ready, and changed only with the signals
// that read it blocked.
volatile sig_atomic_t scratch_is_ours = 0;
volatile sig_atomic_t guard_is_waiting = 0;
// The input window that is mapped, if any: a file cut short under it makes
// reading its lost pages raise SIGBUS, which on_bus_error turns into zeros.
char* volatile mapped_begin = nullptr;
volatile std::size_t mapped_size = 0;
// Read once, before any handler runs: sysconf may not be called in one.
const std::uintptr_t page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
termios saved_terminal;
termios key_terminal;
constexpr int kTerminalFd = STDIN_FILENO;

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
sigset_t fatal_signals() {
  sigset_t set = signal_set({});
  for (int s : kFatalSignals) sigaddset(&set, s);
  return set;
}
sigset_t job_control_signals() { return signal_set({SIGTSTP, SIGCONT}); }

// Holds signals back for its lifetime, so that a change and its flag happen
// together as the handlers see them.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(const sigset_t& signals) { sigprocmask(SIG_BLOCK, &signals, &previous_); }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Every handler that reads a flag: held back while the scratch file or the
// terminal changes together with its flag.
SignalsBlocked block_handled_signals() {
  sigset_t set = fatal_signals();
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return SignalsBlocked(set);
}

// Installs `handler` unless the signal was ignored when the program started
// (as nohup or a shell may leave it), which it then stays.
void install_unless_ignored(int signal_number, void (*handler)(int), const sigset_t& mask) {
  struct sigaction previous {};
  sigaction(signal_number, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

// Whether this process may set the terminal now: from the background, the
// attempt would stop it.
bool in_foreground() { return tcgetpgrp(kTerminalFd) == getpgrp(); }

extern "C" void on_fatal_signal(int signal_number) {
  if (guard_is_waiting && in_foreground()) tcsetattr(kTerminalFd, TCSAFLUSH, &saved_terminal);
  if (scratch_is_ours) unlink(kScratchName);
  // Die of the same signal, so the parent sees the usual status. It is
  // blocked in here and is delivered, with the default action, on return.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Another program cut the mapped input short: the pages past its new end
// are gone, and reading them raises SIGBUS. They are mapped again as zeros,
// so the pass runs to its end; the run then finds the file changed and
// uses none of it. A fault anywhere else is a crash, handled as such.
extern "C" void on_bus_error(int signal_number, siginfo_t* info, void*) {
  char* const at = static_cast<char*>(info->si_addr);
  char* const begin = mapped_begin;
  const std::size_t size = mapped_size;
  if (begin != nullptr && at >= begin && at < begin + size) {
    char* const lost = at - reinterpret_cast<std::uintptr_t>(at) % page_size;
    // mmap is a plain system call on Linux, safe in a handler there.
    if (mmap(lost, static_cast<std::size_t>(begin + size - lost), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;
  }
  on_fatal_signal(signal_number);
}

// Ctrl-Z: the terminal goes back to its own settings while the process is
// stopped, as the shell expects. SIGCONT is held back in here, so on_continue
// runs once this has returned.
extern "C" void on_stop(int signal_number) {
  const int saved_errno = errno;
  if (guard_is_waiting && in_foreground()) tcsetattr(kTerminalFd, TCSANOW, &saved_terminal);
  signal(signal_number, SIG_DFL);
  const sigset_t stop = signal_set({signal_number});
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal_number);  // stops here until continued
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  install_unless_ignored(signal_number, on_stop, job_control_signals());
  errno = saved_errno;
}

// Continued, by `fg` or after any stop: while the guard waits, the terminal
// must be in key mode again, or ESC would wait for Enter and show as ^[. In
// the background it is left alone; reading it stops the process again until
// it is in the foreground.
extern "C" void on_continue(int) {
  const int saved_errno = errno;
  if (guard_is_waiting && in_foreground()) tcsetattr(kTerminalFd, TCSANOW, &key_terminal);
  errno = saved_errno;
}

// Waits up to `milliseconds` (-1: for ever) for one byte of fd; false when
// none came in time, at the end of input or on an error. The handlers of
// job control may interrupt the wait; it then goes on.
bool read_byte(int fd, unsigned char& byte, int milliseconds) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

int fd_of(const File& file) { return static_cast<int>(file.native()); }

// Inputs this large are mapped rather than read: below it a copy costs less
// than setting up the mapping.
constexpr std::size_t kMapAtLeast = std::size_t{64} << 10;

std::string scratch_error(const char* what) { return std::string(what) + " " + kScratchName; }

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Takes the errno of the first problem that the ACL and attribute copies
// meet; they report through this and go on with the rest.
struct CopyProblems : error_context {
  int first_errno = 0;
};

extern "C" void note_copy_problem(error_context* context, const char* /*format*/, ...) {
  auto* problems = static_cast<CopyProblems*>(context);
  if (problems->first_errno == 0) problems->first_errno = errno != 0 ? errno : EIO;
}

}  // namespace

std::string Error::message() const {
  if (code == 0) return what;
  return what + ": " + std::strerror(code);
}

InputView& InputView::operator=(InputView&& other) noexcept {
  if (this != &other) {
    InputView gone(std::move(*this));
    bytes_ = std::exchange(other.bytes_, {});
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

InputView::~InputView() {
  if (!mapped_) return;
  // Back to the page where the mapping began.
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(bytes_.data()) % page_size;
  const char* base = bytes_.data() - into_page;
  const std::size_t length = bytes_.size() + into_page;
  mapped_begin = nullptr;
  mapped_size = 0;
  munmap(const_cast<char*>(base), length);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(fd_of(*this));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ >= 0) ::close(fd_of(*this));
}

Result<File> SystemFileSystem::lock_directory() {
  File dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.native() < 0) return Error{"could not open the directory", errno};
  if (flock(fd_of(dir), LOCK_EX | LOCK_NB) == 0) return dir;
  if (errno == EWOULDBLOCK)
    return Error{"could not lock the directory: another blentwick is at work in it", 0};
  return File();  // a file system without locks: the run goes on unlocked
}

Result<std::vector<DirectoryEntry>> SystemFileSystem::list_files() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return Error{"could not open the directory", errno};
  std::vector<DirectoryEntry> files;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    if (entry->d_type == DT_UNKNOWN) {
      // A file system that does not say: ask the entry itself.
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        failure = errno;
        break;
      }
      if (!S_ISREG(st.st_mode)) continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    files.push_back({entry->d_name});
  }
  closedir(dir);
  if (failure != 0) return Error{"could not read the directory", failure};
  return files;
}

Result<bool> SystemFileSystem::exists(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error{"could not look for " + name, errno};
}

Result<File> SystemFileSystem::open_input(const std::string& name) {
  // O_NONBLOCK: should the name have become a FIFO since the walk, the open
  // must not hang; it has no effect on a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error{"could not open", errno};
  return File(fd);
}

Result<FileInfo> SystemFileSystem::stat(const File& file) {
  struct stat st;
  if (fstat(fd_of(file), &st) != 0) return Error{"could not stat", errno};
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  // No write permission for the owner: the file is not to be changed, even
  // by a process that could.
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.stamp = stamp_of(st);
  return info;
}

Result<FileStamp> SystemFileSystem::stat_name(const std::string& name) {
  struct stat st;
  if (fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error{"could not stat", errno};
  return stamp_of(st);
}

Result<InputView> SystemFileSystem::read_at(const File& file, std::uint64_t offset,
                                            std::size_t size, std::span<char> buffer) {
  if (size >= kMapAtLeast) {
    // Mapped: no copy into the buffer, which matters since every file is
    // passed over twice. The mapping starts on a page.
    const std::uint64_t start = offset / page_size * page_size;
    const auto length = static_cast<std::size_t>(offset - start) + size;
    void* base = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_of(file),
                      static_cast<off_t>(start));
    if (base != MAP_FAILED) {
      mapped_begin = static_cast<char*>(base);
      mapped_size = length;
      // Reading ahead for the next window begins while this one is used.
      posix_fadvise(fd_of(file), static_cast<off_t>(offset + size), static_cast<off_t>(size),
                    POSIX_FADV_WILLNEED);
      return InputView({static_cast<const char*>(base) + (offset - start), size}, true);
    }
    // A file that cannot be mapped is read instead.
  }
  std::size_t got = 0;
  while (got < size) {
    ssize_t n =
        pread(fd_of(file), buffer.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"could not read", errno};
    }
    got += static_cast<std::size_t>(n);
  }
  return InputView({buffer.data(), got});
}

Result<std::uint64_t> SystemFileSystem::free_space() {
  struct statvfs fs;
  if (statvfs(".", &fs) != 0) return Error{"could not find the free space", errno};
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Result<File> SystemFileSystem::create_scratch() {
  SignalsBlocked blocked(fatal_signals());
  // O_EXCL: an existing "temp.fil", or a link of that name, is never
  // emptied or followed.
  int fd = ::open(kScratchName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{scratch_error("could not create"), errno};
  scratch_is_ours = 1;
  return File(fd);
}

Status SystemFileSystem::reserve(const File& scratch, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  // KEEP_SIZE: the file's size grows only with what is written, so a
  // scratch file left by a crash holds no tail of zeros.
  int failed = fallocate(fd_of(scratch), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  if (failed == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return std::nullopt;
  return Error{scratch_error("could not reserve the room for"), errno};
}

Result<std::size_t> SystemFileSystem::write(const File& scratch, std::span<const char> bytes) {
  for (;;) {
    ssize_t n = ::write(fd_of(scratch), bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // A write that takes nothing would never finish; call it a full disk.
    if (n == 0) return Error{scratch_error("could not write"), ENOSPC};
    if (errno != EINTR) return Error{scratch_error("could not write"), errno};
  }
}

void SystemFileSystem::start_writeback(const File& scratch) {
  sync_file_range(fd_of(scratch), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status SystemFileSystem::keep_metadata(const File& input, const File& scratch) {
  struct stat st;
  if (fstat(fd_of(input), &st) != 0) return Error{"could not stat", errno};
  // The owner and the group exactly, or the file stays as it is: a new owner
  // would change who may do what with it. First, because a change of owner
  // clears set-id bits and file capabilities.
  if (fchown(fd_of(scratch), st.st_uid, st.st_gid) != 0)
    return Error{"could not keep its owner and group", errno};
  if (fchmod(fd_of(scratch), st.st_mode & 07777) != 0)
    return Error{"could not keep its permissions", errno};
  // The access ACL replaces whatever the directory's default ACL gave the
  // new file; with none on the file, none is left on the scratch file.
  CopyProblems problems;
  problems.error = note_copy_problem;
  problems.quote = nullptr;
  problems.quote_free = nullptr;
  // The names are only for messages, which go to note_copy_problem.
  const char* const input_name = "the file";
  if (perm_copy_fd(input_name, fd_of(input), kScratchName, fd_of(scratch), &problems) != 0)
    return Error{"could not keep its access control list",
                 problems.first_errno != 0 ? problems.first_errno : errno};
  // Every extended attribute the process can read, in every namespace, but
  // those that the system's list says not to copy.
  if (attr_copy_fd(input_name, fd_of(input), kScratchName, fd_of(scratch), nullptr, &problems) != 0)
    return Error{"could not keep its extended attributes",
                 problems.first_errno != 0 ? problems.first_errno : errno};
  return std::nullopt;
}

Status SystemFileSystem::sync(const File& scratch) {
  if (fsync(fd_of(scratch)) != 0) return Error{scratch_error("could not sync"), errno};
  return std::nullopt;
}

Status SystemFileSystem::close(File& scratch) {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (::close(static_cast<int>(scratch.release())) != 0)
    return Error{scratch_error("could not close"), errno};
  return std::nullopt;
}

Status SystemFileSystem::replace(const std::string& name) {
  SignalsBlocked blocked(fatal_signals());
  if (rename(kScratchName, name.c_str()) != 0)
    return Error{scratch_error("could not rename") + " over it", errno};
  scratch_is_ours = 0;
  return std::nullopt;
}

void SystemFileSystem::remove_scratch() {
  SignalsBlocked blocked(fatal_signals());
  if (!scratch_is_ours) return;
  int saved_errno = errno;
  unlink(kScratchName);
  errno = saved_errno;
  scratch_is_ours = 0;
}

Status SystemFileSystem::sync_directory() {
  File dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.native() < 0 || fsync(fd_of(dir)) != 0)
    return Error{"could not sync the directory", errno};
  return std::nullopt;
}

ProcessSetup::ProcessSetup() {
  for (int s : kFatalSignals) install_unless_ignored(s, on_fatal_signal, fatal_signals());
  struct sigaction bus_error {};
  bus_error.sa_sigaction = on_bus_error;
  bus_error.sa_mask = fatal_signals();
  bus_error.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &bus_error, nullptr);
  install_unless_ignored(SIGTSTP, on_stop, job_control_signals());
  install_unless_ignored(SIGCONT, on_continue, job_control_signals());
  // A closed pipe on standard output must not kill the run mid-file, nor a
  // file-size limit: each becomes a failed write, reported as such.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The handlers stay to the end: a break while the process exits is handled
// the same way.
ProcessSetup::~ProcessSetup() = default;

KeyGuard::KeyGuard() {
  if (!isatty(kTerminalFd)) return;
  SignalsBlocked blocked = block_handled_signals();
  if (tcgetattr(kTerminalFd, &saved_terminal) != 0) return;
  key_terminal = saved_terminal;
  // ISIG stays on: Ctrl-C, Ctrl-\ and Ctrl-Z still raise their signals,
  // whose handlers put the terminal back.
  key_terminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  key_terminal.c_cc[VMIN] = 1;
  key_terminal.c_cc[VTIME] = 0;
  if (tcsetattr(kTerminalFd, TCSANOW, &key_terminal) != 0) return;
  guard_is_waiting = 1;
}

KeyGuard::~KeyGuard() {
  SignalsBlocked blocked = block_handled_signals();
  if (!guard_is_waiting) return;
  // TCSAFLUSH: whatever of a key is left unread goes, not to the shell.
  tcsetattr(kTerminalFd, TCSAFLUSH, &saved_terminal);
  guard_is_waiting = 0;
}

KeyAnswer KeyGuard::read_key() {
  unsigned char byte = 0;
  if (!guard_is_waiting) {
    // Not a terminal: one byte is the key; ESC, or none at all, stops.
    return read_byte(kTerminalFd, byte, -1) && byte != kEscapeKey ? KeyAnswer::go_on
                                                                  : KeyAnswer::stop;
  }
  const cc_t end_of_file = saved_terminal.c_cc[VEOF];
  // The bytes of one key press come together; a gap this long ends it.
  constexpr int kWithinKeyMs = 100;
  std::string bytes;
  for (int wait = -1;; wait = kWithinKeyMs) {
    if (!read_byte(kTerminalFd, byte, wait)) return KeyAnswer::stop;
    bytes += static_cast<char>(byte);
    if (auto answer =
            answer_of(judge_terminal_key(bytes, end_of_file == _POSIX_VDISABLE ? -1 : end_of_file)))
      return *answer;
  }
}

}  // namespace blentwick
