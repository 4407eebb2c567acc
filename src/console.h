// The console: text on the standard streams, the key guard, and the one
// fact about the system that the texts the user reads depend on.
#ifndef BLENTWICK_CONSOLE_H_
#define BLENTWICK_CONSOLE_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "files.h"
#include "keys.h"

namespace blentwick {

// The system the program runs on, for the texts that differ by it.
enum class System { kPosix, kWindows };
extern const System kSystem;

// A file of the current directory, by the name that the run uses for it,
// as it is to be shown: under Wine, in a Linux locale that is not UTF-8,
// Wine gives a Windows program another name for a file whose name is not
// ASCII (cafC).hc for café.hc), and the name the file bears on Linux is
// shown instead. Elsewhere the name itself.
std::string shown_name(std::string_view name);

// Makes the stream pass every byte as it is: on Windows, no CR LF and no
// end of text in place of what the bytes say; elsewhere nothing to do.
void use_binary_mode(std::FILE* stream);

// Writes UTF-8 text with "\n" line ends to a standard stream and writes the
// stream out: on a Windows console as UTF-16 with CR LF, which shows every
// character as it is; elsewhere as it is, with CR LF on Windows. False on
// failure, with errno set.
bool write_text(std::FILE* stream, std::string_view text);

// How the run asks the user for the key that lets it go on.
class KeyGuard {
 public:
  virtual ~KeyGuard() = default;
  // From now until end(), what is typed is taken as keys, unseen: what was
  // typed before is discarded. `reminder` (the question's last line, which
  // must outlive the guard) is shown again where the process is continued
  // at the guard.
  virtual void begin(std::string_view reminder) = 0;
  // Shows `text` where the key is read from, where standard output goes
  // elsewhere (a file, a pipe, another terminal): the user must see what
  // the key is asked for.
  virtual void show(std::string_view text) = 0;
  // Waits for one key and judges it as keys.h says: ESC, or the end of
  // input, stops; any other key, a cursor or function key included, goes
  // on.
  virtual KeyAnswer read_key() = 0;
  // Gives the terminal or console back as it was; what is left of a key
  // goes.
  virtual void end() = 0;
};

// The system's: the terminal or console on standard input, or where
// standard input is not one, the process's own (the controlling terminal,
// or the console), in no-echo, key-at-a-time mode from begin() to end(),
// on a break, and while the process is stopped; given back when it goes.
// Without any terminal or console, one byte of standard input, with its
// line end, is the key.
class TerminalKeyGuard : public KeyGuard {
 public:
  TerminalKeyGuard() = default;
  ~TerminalKeyGuard() override { end(); }
  TerminalKeyGuard(const TerminalKeyGuard&) = delete;
  TerminalKeyGuard& operator=(const TerminalKeyGuard&) = delete;

  void begin(std::string_view reminder) override;
  void show(std::string_view text) override;
  KeyAnswer read_key() override;
  void end() override;

 private:
  File opened_terminal_;  // the process's own terminal or console, where the guard opened it
};

}  // namespace blentwick

#endif  // BLENTWICK_CONSOLE_H_
