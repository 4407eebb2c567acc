// The key guard on a real terminal, in a session whose leader plays the
// shell (terminal.h), or on a terminal that a harness hands the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "process_posix.h"
#include "terminal.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBannerEnd = "do so now!\r\n";

// The report of a program that ended with the terminal as it found it and
// nothing left unread.
std::string ended(int exit_code, int signal_number) {
  char line[64];
  std::snprintf(line, sizeof line, "ended exit=%d signal=%d same=1 left=0", exit_code,
                signal_number);
  return line;
}
std::string exited(int code) { return ended(code, 0); }
std::string killed_by(int signal_number) { return ended(-1, signal_number); }
std::string stopped() { return "stopped signal=" + std::to_string(SIGTSTP).append(" same=1"); }

TEST(GuardTest, EachKeyStopsOrGoesOnWithNoEchoAndNothingLeftForTheShell) {
  const struct {
    const char* what;
    std::string keys;
    bool goes_on;
  } cases[] = {
      {"ESC", "\x1b", false},
      {"ESC ESC", "\x1b\x1b", false},
      {"ESC then Enter", "\x1b\r", false},
      {"Alt-x", "\x1bx", false},
      {"Ctrl-D", "\x04", false},
      {"cursor up", "\x1b[A", true},
      {"F1", "\x1bOP", true},
      {"F5", "\x1b[15~", true},
      {"a letter", "q", true},
      {"Enter", "\r", true},
      // What comes with the key is not left for the shell.
      {"a letter, and more typed with it", "qls\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    TerminalSession session(dir.path());
    session.wait_for_screen(kBannerEnd);
    session.type(c.keys);
    if (c.goes_on) {
      EXPECT_EQ((exited(0)), session.next_report());
      EXPECT_EQ("Patching a.hc..... 2 changes.\r\n\r\n1 total files.\r\n2 total changes.\r\n",
                session.wait_for_screen(kBannerEnd));
      EXPECT_EQ("\n{\n}", read_file(dir.file("a.hc")));
    } else {
      EXPECT_EQ((exited(1)), session.next_report());
      EXPECT_EQ("Exiting.\r\n", session.wait_for_screen(kBannerEnd));
      EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    }
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(GuardTest, OnlyAKeyPressedAfterTheBannerCounts) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  // As when the command was pasted with the next one.
  TerminalSession session(dir.path(), {.typed_ahead = "ls\r"});
  session.wait_for_screen(kBannerEnd);
  session.type("\x1b");
  EXPECT_EQ((exited(1)), session.next_report());
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
}

TEST(GuardTest, StartedInTheBackgroundItWaitsForTheForegroundToTakeTheTerminal) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  TerminalSession session(dir.path(), {.in_background = true});
  EXPECT_EQ("stopped signal=" + std::to_string(SIGTTIN) + " same=1", session.next_report());
  session.resume();
  EXPECT_EQ("continued keymode=1", session.next_report());
  session.wait_for_screen(kBannerEnd);
  session.type("\x1b");
  EXPECT_EQ((exited(1)), session.next_report());
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
}

TEST(GuardTest, WithOutputToAFileTheBannerStillReachesTheTerminal) {
  TempDir dir;
  TempDir logs;
  write_file(dir.file("a.hc"), "{}");
  TerminalSession session(dir.path(), {.output_file = logs.file("log.txt")});
  session.wait_for_screen(kBannerEnd);
  session.type("\x1b");
  EXPECT_EQ((exited(1)), session.next_report());
  // The file gets the texts as they are, and only once.
  EXPECT_EQ(banner() + "Exiting.\n", read_file(logs.file("log.txt")));
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
}

TEST(GuardTest, WithATextOnStandardInputTheKeyIsStillReadFromTheTerminal) {
  // As vi's filter command and `blentwick < main.hc | less` start it: the
  // text is not the key, and is not read.
  const struct {
    const char* what;
    std::string keys;
    bool output_to_file;
    int status;
  } cases[] = {
      {"ESC", "\x1b", false, 1},
      {"a letter", "q", false, 0},
      {"a letter, output to a file", "q", true, 0},
      {"Ctrl-Z, then ESC after fg", "\x1a", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir elsewhere;
    write_file(dir.file("a.hc"), "{}");
    write_file(elsewhere.file("text"), "main(){go;}\n");
    const std::string log = c.output_to_file ? elsewhere.file("log.txt") : "";
    TerminalSession session(dir.path(), {.output_file = log, .input_file = elsewhere.file("text")});
    session.wait_for_screen(kBannerEnd);
    session.type(c.keys);
    if (c.keys == "\x1a") {
      EXPECT_EQ(stopped(), session.next_report());
      session.resume();
      EXPECT_EQ("continued keymode=1", session.next_report());
      session.wait_for_screen(kBannerEnd, 2);
      session.type("\x1b");
    }
    EXPECT_EQ((exited(c.status)), session.next_report());
    EXPECT_EQ("input read=0", session.next_report());
    EXPECT_EQ(c.status == 0 ? "\n{\n}" : "{}", read_file(dir.file("a.hc")));
    if (c.output_to_file) {
      EXPECT_EQ(banner() + (c.status == 0 ? "Patching a.hc..... 2 changes.\n\n1 total files.\n"
                                            "2 total changes.\n"
                                          : "Exiting.\n"),
                read_file(log));
    }
  }
}

TEST(GuardTest, WithSignalKeysOffTheirKeysStillStop) {
  for (const char* key : {"\x03", "\x1c", "\x1a"}) {
    SCOPED_TRACE(static_cast<int>(key[0]));
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    TerminalSession session(dir.path(), {.signal_keys_off = true, .typed_ahead = ""});
    session.wait_for_screen(kBannerEnd);
    session.type(key);
    EXPECT_EQ((exited(1)), session.next_report());
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  }
}

TEST(GuardTest, ESCFollowedByAnotherKeySoonAfterStillStops) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  TerminalSession session(dir.path());
  session.wait_for_screen(kBannerEnd);
  session.type("\x1b");
  std::this_thread::sleep_for(20ms);
  session.type("\x1b");
  EXPECT_EQ((exited(1)), session.next_report());
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
}

TEST(GuardTest, CtrlZGivesTheTerminalBackAndContinuingWaitsForAKeyAgain) {
  for (bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "ESC after fg" : "a letter after fg");
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    TerminalSession session(dir.path());
    session.wait_for_screen(kBannerEnd);
    session.type("\x1a");
    EXPECT_EQ(stopped(), session.next_report());
    session.resume();
    EXPECT_EQ("continued keymode=1", session.next_report());
    // The warning again, for the screen the shell has written on meanwhile.
    session.wait_for_screen(kBannerEnd, 2);
    session.type(escape ? "\x1b" : "q");
    EXPECT_EQ((exited(escape ? 1 : 0)), session.next_report());
    EXPECT_EQ(escape ? "{}" : "\n{\n}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(GuardTest, CtrlCAndCtrlBackslashAtTheGuardEndTheProgramAndRestoreTheTerminal) {
  for (auto [key, signal_number] : {std::pair{"\x03", SIGINT}, std::pair{"\x1c", SIGQUIT}}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    TerminalSession session(dir.path());
    session.wait_for_screen(kBannerEnd);
    session.type(key);
    EXPECT_EQ(killed_by(signal_number), session.next_report());
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(GuardTest, ATerminalThatIsNotTheControllingOneIsReadAtOnce) {
  // How a harness hands the program its terminal: in the harness's own
  // session, which that terminal does not control; or in a session of its
  // own, with another terminal in control of it, with none, or with that
  // one.
  enum class Control { kHarness, kAnother, kNone, kThisOne };
  const struct {
    const char* what;
    Control control;
    bool output_elsewhere;  // standard output on a terminal of its own
  } cases[] = {
      {"in the harness's session", Control::kHarness, false},
      {"another terminal controls it", Control::kAnother, false},
      {"no controlling terminal", Control::kNone, false},
      {"the controlling terminal", Control::kThisOne, false},
      {"standard output on another terminal", Control::kThisOne, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    Pty keys, other, output;
    const pid_t child = fork();
    if (child == 0) {
      // A process group of its own, not in the foreground of whatever
      // terminal the harness may have.
      if (c.control == Control::kHarness ? setpgid(0, 0) != 0 : setsid() < 0) _exit(119);
      if (c.control == Control::kAnother && open(other.name().c_str(), O_RDWR) < 0) _exit(120);
      const int terminal =
          open(keys.name().c_str(), O_RDWR | (c.control == Control::kThisOne ? 0 : O_NOCTTY));
      if (terminal < 0 || (c.control == Control::kThisOne && ioctl(terminal, TIOCSCTTY, 0) != 0))
        _exit(121);
      const int out =
          c.output_elsewhere ? open(output.name().c_str(), O_RDWR | O_NOCTTY) : terminal;
      if (out < 0 || dup2(terminal, 0) != 0 || dup2(out, 1) != 1 || dup2(out, 2) != 2) _exit(122);
      exec_program(dir.path());
    }
    // The warning on the terminal the key is read from, whatever standard
    // output is.
    EXPECT_TRUE(keys.wait_for(kBannerEnd)) << keys.screen();
    if (c.output_elsewhere) {
      EXPECT_TRUE(output.wait_for(kBannerEnd)) << output.screen();
    }
    EXPECT_EQ(1, write(keys.master(), "q", 1));
    int status = 0;
    pid_t ended = 0;
    wait_until(
        20s, [&] { return (ended = waitpid(child, &status, WNOHANG | WUNTRACED)) != 0; },
        [] { std::this_thread::sleep_for(10ms); });
    if (ended != child || WIFSTOPPED(status)) {
      ADD_FAILURE() << (ended == child ? "stopped by signal " + std::to_string(WSTOPSIG(status))
                                       : std::string("never ended"));
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("\n{\n}", read_file(dir.file("a.hc")));
    EXPECT_TRUE((c.output_elsewhere ? output : keys).wait_for("2 total changes.\r\n"));
  }
}

// Twenty files of 1 MiB, each wholly old or wholly laid out.
class ManyScripts {
 public:
  explicit ManyScripts(const TempDir& dir) : dir_(dir) {
    for (int i = 0; i < kCount; ++i) write_file(dir.file(script_name(i)), script(kSize, i));
  }
  // How many were rewritten; every file must be one or the other.
  int rewritten() const {
    int count = 0;
    for (int i = 0; i < kCount; ++i) {
      std::string now = read_file(dir_.file(script_name(i)));
      if (now == script(kSize, i)) continue;
      EXPECT_EQ(laid_out(script(kSize, i)), now) << script_name(i);
      ++count;
    }
    return count;
  }
  static constexpr int kCount = 20;

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  const TempDir& dir_;
};

TEST(GuardTest, DuringTheRunCtrlZPausesAndCtrlBackslashEndsWithNothingTorn) {
  {
    TempDir dir;
    ManyScripts scripts(dir);
    TerminalSession session(dir.path());
    session.wait_for_screen(kBannerEnd);
    session.type("q");
    session.wait_for_screen("Patching");
    session.type("\x1a");
    EXPECT_EQ(stopped(), session.next_report());
    session.resume();
    // The guard is over: continuing does not take key mode up again.
    EXPECT_EQ("continued keymode=0", session.next_report());
    EXPECT_EQ((exited(0)), session.next_report());
    EXPECT_EQ(ManyScripts::kCount, scripts.rewritten());
    EXPECT_FALSE(exists(dir.file("temp.fil")));
    // The line whose file was worked on is written again after what the
    // shell wrote: no count stands on a line without its name.
    std::istringstream screen(session.screen());
    for (std::string line; std::getline(screen, line);) {
      if (line.ends_with("\r")) line.pop_back();
      if (line.ends_with(" changes.") && line.find(" total ") == std::string::npos) {
        EXPECT_TRUE(line.starts_with("Patching ")) << line;
      }
    }
  }
  {
    TempDir dir;
    ManyScripts scripts(dir);
    TerminalSession session(dir.path());
    session.wait_for_screen(kBannerEnd);
    session.type("q");
    session.wait_for_screen("Patching s102");
    session.type("\x1c");
    EXPECT_EQ(killed_by(SIGQUIT), session.next_report());
    EXPECT_FALSE(exists(dir.file("temp.fil")));
    // Whole, old or new; those whose lines were completed, new.
    EXPECT_GE(scripts.rewritten(), 2);
  }
}

}  // namespace
}  // namespace blentwick::testing
