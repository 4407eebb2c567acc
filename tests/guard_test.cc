// The key guard on a real terminal: a pseudo-terminal that the program
// takes for its console.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "test_util.h"

namespace blentwick::testing {
namespace {

// Reads from the terminal until `text` has been seen or the program has
// closed it; returns all that was read.
std::string read_until(int master, const std::string& text, std::string seen = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has gone
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

struct Session {
  int status;
  std::string screen;  // what appeared after the banner
  termios after;       // the terminal's settings once the program ended
};

// Runs the program on a fresh terminal in `dir` and types `keys` once the
// banner stands.
Session type_at_guard(const std::string& dir, const std::string& keys) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(BLENTWICK_BINARY, BLENTWICK_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  Session session{};
  std::string shown = read_until(master, "do so now!\r\n");
  EXPECT_NE(std::string::npos, shown.find("do so now!\r\n"));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(write(master, keys.data(), keys.size())));
  std::string all = read_until(master, "\x01never", shown);
  session.screen = all.substr(all.find("do so now!\r\n") + 12);
  waitpid(pid, &session.status, 0);
  tcgetattr(master, &session.after);
  close(master);
  return session;
}

bool echo_and_lines_are_back(const termios& t) {
  return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0;
}

TEST(GuardTest, KeysOnATerminal) {
  struct KeyCase {
    const char* what;
    std::string keys;
    bool goes_on;
  };
  const KeyCase cases[] = {
      {"ESC", "\x1b", false},
      {"a letter", "q", true},
      {"Enter", "\r", true},
      {"cursor up", "\x1b[A", true},
      {"function key F5", "\x1b[15~", true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    Session session = type_at_guard(dir.path(), c.keys);
    ASSERT_TRUE(WIFEXITED(session.status));
    if (c.goes_on) {
      EXPECT_EQ(0, WEXITSTATUS(session.status));
      // No echo of the key, nor of the rest of a cursor key's sequence.
      EXPECT_EQ("Patching a.hc..... 2 changes.\r\n\r\n1 total files.\r\n2 total changes.\r\n",
                session.screen);
      EXPECT_EQ("\n{\n}", read_file(dir.file("a.hc")));
    } else {
      EXPECT_EQ(1, WEXITSTATUS(session.status));
      EXPECT_EQ("Exiting.\r\n", session.screen);
      EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    }
    EXPECT_TRUE(echo_and_lines_are_back(session.after));
  }
}

TEST(GuardTest, CtrlCAtTheGuardEndsTheProgramAndRestoresTheTerminal) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  Session session = type_at_guard(dir.path(), "\x03");
  ASSERT_TRUE(WIFSIGNALED(session.status));
  EXPECT_EQ(SIGINT, WTERMSIG(session.status));
  EXPECT_TRUE(echo_and_lines_are_back(session.after));
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
}

}  // namespace
}  // namespace blentwick::testing
