// What another program that opens a script for writing meets while a run
// works on it: it never waits for the run, whatever the run is waiting for,
// and what it writes is never lost unseen. Each run is a child process set
// up as the program sets itself up, on a file system with a seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "breaks.h"
#include "cli.h"
#include "files.h"
#include "process_posix.h"
#include "run.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A run, with a key that goes on, in a child process, in `dir`, on the
// file system that `make` gives, with the program's handlers and threads,
// once `prepare` has set the child up as a shell or a limit may have.
class ChildRun {
 public:
  ChildRun(
      const TempDir& dir, const std::function<std::unique_ptr<FileSystem>()>& make,
      const std::function<void()>& prepare = [] {}) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      prepare();
      set_up_process();
      std::unique_ptr<FileSystem> fs = make();
      std::FILE* out = std::fopen(logs_.file("out").c_str(), "w");
      std::FILE* err = std::fopen(logs_.file("err").c_str(), "w");
      GoingOn guard;
      const int status = run(*fs, guard, out, err);
      std::fclose(out);
      std::fclose(err);
      _exit(status);
    }
  }
  ~ChildRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return pid_; }
  int wait() {
    if (!status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
    return exit_code(*status_);
  }
  std::string out() const { return read_file(logs_.file("out")); }
  std::string err() const { return read_file(logs_.file("err")); }

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Opens `path` for appending, as a program that writes to it would, and
// appends `text`; returns how long the open took.
Clock::duration append(const std::string& path, const std::string& text) {
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  const auto took = Clock::now() - start;
  if (fd >= 0) {
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
  }
  EXPECT_GE(fd, 0) << path;
  return took;
}

// The real file system, but for a sync that keeps the run's thread for
// three seconds with every signal held back, as a slow disk keeps a thread
// in the kernel; it writes a byte to `started` as it begins.
class SlowSyncFileSystem : public SystemFileSystem {
 public:
  explicit SlowSyncFileSystem(int started) : started_(started) {}
  std::vector<Status> make_durable(std::span<const Scratch* const> scratches,
                                   const File& directory) override {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    if (write(started_, "!", 1) != 1) _exit(125);
    std::this_thread::sleep_for(3s);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return SystemFileSystem::make_durable(scratches, directory);
  }

 private:
  int started_;
};

TEST(LeaseTest, WritersNeverWaitForTheRunWhateverItWaitsFor) {
  // Where the user's queue of pending signals is full, the kernel tells of
  // a break with SIGIO, which names no file, instead of the lease signal.
  const struct {
    const char* what;
    bool queue_full;
    bool sigio_ignored;  // as a shell may leave it
  } cases[] = {
      {"signals queued", false, false},
      {"a full queue of signals", true, false},
      {"a full queue of signals, SIGIO ignored at the start", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string old_text = "f(){a;}";
    for (const char* name : {"a.hc", "b.hc", "c.hc", "d.hc"}) write_file(dir.file(name), old_text);
    int started[2];
    ASSERT_EQ(0, pipe(started));
    ChildRun run(
        dir, [&] { return std::make_unique<SlowSyncFileSystem>(started[1]); },
        [&] {
          if (c.queue_full) {
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(123);
          }
          if (c.sigio_ignored) signal(SIGIO, SIG_IGN);
        });
    close(started[1]);
    pollfd ready{started[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 20000)) << "the run never reached its sync";
    close(started[0]);

    // Two writers at once, while the run's thread is held: each break is
    // served on its own.
    Clock::duration waited[2];
    std::thread first([&] { waited[0] = append(dir.file("b.hc"), "b;"); });
    std::thread second([&] { waited[1] = append(dir.file("c.hc"), "c;"); });
    first.join();
    second.join();

    EXPECT_EQ(kStatusTrouble, run.wait());
    for (const Clock::duration& took : waited) EXPECT_LT(took, 1s);
    EXPECT_EQ(old_text + "b;", read_file(dir.file("b.hc")));
    EXPECT_EQ(old_text + "c;", read_file(dir.file("c.hc")));
    EXPECT_EQ(laid_out(old_text), read_file(dir.file("a.hc")));
    EXPECT_EQ(laid_out(old_text), read_file(dir.file("d.hc")));
    EXPECT_EQ(
        "blentwick: b.hc: in use by another program; left as it is\n"
        "blentwick: c.hc: in use by another program; left as it is\n",
        run.err());
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "c.hc", "d.hc"}), list_dir(dir.path()));
  }
}

