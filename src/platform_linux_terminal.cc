// Linux implementation of the key guard: the terminal that the key is
// read from, its key mode, and the key; the only file that puts a terminal
// in key mode. The handlers of job control and of breaks
// (platform_linux_signals.cc) read its state to put the terminal back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "breaks.h"
#include "console.h"
#include "keys.h"
#include "platform_linux_state.h"

namespace blentwick {

namespace linux_state {

volatile sig_atomic_t guard_is_waiting = 0;
termios saved_terminal;
termios key_terminal;
std::string_view guard_reminder;
int guard_output = -1;
volatile sig_atomic_t guard_terminal = STDIN_FILENO;

bool in_foreground(int terminal) { return tcgetpgrp(terminal) == getpgrp(); }

bool may_use_terminal() { return in_foreground(guard_terminal) || tcgetsid(guard_terminal) < 0; }

}  // namespace linux_state

namespace {

using namespace linux_state;

// Whether `a` and `b` are both the one terminal.
bool same_terminal(int a, int b) {
  struct stat at, bt;
  return isatty(a) && isatty(b) && fstat(a, &at) == 0 && fstat(b, &bt) == 0 &&
         at.st_rdev == bt.st_rdev;
}

// The terminal open on `fd`, opened anew for writing, never to become the
// controlling terminal; -1 if it cannot be.
int open_to_write(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int opened = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (opened < 0 && tcgetsid(fd) >= 0) opened = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return opened;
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

}  // namespace

void TerminalKeyGuard::begin(std::string_view reminder) {
  // The key is the user's: where standard input is not a terminal it holds
  // what another program gave (a text, as vi's filter command gives it),
  // and the key comes from the controlling terminal, if there is one.
  int terminal = STDIN_FILENO;
  if (!isatty(STDIN_FILENO)) {
    opened_terminal_ = File(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (opened_terminal_.native() < 0) return;
    terminal = static_cast<int>(opened_terminal_.native());
  }
  {
    BreaksHeld held;
    guard_terminal = terminal;
  }
  // Started in the background: the terminal is the shell's, in the shell's
  // own mode, until the process is brought to the foreground; it stops
  // until then, as a read of the terminal would stop it.
  while (!may_use_terminal()) {
    const sig_atomic_t continued = times_continued;
    // The stop comes before kill() returns. A process group that nothing
    // will bring to the foreground (orphaned, its shell gone) is not
    // stopped, nor one that ignores the signal: the terminal is not to be
    // had, and reading it fails.
    if (kill(getpid(), SIGTTIN) != 0 || times_continued == continued) return;
  }
  BreaksHeld held;
  if (tcgetattr(terminal, &saved_terminal) != 0) return;
  // The warning must reach the terminal the key is read from, even when
  // standard output goes to a file, a pipe or another terminal.
  guard_output = same_terminal(terminal, STDOUT_FILENO) ? STDOUT_FILENO : open_to_write(terminal);
  guard_reminder = reminder;
  key_terminal = saved_terminal;
  // ISIG stays on: Ctrl-C, Ctrl-\ and Ctrl-Z still raise their signals,
  // whose handlers put the terminal back.
  key_terminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  key_terminal.c_cc[VMIN] = 1;
  key_terminal.c_cc[VTIME] = 0;
  // TCSAFLUSH: what was typed ahead, or pasted with the command, goes; only
  // a key pressed from the banner on counts. Flushed here, before the
  // banner, no key pressed once it shows can be lost.
  if (tcsetattr(terminal, TCSAFLUSH, &key_terminal) != 0) return;
  guard_is_waiting = 1;
}

void TerminalKeyGuard::end() {
  BreaksHeld held;
  if (guard_output > STDERR_FILENO) ::close(guard_output);
  guard_output = -1;
  if (guard_is_waiting) {
    // TCSAFLUSH: whatever of a key is left unread goes, not to the shell.
    tcsetattr(guard_terminal, TCSAFLUSH, &saved_terminal);
    guard_is_waiting = 0;
  }
  guard_terminal = STDIN_FILENO;
  opened_terminal_ = File();
}

void TerminalKeyGuard::show(std::string_view text) {
  if (guard_is_waiting && guard_output != STDOUT_FILENO) write_all(guard_output, text);
}

KeyAnswer TerminalKeyGuard::read_key() {
  unsigned char byte = 0;
  if (!guard_is_waiting) {
    // A terminal that this process may not read (see begin()), or could
    // not set up, gives no key.
    if (opened_terminal_.native() >= 0 || (isatty(guard_terminal) && !may_use_terminal()))
      return KeyAnswer::stop;
    // No terminal at all (cron, a service, setsid): standard input gives
    // the key, a byte and a line end.
    std::string bytes;
    for (;;) {
      const bool got = read_byte(STDIN_FILENO, byte, -1);
      if (got) bytes += static_cast<char>(byte);
      if (auto answer = judge_piped_key(bytes, !got)) return *answer;
    }
  }
  // The terminal's own end-of-input key, and its signal keys, which arrive
  // as bytes when signals are off (stty -isig, raw).
  std::string stop_keys;
  for (int key : {VEOF, VINTR, VQUIT, VSUSP}) {
    if (saved_terminal.c_cc[key] != _POSIX_VDISABLE)
      stop_keys += static_cast<char>(saved_terminal.c_cc[key]);
  }
  // The bytes of one key press come together; a gap this long ends it.
  constexpr int kWithinKeyMs = 100;
  std::string bytes;
  for (int wait = -1;; wait = kWithinKeyMs) {
    if (!read_byte(guard_terminal, byte, wait)) return KeyAnswer::stop;
    bytes += static_cast<char>(byte);
    if (auto answer = judge_terminal_key(bytes, stop_keys)) return *answer;
  }
}

}  // namespace blentwick
