// What another program that opens a script for writing meets while a run
// works on it: it never waits for the run, whatever the run is waiting for,
// and what it writes is never lost unseen. Each run is a child process set
// up as the program sets itself up, on a file system with a seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "breaks.h"
#include "child_run.h"
#include "cli.h"
#include "files.h"
#include "process_posix.h"
#include "run.h"
#include "stand_in_file_system.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// The real file system, but for a sync that keeps the run's thread until
// the test lets it go on, with every signal held back, as a slow disk
// keeps a thread in the kernel.
std::unique_ptr<FileSystem> slow_sync(const Handshake& sync) {
  auto fs = std::make_unique<StandInFileSystem>();
  fs->before("sync all", [&sync] {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    sync.wait_for_test();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return Status();
  });
  return fs;
}

TEST(LeaseTest, WritersNeverWaitForTheRunWhateverItWaitsFor) {
  // Where the user's queue of pending signals is full, the kernel tells of
  // a break with SIGIO, which names no file, instead of the lease signal.
  // SIGIO does not queue: a break that comes while one that a process sent
  // is pending merges into it.
  const struct {
    const char* what;
    bool queue_full;
    bool sigio_ignored;  // as a shell may leave it
    bool sigio_sent;     // again and again, by another process, as the writers open
  } cases[] = {
      {"signals queued", false, false, false},
      {"a full queue of signals", true, false, false},
      {"a full queue of signals, SIGIO ignored at the start", true, true, false},
      {"SIGIO ignored at the start, and sent meanwhile", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string old_text = "f(){a;}";
    for (const char* name : {"a.hc", "b.hc", "c.hc", "d.hc"}) write_file(dir.file(name), old_text);
    const Handshake sync;
    ChildRun run(
        dir, [&] { return slow_sync(sync); },
        [&] {
          if (c.queue_full) {
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(123);
          }
          if (c.sigio_ignored) signal(SIGIO, SIG_IGN);
        });
    ASSERT_TRUE(sync.reached()) << "the run never reached its sync";

    // Two writers at once, while the run's thread is held: each break is
    // served on its own.
    std::atomic<bool> writing{true};
    std::thread sender;
    if (c.sigio_sent) {
      sender = std::thread([&] {
        while (writing) kill(run.pid(), SIGIO);
      });
    }
    Clock::duration waited[2];
    std::thread first([&] { waited[0] = append(dir.file("b.hc"), "b;"); });
    std::thread second([&] { waited[1] = append(dir.file("c.hc"), "c;"); });
    first.join();
    second.join();
    writing = false;
    if (sender.joinable()) sender.join();
    sync.go_on();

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

TEST(LeaseTest, ABreakThatAProcessSendsLetsTheKernelsBreaksBeServedWhileItWaits) {
  TempDir dir;
  const std::string old_text = "f(){a;}";
  for (const char* name : {"a.hc", "b.hc"}) write_file(dir.file(name), old_text);
  // The rename of a.hc keeps the run's thread, with every break held back,
  // as a slow disk would, until the test lets it go on.
  const Handshake rename;
  ChildRun run(dir, [&] {
    auto fs = std::make_unique<StandInFileSystem>();
    fs->before("replace a.hc", [&rename] {
      rename.wait_for_test();
      return Status();
    });
    return fs;
  });
  ASSERT_TRUE(rename.reached()) << "the run never reached its rename";
  // SIGIO from a process ends the run once its batch is in place; a writer
  // of b.hc, whose new text waits in that batch, is not kept waiting.
  ASSERT_EQ(0, kill(run.pid(), SIGIO));
  std::this_thread::sleep_for(100ms);
  const Clock::duration waited = append(dir.file("b.hc"), "b;");
  rename.go_on();
  EXPECT_EQ(-1, run.wait());
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(laid_out(old_text), read_file(dir.file("a.hc")));
  EXPECT_EQ(old_text + "b;", read_file(dir.file("b.hc")));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir(dir.path()));
}

// The real file system, but for other programs that open scripts for
// writing in the instant before their new texts are renamed over them, and
// write "late;" there: the writers of `closing` close theirs at once; those
// of `held` keep theirs open until the test writes a byte to `release` (or
// the run ends), and write "later;" then.
std::unique_ptr<StandInFileSystem> writers_at_the_rename(const std::vector<std::string>& closing,
                                                         const std::vector<std::string>& held = {},
                                                         int release = -1) {
  auto fs = std::make_unique<StandInFileSystem>();
  const auto writer = [release](const std::string& name, bool holds) {
    return [release, name, holds] {
      int opened[2];
      if (pipe(opened) != 0) _exit(124);
      const pid_t writer = fork();
      if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = open(name.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || write(fd, "late;", 5) != 5 || write(opened[1], "!", 1) != 1) _exit(1);
        char byte = 0;
        if (holds && read(release, &byte, 1) == 1 && write(fd, "later;", 6) != 6) _exit(1);
        _exit(0);
      }
      close(opened[1]);
      char byte = 0;
      if (read(opened[0], &byte, 1) != 1) _exit(124);
      close(opened[0]);
      if (!holds) waitpid(writer, nullptr, 0);
      return Status();
    };
  };
  for (const std::string& name : closing) fs->before("replace " + name, writer(name, false));
  for (const std::string& name : held) fs->before("replace " + name, writer(name, true));
  return fs;
}

// Makes renameat2 fail in this process, as on a file system that takes
// none of its flags (RENAME_NOREPLACE; some FUSE ones): from a child, which
// ends with status 122 where it cannot.
void refuse_renameat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(122);
}

