// The key guard on a real terminal. A pseudo-terminal's session leader plays
// the shell: it starts the program as the foreground job in a process group
// of its own, takes the terminal back when the job stops or ends, and
// reports to the test what it then finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool in_key_mode(const termios& t) { return (t.c_lflag & (ECHO | ICANON)) == 0; }

void say(int fd, const char* format, int a = 0, int b = 0, int c = 0) {
  char line[128];
  int n = std::snprintf(line, sizeof line, format, a, b, c);
  if (write(fd, line, static_cast<std::size_t>(n)) != n) _exit(125);
}

// How the terminal stands when the program starts.
struct Setting {
  bool signal_keys_off = false;  // stty -isig: Ctrl-C and the like arrive as bytes
  std::string typed_ahead;       // keys typed before the program starts
  // Started with &: the shell keeps the terminal, in its line editor's mode,
  // until `fg`.
  bool in_background = false;
  std::string output_file;  // standard output sent there (> FILE), if not empty
};

// The session leader, in the child of forkpty: the terminal is its standard
// input. Reports one line per event on `report`; waits for a byte on
// `resume` before it starts the job, and before it continues a stopped one.
[[noreturn]] void lead(const std::string& dir, const Setting& setting, int report, int resume) {
  signal(SIGTTOU, SIG_IGN);
  termios before;
  tcgetattr(0, &before);
  if (setting.signal_keys_off) {
    before.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    tcsetattr(0, TCSANOW, &before);
  }
  char go;
  if (read(resume, &go, 1) != 1) _exit(123);
  // What was typed ahead reaches the terminal's input a little later.
  for (int i = 0, queued = 0; i < 200 && queued < static_cast<int>(setting.typed_ahead.size());
       ++i) {
    if (ioctl(0, FIONREAD, &queued) != 0) break;
    if (queued < static_cast<int>(setting.typed_ahead.size())) usleep(10000);
  }
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    if (!setting.in_background) tcsetpgrp(0, getpid());
    signal(SIGTTOU, SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!setting.output_file.empty()) {
      const int out = open(setting.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) != 1) _exit(122);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(BLENTWICK_BINARY, BLENTWICK_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(job, job);
  bool in_background = setting.in_background;
  if (in_background) {
    termios line_editor = before;
    line_editor.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(0, TCSANOW, &line_editor);
  } else {
    tcsetpgrp(0, job);
  }
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) _exit(124);
    tcsetpgrp(0, getpgrp());
    // The line editor gives the terminal its own settings back as `fg` is
    // entered.
    if (in_background) tcsetattr(0, TCSANOW, &before);
    in_background = false;
    termios now;
    tcgetattr(0, &now);
    if (WIFSTOPPED(status)) {
      say(report, "stopped signal=%d same=%d\n", WSTOPSIG(status), same_settings(before, now));
      // As a shell tells of the stop, and of the job it continues.
      say(1, "\n[1]+  Stopped                 blentwick\n");
      char go;
      if (read(resume, &go, 1) != 1) _exit(123);
      say(1, "blentwick\n");
      tcsetpgrp(0, job);
      kill(-job, SIGCONT);
      bool key_mode = false;
      for (int i = 0; i < 300 && !key_mode; ++i) {
        usleep(10000);
        tcgetattr(0, &now);
        key_mode = in_key_mode(now);
      }
      say(report, "continued keymode=%d\n", key_mode);
      continue;
    }
    // What the program left unread would reach the shell.
    termios raw = now;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 2;
    tcsetattr(0, TCSANOW, &raw);
    char left[64];
    ssize_t unread = read(0, left, sizeof left);
    say(report, "ended exit=%d signal=%d same=%d", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        WIFSIGNALED(status) ? WTERMSIG(status) : 0, same_settings(before, now));
    say(report, " left=%d\n", static_cast<int>(unread));
    _exit(0);
  }
}

// The program in a terminal session, as a user at a shell would run it.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& dir, const Setting& setting = {}) {
    int report[2];
    int resume[2];
    if (pipe(report) != 0 || pipe(resume) != 0) throw std::runtime_error("pipe failed");
    leader_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (leader_ == 0) {
      close(report[0]);
      close(resume[1]);
      lead(dir, setting, report[1], resume[0]);
    }
    close(report[1]);
    close(resume[0]);
    report_ = report[0];
    resume_ = resume[1];
    type(setting.typed_ahead);
    EXPECT_EQ(1, write(resume_, "s", 1));  // the job may start
  }
  ~TerminalSession() {
    kill(leader_, SIGKILL);
    waitpid(leader_, nullptr, 0);
    close(master_);
    close(report_);
    close(resume_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(std::string_view keys) {
    EXPECT_EQ(static_cast<ssize_t>(keys.size()), write(master_, keys.data(), keys.size()));
  }
  void resume() { EXPECT_EQ(1, write(resume_, "c", 1)); }

  // Reads the screen until `text` has appeared on it `times` times, for
  // 20 s at most; returns what stands after the last.
  std::string wait_for_screen(const std::string& text, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto last = [&] {
      std::size_t at = std::string::npos;
      for (int seen = 0; seen < times; ++seen) {
        at = screen_.find(text, at == std::string::npos ? 0 : at + text.size());
        if (at == std::string::npos) break;
      }
      return at;
    };
    while (last() == std::string::npos && std::chrono::steady_clock::now() < deadline)
      pump(master_, screen_, 100);
    std::size_t at = last();
    EXPECT_NE(std::string::npos, at) << "not on the screen " << times << " times: " << text;
    return at == std::string::npos ? "" : screen_.substr(at + text.size());
  }

  // The next line of the leader's report, for 20 s at most. The screen is
  // read meanwhile, so the program never blocks on a full terminal.
  std::string next_report() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reports_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pump(master_, screen_, 0);
      pump(report_, reports_, 50);
    }
    std::size_t end = reports_.find('\n');
    EXPECT_NE(std::string::npos, end) << "no report from the session";
    if (end == std::string::npos) return "";
    std::string line = reports_.substr(0, end);
    reports_.erase(0, end + 1);
    return line;
  }

  const std::string& screen() const { return screen_; }

 private:
  static void pump(int fd, std::string& into, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  }

  pid_t leader_ = -1;
  int master_ = -1;
  int report_ = -1;
  int resume_ = -1;
  std::string screen_;
  std::string reports_;
};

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

// Pseudo-terminals that the test holds both ends of, for a program started
// by a harness rather than a shell.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  // The terminal's name, which the child opens again.
  std::string name() const { return ttyname(slave_); }

  // Reads the screen until `text` has appeared on it, for 20 s at most.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return screen_.find(text) != std::string::npos;
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string screen_;
};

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
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      execl(BLENTWICK_BINARY, BLENTWICK_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The warning on the terminal the key is read from, whatever standard
    // output is.
    EXPECT_TRUE(keys.wait_for(kBannerEnd)) << keys.screen();
    if (c.output_elsewhere) {
      EXPECT_TRUE(output.wait_for(kBannerEnd)) << output.screen();
    }
    EXPECT_EQ(1, write(keys.master(), "q", 1));
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG | WUNTRACED)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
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
