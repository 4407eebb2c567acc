// Terminals for the tests of the key guard: a session on a
// pseudo-terminal whose leader plays the shell, and pseudo-terminals that
// a test holds both ends of. Linux only.
#ifndef BLENTWICK_TESTS_TERMINAL_H_
#define BLENTWICK_TESTS_TERMINAL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace blentwick::testing {

// How the terminal stands when the program starts.
struct Setting {
  bool signal_keys_off = false;  // stty -isig: Ctrl-C and the like arrive as bytes
  std::string typed_ahead;       // keys typed before the program starts
  // Started with &: the shell keeps the terminal, in its line editor's mode,
  // until `fg`.
  bool in_background = false;
  std::string output_file;  // standard output sent there (> FILE), if not empty
  // Standard input taken from there (< FILE), if not empty: the leader then
  // reports, once the job has ended, how far it was read.
  std::string input_file;
};

// The program in a terminal session, as a user at a shell would run it. A
// pseudo-terminal's session leader plays the shell: it starts the program
// as the foreground job in a process group of its own, takes the terminal
// back when the job stops or ends, and reports what it then finds.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& dir, const Setting& setting = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(std::string_view keys);
  // Lets the leader continue the stopped job, as `fg` does.
  void resume();
  // Reads the screen until `text` has appeared on it `times` times, for
  // 20 s at most; returns what stands after the last.
  std::string wait_for_screen(const std::string& text, int times = 1);
  // The next line of the leader's report, for 20 s at most. The screen is
  // read meanwhile, so the program never blocks on a full terminal.
  std::string next_report();
  const std::string& screen() const { return screen_; }

 private:
  pid_t leader_ = -1;
  int master_ = -1;
  int report_ = -1;
  int resume_ = -1;
  std::string screen_;
  std::string reports_;
};

// A pseudo-terminal that the test holds both ends of, for a program started
// by a harness rather than a shell.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  // The terminal's name, which the child opens again.
  std::string name() const;

  // Reads the screen until `text` has appeared on it, for 20 s at most.
  bool wait_for(const std::string& text);
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string screen_;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_TERMINAL_H_