TEST(LeaseTest, AWriterThatOpensTheFileAsItIsReplacedIsToldWhereItsBytesAreKept) {
  // Without a backup, the old text is kept under a name of its own, the
  // first that is free and not too long, and where another name of the
  // file leads to it, that name holds it; with a backup, the backup holds
  // it, as the user asked, and nothing is said.
  const std::string longest = std::string(251, 'b') + ".hc";
  const struct {
    const char* what;
    std::string name;  // of the file written to
    bool backup;
    const char* other_name;  // made before the run, a hard link of the file
    const char* standing;    // a file of the user's own, there before the run
    std::string kept_in;
    std::string told;  // after "blentwick: NAME: opened for writing ...: "; "" for nothing
    // Every new text "temp.fil" from the start, on a file system that takes
    // no RENAME_NOREPLACE.
    bool named_without_noreplace = false;
  } cases[] = {
      {"kept as NAME.other", "b.hc", false, nullptr, nullptr, "b.hc.other",
       "its old text, with what that program wrote, is kept as b.hc.other"},
      {"kept as NAME.other where no name is given with RENAME_NOREPLACE", "b.hc", false, nullptr,
       nullptr, "b.hc.other", "its old text, with what that program wrote, is kept as b.hc.other",
       true},
      {"beside a NAME.other of the user's", "b.hc", false, nullptr, "b.hc.other", "b.hc.other.2",
       "its old text, with what that program wrote, is kept as b.hc.other.2"},
      {"a name too long for NAME.other", longest, false, nullptr, nullptr,
       longest.substr(0, 238) + ".other",
       "its old text, with what that program wrote, is kept as " + longest.substr(0, 238) +
           ".other"},
      {"in its backup", "b.hc", true, nullptr, nullptr, "b.hc~", ""},
      {"in another name of it", "b.hc", false, "x.txt", nullptr, "x.txt",
       "what that program wrote is in its other name, x.txt\n"
       "blentwick: b.hc: has 1 more name (a hard link) that keeps the old text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "a{b}");
    write_file(dir.file(c.name), "x{y}");
    if (c.standing != nullptr) write_file(dir.file(c.standing), "the user's own");
    if (c.other_name != nullptr) {
      ASSERT_EQ(0, link(dir.file(c.name).c_str(), dir.file(c.other_name).c_str()));
    }
    ChildRun run(
        dir,
        [&] {
          auto fs = writers_at_the_rename({c.name});
          fs->makes_unnamed_files = !c.named_without_noreplace;
          return fs;
        },
        [&] {
          if (c.named_without_noreplace) refuse_renameat2();
        },
        {.backup = c.backup ? BackupControl::kFirstFree : BackupControl::kNone});
    EXPECT_EQ(c.told.empty() ? kStatusClean : kStatusTrouble, run.wait());
    // The new text is in place; what the writer wrote went to the old one,
    // which is kept beside it.
    EXPECT_EQ("x\n{y\n}", read_file(dir.file(c.name)));
    EXPECT_EQ("x{y}late;", read_file(dir.file(c.kept_in)));
    EXPECT_EQ("a\n{b\n}", read_file(dir.file("a.hc")));
    if (c.standing != nullptr && c.kept_in != c.standing) {
      EXPECT_EQ("the user's own", read_file(dir.file(c.standing)));
    }
    EXPECT_EQ(c.told.empty() ? std::string()
                             : "blentwick: " + c.name +
                                   ": opened for writing by another program as its new text "
                                   "took its place: " +
                                   c.told + "\n",
              run.err());
  }
}

TEST(LeaseTest, OneWaitForEveryWriterOfAnOldTextWhichABreakCutsShortOnceWhatCanBeKeptIs) {
  const auto told = [](const char* name, const std::string& end) {
    return "blentwick: " + std::string(name) +
           ": opened for writing by another program as its new text took its place: its old "
           "text, with what that program wrote, " +
           end + "\n";
  };
  const auto kept_as = [](const char* name) { return std::string("is kept as ") + name; };
  const auto as_it_stood = [](const char* name) {
    return std::string("is kept as ") + name +
           ", as it stood when the run ended; that program still has it open, and what it "
           "writes from now on is lost";
  };
  const struct {
    const char* what;
    std::vector<std::string> held;
    bool released;      // the held writers write again, and close, once the wait is told of
    int signal_number;  // sent once the wait is told of; 0 for none
  } cases[] = {
      {"a writer that writes again and closes within the wait", {"a.hc"}, true, 0},
      {"two writers still writing as the wait runs out", {"a.hc", "c.hc"}, false, 0},
      {"SIGTERM in the wait", {"a.hc"}, false, SIGTERM},
      {"SIGINT in the wait", {"a.hc"}, false, SIGINT},
      {"SIGHUP in the wait", {"a.hc"}, false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* name : {"a.hc", "b.hc", "c.hc"}) write_file(dir.file(name), "x{y}");
    int release[2];
    ASSERT_EQ(0, pipe(release));
    ChildRun run(dir, [&] { return writers_at_the_rename({"b.hc"}, c.held, release[0]); });
    close(release[0]);
    const std::string announced = "Waiting up to 3 s for " + std::to_string(c.held.size()) +
                                  (c.held.size() == 1 ? " program" : " programs") +
                                  " still writing to scripts it replaced.\n";
    ASSERT_TRUE(wait_until(20s, [&] { return run.out().find(announced) != std::string::npos; }))
        << run.out();
    const auto told_at = Clock::now();
    if (c.released) {
      ASSERT_EQ(1, write(release[1], "!", 1));
    }
    if (c.signal_number != 0) {
      ASSERT_EQ(0, kill(run.pid(), c.signal_number));
    }
    run.wait();
    const auto took = Clock::now() - told_at;
    close(release[1]);

    // b.hc's writer had closed it: kept whole, however the run ended.
    EXPECT_EQ("x{y}late;", read_file(dir.file("b.hc.other")));
    std::string err = told("b.hc", kept_as("b.hc.other"));
    for (const std::string& name : c.held) {
      const std::string copy = name + ".other";
      EXPECT_EQ(c.released ? "x{y}late;later;" : "x{y}late;", read_file(dir.file(copy)));
      err += told(name.c_str(), c.released ? kept_as(copy.c_str()) : as_it_stood(copy.c_str()));
    }
    EXPECT_EQ(err, run.err());
    if (c.signal_number != 0) {
      // Ended by the signal, at once, not after the wait.
      EXPECT_EQ(c.signal_number, run.signal());
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_EQ(kStatusTrouble, run.wait());
      // One wait for all of them, not one after the other.
      EXPECT_LT(took, c.released ? 2s : 5s);
    }
  }
}

TEST(LeaseTest, ABreakThatLandsOnTheProcessAmidABatchsRenamesWaitsForTheLast) {
  // The run's own thread holds it back; the thread that serves leases, as
  // every helper thread, holds it back from its first instruction, so that
  // it cannot take it instead.
  TempDir dir;
  for (const char* name : {"a.hc", "b.hc", "c.hc"}) write_file(dir.file(name), "x{y}");
  // The break lands after the rename of b.hc, which then takes a while, as
  // on a slow disk, so that a thread that took it would end the process
  // before the next rename.
  ChildRun run(dir, [] {
    auto fs = std::make_unique<StandInFileSystem>();
    fs->after("replace b.hc", [] {
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(200ms);
    });
    return fs;
  });
  run.wait();
  EXPECT_EQ(SIGTERM, run.signal());
  for (const char* name : {"a.hc", "b.hc", "c.hc"})
    EXPECT_EQ("x\n{y\n}", read_file(dir.file(name))) << name;
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "c.hc"}), list_dir(dir.path()));
}

