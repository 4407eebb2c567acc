// The console: text on the standard streams, the key guard, and the one
// fact about the system that the texts the user reads depend on.
#ifndef BLENTWICK_CONSOLE_H_
#define BLENTWICK_CONSOLE_H_

#include <cstdio>
#include <string_view>

#include "keys.h"

namespace blentwick {

// The system the program runs on, for the texts that differ by it.
enum class System { kPosix, kWindows };
extern const System kSystem;

// Writes UTF-8 text with "\n" line ends to a standard stream and writes the
// stream out: on a Windows console as UTF-16 with CR LF, which shows every
// character as it is; elsewhere as it is, with CR LF on Windows. False on
// failure, with errno set.
bool write_text(std::FILE* stream, std::string_view text);

// The key guard. While it lives, a terminal or console on standard input
// is in no-echo, key-at-a-time mode, so that no key typed from the moment
// the banner appears is echoed; it is restored on destruction, on a break,
// and while the process is stopped. What was typed before it is discarded.
// On POSIX, `reminder` (the banner's last line, which must outlive the
// guard) is shown again when the process is continued at the guard.
class KeyGuard {
 public:
  explicit KeyGuard(std::string_view reminder);
  ~KeyGuard();
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Shows `text` on the terminal or console that the key is read from,
  // where standard output goes elsewhere (a file, a pipe): the user must
  // see what the key is asked for.
  void show(std::string_view text);

  // Waits for one key and judges it as keys.h says: ESC, or the end of
  // input, stops; any other key, a cursor or function key included, goes
  // on. Without a terminal or console, one byte of standard input is the
  // key.
  KeyAnswer read_key();
};

}  // namespace blentwick

#endif  // BLENTWICK_CONSOLE_H_