// The real file system, but for a rename of a.hc that keeps the run's
// thread for two seconds, with every break held back as a slow disk keeps
// it; it writes a byte to `started` as it begins.
class SlowRenameFileSystem : public SystemFileSystem {
 public:
  explicit SlowRenameFileSystem(int started) : started_(started) {}
  Status replace(Scratch& scratch, Input& input, const std::string& name) override {
    if (name == "a.hc") {
      if (write(started_, "!", 1) != 1) _exit(125);
      std::this_thread::sleep_for(2s);
    }
    return SystemFileSystem::replace(scratch, input, name);
  }

 private:
  int started_;
};

TEST(LeaseTest, ABreakThatAProcessSendsLetsTheKernelsBreaksBeServedWhileItWaits) {
  TempDir dir;
  const std::string old_text = "f(){a;}";
  for (const char* name : {"a.hc", "b.hc"}) write_file(dir.file(name), old_text);
  int started[2];
  ASSERT_EQ(0, pipe(started));
  ChildRun run(dir, [&] { return std::make_unique<SlowRenameFileSystem>(started[1]); });
  close(started[1]);
  pollfd ready{started[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, 20000)) << "the run never reached its rename";
  close(started[0]);
  // SIGIO from a process ends the run once its batch is in place; a writer
  // of b.hc, whose new text waits in that batch, is not kept waiting.
  ASSERT_EQ(0, kill(run.pid(), SIGIO));
  std::this_thread::sleep_for(100ms);
  const Clock::duration waited = append(dir.file("b.hc"), "b;");
  EXPECT_EQ(-1, run.wait());
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(laid_out(old_text), read_file(dir.file("a.hc")));
  EXPECT_EQ(old_text + "b;", read_file(dir.file("b.hc")));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir(dir.path()));
}

// The real file system, but for another program that opens b.hc for
// writing, and writes to it, in the instant before its new text is renamed
// over it.
class WriterAtTheRenameFileSystem : public SystemFileSystem {
 public:
  Status replace(Scratch& scratch, Input& input, const std::string& name) override {
    if (name == "b.hc") {
      const pid_t writer = fork();
      if (writer == 0) {
        const int fd = open(name.c_str(), O_WRONLY | O_APPEND);
        _exit(fd >= 0 && write(fd, "late;", 5) == 5 ? 0 : 1);
      }
      int status = 0;
      waitpid(writer, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(124);
    }
    return SystemFileSystem::replace(scratch, input, name);
  }
};

TEST(LeaseTest, AWriterThatOpensTheFileAsItIsReplacedIsTold) {
  TempDir dir;
  write_file(dir.file("a.hc"), "a{b}");
  write_file(dir.file("b.hc"), "x{y}");
  ChildRun run(dir, [] { return std::make_unique<WriterAtTheRenameFileSystem>(); });
  EXPECT_EQ(kStatusTrouble, run.wait());
  // The new text is in place; what the writer wrote went to the old one.
  EXPECT_EQ("x\n{y\n}", read_file(dir.file("b.hc")));
  EXPECT_EQ("a\n{b\n}", read_file(dir.file("a.hc")));
  EXPECT_EQ(
      "blentwick: b.hc: opened for writing by another program as its new text took its place: "
      "what that program writes goes to the old text, which no name leads to now\n",
      run.err());
  EXPECT_EQ(banner() +
                "Patching a.hc..... 2 changes.\n"
                "Patching b.hc..... 2 changes.\n"
                "\n2 total files.\n"
                "4 total changes.\n",
            run.out());
}

}  // namespace
}  // namespace blentwick::testing
