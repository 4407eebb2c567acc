// What the program guarantees about the files when things go wrong around
// it: limits, signals, kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "process.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

// A script of about `size` bytes and, apart from `seed`, the same text.
std::string script(std::size_t size, int seed) {
  std::string text = "// script " + std::to_string(seed) + "\n";
  while (text.size() < size) text += "f(){if(a){b;}else{c;}}";
  return text;
}

std::string script_name(int number) {
  std::string name = "s";
  name += std::to_string(100 + number);
  name += ".hc";
  return name;
}

TEST(SafetyTest, PermissionsOwnerAndGroupAreKept) {
  TempDir dir;
  const std::pair<const char*, mode_t> files[] = {
      {"private.hc", 0600}, {"tool.hc", 0755}, {"shared.hc", 02775}};
  for (const auto& [name, mode] : files) {
    write_file(dir.file(name), "{}");
    ASSERT_EQ(0, chmod(dir.file(name).c_str(), mode));
  }
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(dir.file("tool.hc").c_str(), 4321, 8765));
  }

  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.err;
  for (const auto& [name, mode] : files) {
    struct stat st;
    ASSERT_EQ(0, stat(dir.file(name).c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777) << name;
    EXPECT_EQ("\n{\n}", read_file(dir.file(name)));
  }
  if (root) {
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("tool.hc").c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
  }
}

TEST(SafetyTest, FileSizeLimitIsAWriteFailureThatChangesNothing) {
  TempDir dir;
  const std::string small = "{}";
  const std::string large = script(200000, 1);
  write_file(dir.file("a.hc"), small);
  write_file(dir.file("b.hc"), large);
  Finished run = run_blentwick({.dir = dir.path(), .file_size_limit = 100000});
  EXPECT_EQ(2, WEXITSTATUS(run.status));
  EXPECT_EQ("\n{\n}", read_file(dir.file("a.hc")));
  EXPECT_EQ(large, read_file(dir.file("b.hc")));
  EXPECT_EQ("blentwick: b.hc: could not write temp.fil: File too large\n", run.err);
  EXPECT_NE(std::string::npos, run.out.find("Patching b.hc..... left unchanged.\n"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir(dir.path()));
}

// Starts a run over `count` files and stops it with `signal_number` once
// `after` files have begun; returns the wait status.
int interrupt_run(const TempDir& dir, int signal_number, std::size_t after) {
  Process process({.dir = dir.path()});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t begun = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process.out();
    begun = 0;
    for (std::size_t at = 0; (at = out.find("Patching", at)) != std::string::npos; ++at) ++begun;
    if (begun > after) break;
    std::this_thread::sleep_for(1ms);
  }
  process.signal(signal_number);
  return process.wait();
}

TEST(SafetyTest, SignalInTheMiddleLeavesEveryFileWholeAndNoScratchFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    const int count = 40;
    for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(1 << 20, i));
    int status = interrupt_run(dir, signal_number, 3);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(signal_number, WTERMSIG(status));
    EXPECT_FALSE(exists(dir.file("temp.fil")));
    int rewritten = 0;
    for (int i = 0; i < count; ++i) {
      std::string text = read_file(dir.file(script_name(i)));
      std::string old = script(1 << 20, i);
      if (text != old) {
        EXPECT_EQ(laid_out(old), text) << i;
        ++rewritten;
      }
    }
    EXPECT_GT(rewritten, 0);
    EXPECT_LT(rewritten, count);
  }
}

TEST(SafetyTest, SignalsIgnoredAtStartStayIgnored) {
  TempDir dir;
  const int count = 10;
  for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(1 << 20, i));
  Process process({.dir = dir.path(), .ignored_signals = {SIGINT, SIGHUP}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (process.out().find("Patching") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  process.signal(SIGINT);
  process.signal(SIGHUP);
  int status = process.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(laid_out(script(1 << 20, i)), read_file(dir.file(script_name(i)))) << i;
}

TEST(SafetyTest, KillAtAnyMomentLeavesEachFileWhollyOldOrWhollyNew) {
  std::mt19937 random(20261212);
  const int count = 12;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(256 * 1024, i));
    {
      Process process({.dir = dir.path()});
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      process.signal(SIGKILL);
      process.wait();
    }
    for (int i = 0; i < count; ++i) {
      std::string text = read_file(dir.file(script_name(i)));
      std::string old = script(256 * 1024, i);
      if (text != old) {
        EXPECT_EQ(laid_out(old), text) << i;
      }
    }
    // A leftover scratch file stops the next run until it is moved away.
    if (exists(dir.file("temp.fil"))) {
      Finished next = run_blentwick({.dir = dir.path()});
      EXPECT_EQ(2, WEXITSTATUS(next.status));
      EXPECT_NE(std::string::npos, next.err.find("temp.fil: already exists"));
    }
  }
}

}  // namespace
}  // namespace blentwick::testing
