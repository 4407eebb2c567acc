/*
 * Runs the program under a pseudo-terminal, with a session leader that does a shell's job control,
 * so that tests can type keys, read the screen and get one-line reports of what happened.
 * `TerminalSession` forks with `forkpty`; the child runs `lead`, which waits on the resume pipe,
 * forks the job into a process group of its own and hands it the foreground or not. `lead` then
 * writes a report line for each stop and for the end. The test side polls the master into
 * `screen_` and the report pipe into `reports_`. `Pty` is a bare terminal pair for tests that need
 * only a terminal name and what is written to it.
 */
#include "terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "process_posix.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

// Compares the mode flags and control characters; the line speeds are not compared.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Key mode means neither echo nor line-at-a-time input.
bool in_key_mode(const termios& t) { return (t.c_lflag & (ECHO | ICANON)) == 0; }

// The format takes at most three ints; a short write ends the leader with 125.
void say(int fd, const char* format, int a = 0, int b = 0, int c = 0) {
  char line[128];
  int n = std::snprintf(line, sizeof line, format, a, b, c);
  if (write(fd, line, static_cast<std::size_t>(n)) != n) _exit(125);
}

// The session leader, in the child of forkpty: the terminal is its standard
// input. Reports one line per event on `report`; waits for a byte on
// `resume` before it starts the job, and before it continues a stopped one.
[[noreturn]] void lead(const std::string& dir, const Setting& setting, int report, int resume) {
  // Ignoring SIGTTOU lets the leader change the terminal and its foreground group while the job
  // holds the foreground.
  signal(SIGTTOU, SIG_IGN);
  termios before;
  tcgetattr(0, &before);
  if (setting.signal_keys_off) {
    // With ISIG off, keys such as Ctrl-C reach the program as bytes instead of raising signals.
    before.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    tcsetattr(0, TCSANOW, &before);
  }
  char go;
  // Waits for the "s" the constructor sends once the typed-ahead keys are written.
  if (read(resume, &go, 1) != 1) _exit(123);
  // What was typed ahead reaches the terminal's input a little later.
  for (int i = 0, queued = 0; i < 200 && queued < static_cast<int>(setting.typed_ahead.size());
       ++i) {
    if (ioctl(0, FIONREAD, &queued) != 0) break;
    if (queued < static_cast<int>(setting.typed_ahead.size())) usleep(10000);
  }
  // Opened here, so that the job's reading moves the leader's offset too.
  const int input = setting.input_file.empty() ? -1 : open(setting.input_file.c_str(), O_RDONLY);
  if (!setting.input_file.empty() && input < 0) _exit(121);
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    // The job takes the foreground itself, as the leader also does below, so it holds it whichever
    // of the two runs first.
    if (!setting.in_background) tcsetpgrp(0, getpid());
    // With SIGTTOU back to default, a background job that changes the terminal is stopped as under
    // a shell.
    signal(SIGTTOU, SIG_DFL);
    if (!setting.output_file.empty()) {
      const int out = open(setting.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) != 1) _exit(122);
    }
    if (input >= 0 && dup2(input, 0) != 0) _exit(121);
    exec_program(dir);
  }
  setpgid(job, job);
  bool in_background = setting.in_background;
  if (in_background) {
    // A background job meets the terminal as a shell's line editor leaves it, without echo or line
    // input; `before` is put back once the job is waited for.
    termios line_editor = before;
    line_editor.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(0, TCSANOW, &line_editor);
  } else {
    tcsetpgrp(0, job);
  }
  for (;;) {
    int status = 0;
    // WUNTRACED makes stops come back from the wait as well as the end.
    if (waitpid(job, &status, WUNTRACED) < 0) _exit(124);
    // After every stop or end the leader takes the foreground back before it looks at the
    // settings.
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
      // Waits for the "c" that `resume` sends.
      if (read(resume, &go, 1) != 1) _exit(123);
      say(1, "blentwick\n");
      tcsetpgrp(0, job);
      // The negative pid sends SIGCONT to the job's whole process group.
      kill(-job, SIGCONT);
      bool key_mode = false;
      // Polls at most 300 times, 10 ms apart (about 3 s), for the program to put the terminal back
      // into key mode.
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
    // With VMIN 0 and VTIME 2, the read gives what is queued, or 0 after 0.2 s of nothing; `left`
    // reports that count, up to 64, or -1 on an error.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 2;
    tcsetattr(0, TCSANOW, &raw);
    char left[64];
    ssize_t unread = read(0, left, sizeof left);
    say(report, "ended exit=%d signal=%d same=%d", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        WIFSIGNALED(status) ? WTERMSIG(status) : 0, same_settings(before, now));
    say(report, " left=%d\n", static_cast<int>(unread));
    // The descriptor was shared with the job, so its offset is how many bytes the job read.
    if (input >= 0) say(report, "input read=%d\n", static_cast<int>(lseek(input, 0, SEEK_CUR)));
    _exit(0);
  }
}