TEST(LeaseTest, AFileAnotherProgramHoldsOpenForWritingIsLeftAlone) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped shared and writable" : "open for writing");
    TempDir dir;
    write_file(dir.file("a.hc"), "a{b}");
    write_file(dir.file("b.hc"), "x{y}");
    int writer = open(dir.file("a.hc").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    char* page = nullptr;
    if (mapped) {
      // Writes through a mapping change no times after the first: only
      // the mapping itself tells of them.
      void* at = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
      ASSERT_NE(MAP_FAILED, at);
      page = static_cast<char*>(at);
      close(writer);
      writer = -1;
    }
    Finished run = run_blentwick({.dir = dir.path()});
    if (mapped) {
      page[0] = 'A';
      munmap(page, 4);
    } else {
      close(writer);
    }
    EXPECT_EQ(2, exit_code(run.status));
    EXPECT_EQ("blentwick: a.hc: in use by another program; left as it is\n", run.err);
    EXPECT_EQ(mapped ? "A{b}" : "a{b}", read_file(dir.file("a.hc")));
    EXPECT_EQ("x\n{y\n}", read_file(dir.file("b.hc")));
  }
}

TEST(LeaseTest, WhatAnotherProgramDoesToAFileDuringItsRewriteIsKept) {
  const std::string original = script(48 << 20, 7);
  const std::string appended = "\nlog(){written;}\n";
  const std::string saved = "saved(){by;an;editor;}";
  const std::string in_use = "blentwick: big.hc: in use by another program; left as it is\n";
  const std::string changed =
      "blentwick: big.hc: changed while it was rewritten; left as it is now\n";
  // Writers that open the file break its lease; an editor that saves by
  // renaming leaves a new file under the name.
  const struct {
    const char* what;
    void (*act)(const std::string& path, const std::string& text);
    std::string text;
    std::string after;
    std::string message;
  } cases[] = {
      {"truncated",
       [](const std::string& path, const std::string&) {
         EXPECT_EQ(0, truncate(path.c_str(), 1000));
       },
       "", original.substr(0, 1000), in_use},
      {"appended to",
       [](const std::string& path, const std::string& text) {
         std::FILE* f = std::fopen(path.c_str(), "a");
         std::fputs(text.c_str(), f);
         std::fclose(f);
       },
       appended, original + appended, in_use},
      // A change of mode alone breaks no lease, and writes nothing: the
      // change time tells of it.
      {"its mode changed",
       [](const std::string& path, const std::string&) { EXPECT_EQ(0, chmod(path.c_str(), 0600)); },
       "", original, changed},
      {"saved by an editor",
       [](const std::string& path, const std::string& text) {
         write_file(path + ".new", text);
         rename((path + ".new").c_str(), path.c_str());
       },
       saved, saved, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("big.hc");
    write_file(file, original);
    Process process({.dir = dir.path()});
    // Once it holds its scratch file the file has been opened and measured;
    // the rewrite of 48 MiB takes far longer than the change.
    ASSERT_TRUE(wait_until(20s, [&] { return process.holds_unnamed_file(); }));
    c.act(file, c.text);
    int status = process.wait();
    EXPECT_EQ(2, exit_code(status));
    EXPECT_EQ(c.message, process.err());
    EXPECT_TRUE(read_file(file) == c.after);
    EXPECT_EQ((std::vector<std::string>{"big.hc"}), list_dir(dir.path()));
  }
}

TEST(LeaseTest, WithoutALeaseAFileIsLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user namespace with other users";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  write_file(dir.file("mine.hc"), "a{b}");
  write_file(dir.file("theirs.hc"), "c{d}");
  ASSERT_EQ(0, chown(dir.file("theirs.hc").c_str(), 4001, 4001));
  // Root of a rootless container may change any file's owner, but may
  // take a lease only on its own: another user's program could write to
  // theirs.hc through a mapping, unseen.
  Finished run = run_blentwick({.dir = dir.path(), .in_user_namespace = true});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ(
      "blentwick: theirs.hc: could not take a lease on it, as it is not its owner; without one, "
      "what another program writes to it could be lost: left as it is\n",
      run.err);
  EXPECT_EQ("a\n{b\n}", read_file(dir.file("mine.hc")));
  EXPECT_EQ("c{d}", read_file(dir.file("theirs.hc")));
}

// Holds the opens of one file by one process inside the open, after the
// name was looked up and before any lease is broken, as a permission check
// of the system's (fanotify) holds them; every other open of the file is
// let through, once start() is called, at once. Needs CAP_SYS_ADMIN.
class OpenHolder {
 public:
  explicit OpenHolder(const std::string& path)
      : group_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY)),
        stop_(eventfd(0, EFD_CLOEXEC)) {
    available_ = group_ >= 0 && stop_ >= 0 &&
                 fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
  }
  // Answers opens from now on, on a thread of its own: once the processes
  // that start threads of their own are forked, as ThreadSanitizer wants.
  void start() {
    if (available_) answering_ = std::thread([this] { answer(); });
  }
  ~OpenHolder() {
    if (answering_.joinable()) {
      const std::uint64_t one = 1;
      if (write(stop_, &one, sizeof one) != sizeof one) std::abort();
      answering_.join();
    }
    release();
    if (group_ >= 0) close(group_);
    if (stop_ >= 0) close(stop_);
  }
  OpenHolder(const OpenHolder&) = delete;
  OpenHolder& operator=(const OpenHolder&) = delete;

  bool available() const { return available_; }
  // Descriptors that a child process must close, or its copy would keep
  // the check alive with no one to answer it.
  std::vector<int> descriptors() const { return {group_, stop_}; }
  // Holds the opens of `pid` from now on.
  void hold(pid_t pid) {
    const std::lock_guard<std::mutex> locked(lock_);
    held_pid_ = pid;
  }
  // Whether an open of that process is held, within `limit`.
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> locked(lock_);
    return held_changed_.wait_for(locked, limit, [this] { return !held_.empty(); });
  }
  // Lets the held opens through.
  void release() {
    const std::lock_guard<std::mutex> locked(lock_);
    for (int event : held_) allow(event);
    held_.clear();
  }

 private:
  void allow(int event) {
    const fanotify_response response{event, FAN_ALLOW};
    if (write(group_, &response, sizeof response) != sizeof response) std::abort();
    close(event);
  }
  void answer() {
    for (;;) {
      pollfd ready[2] = {{group_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = read(group_, buffer, sizeof buffer);
      if (got <= 0) continue;
      const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const std::lock_guard<std::mutex> locked(lock_);
        if (event->pid == held_pid_) {
          held_.push_back(event->fd);
          held_changed_.notify_all();
        } else {
          allow(event->fd);
        }
      }
    }
  }

  int group_;
  int stop_;
  bool available_ = false;
  std::mutex lock_;
  std::condition_variable held_changed_;
  pid_t held_pid_ = -1;
  std::vector<int> held_;
  std::thread answering_;
};

