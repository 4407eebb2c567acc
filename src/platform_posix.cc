// POSIX implementation of the platform layer; the only file that touches the
// terminal and the directory API.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform.h"

namespace blentwick {
namespace {

constexpr unsigned char kEscape = 27;

// Shared with the fatal-signal handler, which may run between any two
// instructions: whether "temp.fil" is ours and must go, and the terminal
// settings to put back. Each flag is set only after what it guards is ready.
volatile sig_atomic_t scratch_is_ours = 0;
volatile sig_atomic_t terminal_is_changed = 0;
termios saved_terminal;
int terminal_fd = -1;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_fatal_signal(int signal_number) {
  if (terminal_is_changed) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  if (scratch_is_ours) unlink(kScratchName);
  // Die of the same signal, so the parent sees the usual status. It is
  // blocked in here and is delivered, with the default action, on return.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t fatal_signal_set() {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int s : kFatalSignals) sigaddset(&fatal, s);
  return fatal;
}

// Holds the fatal signals back for its lifetime, so that a change of the
// scratch file and of its flag happen together, as seen by the handler.
class FatalSignalsBlocked {
 public:
  FatalSignalsBlocked() {
    sigset_t fatal = fatal_signal_set();
    sigprocmask(SIG_BLOCK, &fatal, &previous_);
  }
  ~FatalSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  FatalSignalsBlocked(const FatalSignalsBlocked&) = delete;
  FatalSignalsBlocked& operator=(const FatalSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// One byte from fd; false at the end of input or on an error.
bool read_byte(int fd, unsigned char& byte) {
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool input_within(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, milliseconds);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool ends_with_script_extension(const std::string& name) {
  if (name.size() < 3) return false;
  const char* ext = name.c_str() + name.size() - 3;
  return ext[0] == '.' && (ext[1] == 'h' || ext[1] == 'H') && (ext[2] == 'c' || ext[2] == 'C');
}

}  // namespace

std::string Error::message() const {
  if (code == 0) return what;
  return what + ": " + std::strerror(code);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_script_name(const std::string& name) {
  return name.size() > 3 && name[0] != '.' && ends_with_script_extension(name);
}

Result<std::vector<std::string>> PosixFileSystem::list_scripts() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return Error{"could not open the directory", errno};
  std::vector<std::string> names;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    std::string name = entry->d_name;
    if (!is_script_name(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      failure = errno;
      break;
    }
    if (S_ISREG(st.st_mode)) names.push_back(std::move(name));
  }
  closedir(dir);
  if (failure != 0) return Error{"could not read the directory", failure};
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> PosixFileSystem::exists(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error{"could not look for " + name, errno};
}

Result<Fd> PosixFileSystem::open_input(const std::string& name) {
  // O_NONBLOCK: should the name have become a FIFO since the walk, the open
  // must not hang; it has no effect on a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error{"could not open", errno};
  return Fd(fd);
}

Result<FileInfo> PosixFileSystem::stat(const Fd& file) {
  struct stat st;
  if (fstat(file.get(), &st) != 0) return Error{"could not stat", errno};
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.permissions = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

Result<std::size_t> PosixFileSystem::read(const Fd& file, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error{"could not read", errno};
  }
}

Result<Fd> PosixFileSystem::create_scratch() {
  FatalSignalsBlocked blocked;
  // O_EXCL: an existing "temp.fil", or a link of that name, is never
  // emptied or followed.
  int fd = ::open(kScratchName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{std::string("could not create ") + kScratchName, errno};
  scratch_is_ours = 1;
  return Fd(fd);
}

Result<std::size_t> PosixFileSystem::write(const Fd& scratch, std::span<const char> bytes) {
  for (;;) {
    ssize_t n = ::write(scratch.get(), bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // A write that takes nothing would never finish; call it a full disk.
    if (n == 0) return Error{std::string("could not write ") + kScratchName, ENOSPC};
    if (errno != EINTR) return Error{std::string("could not write ") + kScratchName, errno};
  }
}

void PosixFileSystem::start_writeback(const Fd& scratch) {
  sync_file_range(scratch.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status PosixFileSystem::set_attributes(const Fd& scratch, const FileInfo& info) {
  // Owner and group first: a change of owner clears set-id bits.
  if (fchown(scratch.get(), info.owner, info.group) != 0) {
    if (errno != EPERM || fchown(scratch.get(), static_cast<uid_t>(-1), info.group) != 0)
      return Error{std::string("could not give ") + kScratchName + " the file's owner and group",
                   errno};
  }
  if (fchmod(scratch.get(), info.permissions) != 0)
    return Error{std::string("could not give ") + kScratchName + " the file's permissions", errno};
  return std::nullopt;
}

Status PosixFileSystem::sync(const Fd& scratch) {
  if (fsync(scratch.get()) != 0) return Error{std::string("could not sync ") + kScratchName, errno};
  return std::nullopt;
}

Status PosixFileSystem::close(Fd& scratch) {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (::close(scratch.release()) != 0)
    return Error{std::string("could not close ") + kScratchName, errno};
  return std::nullopt;
}

Status PosixFileSystem::replace(const std::string& name) {
  FatalSignalsBlocked blocked;
  if (rename(kScratchName, name.c_str()) != 0)
    return Error{std::string("could not rename ") + kScratchName + " over it", errno};
  scratch_is_ours = 0;
  return std::nullopt;
}

void PosixFileSystem::remove_scratch() {
  FatalSignalsBlocked blocked;
  if (!scratch_is_ours) return;
  int saved_errno = errno;
  unlink(kScratchName);
  errno = saved_errno;
  scratch_is_ours = 0;
}

Status PosixFileSystem::sync_directory() {
  Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) return Error{"could not sync the directory", errno};
  return std::nullopt;
}

void install_fatal_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_mask = fatal_signal_set();
  for (int s : kFatalSignals) {
    struct sigaction previous {};
    sigaction(s, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

KeyGuard::KeyGuard() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
  terminal_fd = STDIN_FILENO;
  terminal_is_changed = 1;
  termios keys = saved_terminal;
  // ISIG stays on: Ctrl-C still raises SIGINT, whose handler restores the
  // terminal too.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  tcsetattr(terminal_fd, TCSANOW, &keys);
}

KeyGuard::~KeyGuard() {
  if (!terminal_is_changed) return;
  // TCSAFLUSH: whatever of a key is left unread goes, not to the shell.
  tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  terminal_is_changed = 0;
}

KeyAnswer KeyGuard::read_key() {
  const int fd = STDIN_FILENO;
  unsigned char key = 0;
  if (!read_byte(fd, key)) return KeyAnswer::stop;
  if (key != kEscape) return KeyAnswer::go_on;
  if (!terminal_is_changed) return KeyAnswer::stop;
  // On a terminal a lone ESC stops. A cursor or function key sends ESC and
  // more at once: take the rest of it, so it does not reach the shell.
  if (!input_within(fd, 50)) return KeyAnswer::stop;
  do {
    char rest[64];
    if (::read(fd, rest, sizeof rest) <= 0) break;
  } while (input_within(fd, 20));
  return KeyAnswer::go_on;
}

}  // namespace blentwick