// Reads what is there to read of `fd`, waiting `milliseconds` at most.
void pump(int fd, std::string& into, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  // At most one read of up to 4096 bytes per call; nothing is added on a timeout or an error.
  if (poll(&p, 1, milliseconds) <= 0) return;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

TerminalSession::TerminalSession(const std::string& dir, const Setting& setting) {
  int report[2];
  int resume[2];
  if (pipe(report) != 0 || pipe(resume) != 0) throw std::runtime_error("pipe failed");
  // The child never comes back from `lead`; only the parent goes on, holding the master side.
  leader_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (leader_ == 0) {
    // Each process closes the pipe ends it does not use.
    close(report[0]);
    close(resume[1]);
    lead(dir, setting, report[1], resume[0]);
  }
  close(report[1]);
  close(resume[0]);
  report_ = report[0];
  resume_ = resume[1];
  // The typed-ahead keys are written before the leader is let go, so they sit in the terminal's
  // input before the job starts.
  type(setting.typed_ahead);
  EXPECT_EQ(1, write(resume_, "s", 1));  // the job may start
}

TerminalSession::~TerminalSession() {
  kill(leader_, SIGKILL);
  waitpid(leader_, nullptr, 0);
  close(master_);
  close(report_);
  close(resume_);
}

void TerminalSession::type(std::string_view keys) {
  EXPECT_EQ(static_cast<ssize_t>(keys.size()), write(master_, keys.data(), keys.size()));
}

void TerminalSession::resume() { EXPECT_EQ(1, write(resume_, "c", 1)); }

std::string TerminalSession::wait_for_screen(const std::string& text, int times) {
  auto last = [&] {
    std::size_t at = std::string::npos;
    for (int seen = 0; seen < times; ++seen) {
      // Finds the `times`th match, each search starting past the last match; for "ab" twice in "ab
      // ab x", matches are at 0 and 3, and the text after 3 + 2 is " x".
      at = screen_.find(text, at == std::string::npos ? 0 : at + text.size());
      if (at == std::string::npos) break;
    }
    return at;
  };
  wait_until(
      20s, [&] { return last() != std::string::npos; }, [&] { pump(master_, screen_, 100); });
  std::size_t at = last();
  EXPECT_NE(std::string::npos, at) << "not on the screen " << times << " times: " << text;
  return at == std::string::npos ? "" : screen_.substr(at + text.size());
}

std::string TerminalSession::next_report() {
  wait_until(
      20s, [&] { return reports_.find('\n') != std::string::npos; },
      [&] {
        // The screen is drained without waiting, so the job's output cannot fill the terminal and
        // block it while a report is awaited.
        pump(master_, screen_, 0);
        pump(report_, reports_, 50);
      });
  std::size_t end = reports_.find('\n');
  EXPECT_NE(std::string::npos, end) << "no report from the session";
  if (end == std::string::npos) return "";
  std::string line = reports_.substr(0, end);
  // Removes the line and its newline; later lines stay for the next call.
  reports_.erase(0, end + 1);
  return line;
}

Pty::Pty() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
}

Pty::~Pty() {
  close(master_);
  close(slave_);
}

std::string Pty::name() const { return ttyname(slave_); }

// Tells whether `text` appeared within 20 s; `screen_` is never trimmed, so text seen earlier
// counts too.
bool Pty::wait_for(const std::string& text) {
  return wait_until(
      20s, [&] { return screen_.find(text) != std::string::npos; },
      [&] { pump(master_, screen_, 100); });
}

}  // namespace blentwick::testing