// The real file system, but for two points where the run waits for the
// test: the rename of b.hc, and the first sync of the directory, once every
// batch is in place.
std::unique_ptr<FileSystem> pausing(const Handshake& pause) {
  auto fs = std::make_unique<StandInFileSystem>();
  const auto wait = [&pause] {
    pause.wait_for_test();
    return Status();
  };
  fs->before("replace b.hc", wait);
  auto synced = std::make_shared<bool>(false);
  fs->before("sync the directory", [&pause, synced] {
    if (!std::exchange(*synced, true)) pause.wait_for_test();
    return Status();
  });
  return fs;
}

TEST(LeaseTest, AWriterWhoseOpenStraddlesTheRenameIsSeenAndWhatItWroteKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hold an open inside it (fanotify)";
  // However few files the process may hold open, the old text is held
  // until the run ends: the descriptors are shared with the batches.
  for (const rlim_t most_open : {rlim_t{0}, rlim_t{20}}) {
    SCOPED_TRACE(most_open == 0 ? "no limit of open files" : "at a limit of 20 open files");
    TempDir dir;
    write_file(dir.file("a.hc"), "a{b}");
    write_file(dir.file("b.hc"), "x{y}");
    OpenHolder holder(dir.file("b.hc"));
    if (!holder.available()) GTEST_SKIP() << "no permission checks on opens here (fanotify)";
    const Handshake pause;
    int writer_go[2];
    ASSERT_EQ(0, pipe(writer_go));
    const auto close_holder = [&] {
      for (int fd : holder.descriptors()) close(fd);
    };
    ChildRun run(
        dir, [&] { return pausing(pause); },
        [&] {
          close_holder();
          const rlimit limit{most_open, most_open};
          if (most_open != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
        });
    holder.start();
    ASSERT_TRUE(pause.reached()) << "the run never reached the rename of b.hc";

    // A writer looks b.hc up before the rename, and is held inside its open
    // until the run has renamed b.hc and looked at it afterwards.
    const pid_t writer = fork();
    if (writer == 0) {
      close_holder();
      char byte = 0;
      if (read(writer_go[0], &byte, 1) != 1) _exit(125);
      const int fd = open(dir.file("b.hc").c_str(), O_WRONLY | O_APPEND);
      _exit(fd >= 0 && write(fd, "late;", 5) == 5 && close(fd) == 0 ? 0 : 1);
    }
    holder.hold(writer);
    ASSERT_EQ(1, write(writer_go[1], "!", 1));
    ASSERT_TRUE(holder.wait_held(std::chrono::seconds(20)));
    pause.go_on();
    ASSERT_TRUE(pause.reached()) << "the run never reached the sync of the directory";

    // The run goes on; the writer's open now breaks the lease on the old
    // text, and it writes there.
    holder.release();
    int status = 0;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    EXPECT_EQ(0, exit_code(status));
    pause.go_on();

    EXPECT_EQ(kStatusTrouble, run.wait());
    EXPECT_EQ("x\n{y\n}", read_file(dir.file("b.hc")));
    EXPECT_EQ("x{y}late;", read_file(dir.file("b.hc.other")));
    EXPECT_EQ("a\n{b\n}", read_file(dir.file("a.hc")));
    EXPECT_EQ(
        "blentwick: b.hc: opened for writing by another program as its new text took its place: "
        "its old text, with what that program wrote, is kept as b.hc.other\n",
        run.err());
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "b.hc.other"}), list_dir(dir.path()));
    for (int fd : writer_go) close(fd);
  }
}

}  // namespace
}  // namespace blentwick::testing
