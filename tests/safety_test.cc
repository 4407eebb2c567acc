// What the program guarantees about the files when things go wrong around
// it: limits, full and failing disks, other programs, signals, kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "child_run.h"
#include "disk_util.h"
#include "process_posix.h"
#include "sizes.h"
#include "stand_in_file_system.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(SafetyTest, FileSizeLimitIsAWriteFailureThatChangesNothing) {
  TempDir dir;
  const std::string large = script(200000, 1);
  write_file(dir.file("a.hc"), large);
  write_file(dir.file("b.hc"), "{}");
  Finished run = run_blentwick({.dir = dir.path(), .limits = {{RLIMIT_FSIZE, 100000}}});
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ(large, read_file(dir.file("a.hc")));
  EXPECT_EQ("\n{\n}", read_file(dir.file("b.hc")));
  EXPECT_EQ("blentwick: a.hc: could not write its new text: File too large\n", run.err);
  EXPECT_NE(std::string::npos, run.out.find("Patching a.hc..... left unchanged.\n"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir(dir.path()));
}

// An ext4 file system on a loop device, made with `mkfs_options`, that can
// fail under it as a failing disk would: cut short, so that what lies past
// the cut can no longer be read, or with no room for any block not yet
// written.
class LoopDisk : public ImageDisk {
 public:
  explicit LoopDisk(const std::string& mkfs_options = "", const std::string& size = "16M")
      : ImageDisk("ext4", size, "-F " + mkfs_options) {}

  // Cuts the device short where the last `bytes` of the file begin, the
  // file being the last one written; false when that cannot be done.
  bool cut_tail(const std::string& path, std::size_t bytes) {
    int fd = open(path.c_str(), O_RDONLY);
    int block_size = 0;
    struct stat st {};
    bool cut = fd >= 0 && fsync(fd) == 0 && fstat(fd, &st) == 0 &&
               ioctl(fd, FIGETBSZ, &block_size) == 0 && block_size > 0;
    int block = cut ? static_cast<int>((st.st_size - static_cast<off_t>(bytes)) / block_size) : 0;
    cut = cut && ioctl(fd, FIBMAP, &block) == 0 && block > 0 &&
          posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (fd >= 0) close(fd);
    return cut && truncate(image().c_str(), static_cast<off_t>(block) * block_size) == 0 &&
           shell("losetup -c \"$(findmnt -n -o SOURCE " + dir().path() + ")\"");
  }

  // Writes out what the file system holds, then fills the store under the
  // image, whose blocks not yet written are holes: writing any of them
  // fails from now on.
  bool refuse_new_blocks() {
    const std::string store_path = store().path();
    return shell("sync -f " + dir().path() + " && fallocate -l $(($(df -k --output=avail " +
                 store_path + " | tail -1) * 1024)) " + store_path + "/fill");
  }
};

TEST(SafetyTest, ADiskThatFailsUnderTheNewTextsLeavesEveryFileAsItWas) {
  LoopDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot make an ext4 file system on a loop device here";
  const TempDir& dir = disk.dir();
  // Enough files for one sync of the whole batch, which fails; so does
  // the sync of each file that follows.
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(script_name(i));
    write_file(dir.file(names.back()), "x{" + std::to_string(i) + "}z");
  }
  ASSERT_TRUE(disk.refuse_new_blocks());

  Finished run = run_blentwick({.dir = dir.path()});

  EXPECT_EQ(2, exit_code(run.status));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("x{" + std::to_string(i) + "}z", read_file(dir.file(names[i])));
  // The sync meets the failing disk; or, where the journal's writes meet
  // it first, the file system turns read-only, and the name cannot be
  // given.
  std::size_t at = 0;
  for (const std::string& name : names) {
    const std::string synced = "blentwick: " + name + ": could not sync its new text: ";
    const std::string named =
        "blentwick: " + name + ": could not name temp.fil: Read-only file system\n";
    EXPECT_TRUE(run.err.substr(at, synced.size()) == synced ||
                run.err.substr(at, named.size()) == named)
        << run.err;
    at = run.err.find('\n', at) + 1;
  }
  EXPECT_EQ(run.err.size(), at) << run.err;
  names.insert(names.begin(), "lost+found");
  EXPECT_EQ(names, list_dir(dir.path()));
}

TEST(SafetyTest, ANewTextThatCannotFitIsNeverStarted) {
  MountedDisk disk("tmpfs", "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const TempDir& dir = disk.dir();
  // 4 KiB of nested braces become some 25 MB of indentation.
  const std::string nested(4096, '{');
  write_file(dir.file("a.hc"), "x{y}");
  write_file(dir.file("deep.hc"), nested);
  write_file(dir.file("z.hc"), "{}");

  Finished run = run_blentwick({.dir = dir.path()});

  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ(nested, read_file(dir.file("deep.hc")));
  EXPECT_EQ("x\n{y\n}", read_file(dir.file("a.hc")));
  EXPECT_EQ("\n{\n}", read_file(dir.file("z.hc")));
  const std::string needs = "blentwick: deep.hc: could not rewrite: needs " +
                            std::to_string(laid_out(nested).size()) + " bytes, ";
  EXPECT_EQ(needs, run.err.substr(0, needs.size()));
  EXPECT_TRUE(run.err.ends_with(" free\n")) << run.err;
  EXPECT_EQ((std::vector<std::string>{"a.hc", "deep.hc", "z.hc"}), list_dir(dir.path()));
}

TEST(SafetyTest, RoomKeptForTheSuperuserIsNoRoomForANewText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for whom the kept room would be free";
  // Half of its blocks kept for the superuser.
  LoopDisk disk("-m 50");
  if (!disk.mounted()) GTEST_SKIP() << "cannot make an ext4 file system on a loop device here";
  struct statvfs room {};
  ASSERT_EQ(0, statvfs(disk.dir().path().c_str(), &room));
  // A run of closing braces takes three times its size laid out: here
  // more than all that the others may take, less than all that is free.
  const std::string braces((room.f_bavail + room.f_bfree) * room.f_frsize / 8, '}');
  write_file(disk.dir().file("a.hc"), braces);
  ASSERT_EQ(0, statvfs(disk.dir().path().c_str(), &room));
  Finished run = run_blentwick({.dir = disk.dir().path()});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ("blentwick: a.hc: could not rewrite: needs " + std::to_string(laid_out(braces).size()) +
                " bytes, " + std::to_string(room.f_bavail * room.f_frsize) + " free\n",
            run.err);
  EXPECT_TRUE(read_file(disk.dir().file("a.hc")) == braces);
}

TEST(SafetyTest, ADiskWithRoomForOneNewTextAtATimeTakesThemAll) {
  MountedDisk disk("tmpfs", "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const TempDir& dir = disk.dir();
  // Four files of some 190 KB fill three quarters of the disk; the new text
  // of each, 196 KB, fits beside them only once an earlier one has replaced
  // its file.
  std::string text;
  for (int i = 0; i < 1900; ++i) text.append(98, 'x').append("{}");
  for (int i = 0; i < 4; ++i) write_file(dir.file(script_name(i)), text);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(laid_out(text), read_file(dir.file(script_name(i))));
}

TEST(SafetyTest, AFileSystemThatKeepsNoCountOfBlocksTakesWhatFits) {
  MountedDisk disk("ramfs", "");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
  write_file(disk.dir().file("a.hc"), "x{y}");
  Finished run = run_blentwick({.dir = disk.dir().path()});
  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  EXPECT_EQ("x\n{y\n}", read_file(disk.dir().file("a.hc")));
}

TEST(SafetyTest, ANewTextHasItsRoomBeforeItsFirstByte) {
  MountedDisk disk("tmpfs", "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // 400 KiB of closing braces become 1.2 MB.
  const std::string braces(std::size_t{400} << 10, '}');
  write_file(disk.dir().file("a.hc"), braces);
  // The file system overstates its free space.
  ChildRun run(disk.dir(), [] {
    auto fs = std::make_unique<StandInFileSystem>();
    fs->free_space_shown = std::optional<std::uint64_t>(kMostBytes);
    return fs;
  });
  EXPECT_EQ(2, run.wait());
  EXPECT_EQ(
      "blentwick: a.hc: could not reserve the room for its new text: No space left on device\n",
      run.err());
  EXPECT_TRUE(read_file(disk.dir().file("a.hc")) == braces);
  EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(disk.dir().path()));
}

TEST(SafetyTest, AnUnreadableFileIsLeftAsItWasAndTheRunGoesOn) {
  // Read into a buffer, mapped, and mapped in pieces on several threads.
  for (std::size_t size : {std::size_t{40} << 10, std::size_t{2} << 20, std::size_t{6} << 20}) {
    SCOPED_TRACE(size);
    LoopDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot make an ext4 file system on a loop device here";
    const TempDir& dir = disk.dir();
    write_file(dir.file("b.hc"), "{}");
    ASSERT_EQ(0, chmod(dir.file("b.hc").c_str(), 0444));
    write_file(dir.file("a.hc"), script(size, 1));
    ASSERT_TRUE(disk.cut_tail(dir.file("a.hc"), 8192));

    Process process({.dir = dir.path()});
    std::optional<int> status = process.wait_for(20s);
    ASSERT_TRUE(status) << "still running after 20 s";
    EXPECT_EQ(2, exit_code(*status));
    EXPECT_EQ(
        "blentwick: a.hc: could not read: Input/output error\n"
        "blentwick: b.hc: could not rewrite: it is read-only\n",
        process.err());
    EXPECT_NE(std::string::npos, process.out().find("Patching a.hc..... left unchanged.\n"
                                                    "Patching b.hc..... left unchanged.\n"));
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "lost+found"}), list_dir(dir.path()));
    struct stat st {};
    ASSERT_EQ(0, stat(dir.file("a.hc").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(script(size, 1).size()), st.st_size);
  }
}

// The real file system, but for a disk that fails under the input once it
// has been counted, as its new text is made: all but its first MiB, the
// first piece of its layout, is lost. The thread that started the run
// takes its first window of the layout only once a helper thread has read
// one, which holds lost pages.
std::unique_ptr<FileSystem> failing_under_the_layout(LoopDisk& disk, const std::string& path,
                                                     std::size_t size) {
  struct Shared {
    std::atomic<bool> cut = false;
    std::atomic<bool> late = false;
    std::mutex lock;
    std::condition_variable read;
    bool helper_read = false;
    const std::thread::id runs = std::this_thread::get_id();
  };
  auto shared = std::make_shared<Shared>();
  auto fs = std::make_unique<StandInFileSystem>();
  fs->before("create a.hc", [&disk, path, size, shared] {
    if (!disk.cut_tail(path, size - (std::size_t{1} << 20))) _exit(121);
    shared->cut = true;
    return Status();
  });
  fs->before("read a.hc", [shared] {
    if (shared->cut && std::this_thread::get_id() == shared->runs && !shared->late.exchange(true)) {
      std::unique_lock<std::mutex> locked(shared->lock);
      // Where the machine has one core, there is no helper to wait for.
      shared->read.wait_for(locked, 20s, [&] { return shared->helper_read; });
    }
    return Status();
  });
  fs->after("read a.hc", [shared] {
    if (!shared->cut || std::this_thread::get_id() == shared->runs) return;
    const std::lock_guard<std::mutex> locked(shared->lock);
    shared->helper_read = true;
    shared->read.notify_all();
  });
  return fs;
}

TEST(SafetyTest, APageLostUnderTheLayoutOnEveryCoreIsAFailedRead) {
  LoopDisk disk("", "40M");
  if (!disk.mounted()) GTEST_SKIP() << "cannot make an ext4 file system on a loop device here";
  // Laid out in pieces, on every core.
  const std::string text = script(std::size_t{6} << 20, 1);
  const std::string file = disk.dir().file("a.hc");
  write_file(file, text);
  ChildRun run(disk.dir(), [&] { return failing_under_the_layout(disk, file, text.size()); });
  EXPECT_EQ(2, run.wait());
  EXPECT_EQ("blentwick: a.hc: could not read: Input/output error\n", run.err());
  EXPECT_EQ((std::vector<std::string>{"a.hc", "lost+found"}), list_dir(disk.dir().path()));
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(text.size()), st.st_size);
}

// Starts a run in the directory and stops it with `signal_number` while it
// writes a new text (it holds an unnamed file), or, `putting_in_place`,
// once it has completed a progress line and puts a batch in place, with
// another still to come; returns the wait status.
int interrupt_run(const TempDir& dir, int signal_number, bool putting_in_place) {
  Process process({.dir = dir.path()});
  wait_until(20s, [&] {
    return putting_in_place ? process.out().find("changes.\n") != std::string::npos
                            : process.holds_unnamed_file();
  });
  process.signal(signal_number);
  return process.wait();
}

TEST(SafetyTest, AnyFatalSignalInTheMiddleLeavesEveryFileWholeAndNoScratchFile) {
  // Every signal whose default action ends the process and that a program
  // can catch, but for the two it ignores (SIGPIPE, SIGXFSZ).
  const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTRAP,   SIGABRT,  SIGUSR1,
                         SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,  SIGVTALRM,
                         SIGPROF, SIGPWR,  SIGSYS,  SIGIO,     SIGRTMIN, SIGRTMAX};
  // More files than a batch takes: two batches.
  const int count = 80;
  const std::size_t size = std::size_t{48} << 10;
  for (bool putting_in_place : {false, true}) {
    for (int signal_number : signals) {
      SCOPED_TRACE(std::string(strsignal(signal_number))
                       .append(putting_in_place ? ", putting in place" : ", writing"));
      TempDir dir;
      for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(size, i));
      int status = interrupt_run(dir, signal_number, putting_in_place);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(signal_number, WTERMSIG(status));
      EXPECT_FALSE(exists(dir.file("temp.fil")));
      for (int i = 0; i < count; ++i) {
        std::string text = read_file(dir.file(script_name(i)));
        if (text != script(size, i)) {
          EXPECT_EQ(laid_out(script(size, i)), text) << i;
        }
      }
      EXPECT_EQ(static_cast<std::size_t>(count), list_dir(dir.path()).size());
    }
  }
}

TEST(SafetyTest, SignalsIgnoredAtStartStayIgnored) {
  TempDir dir;
  const int count = 10;
  for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(1 << 20, i));
  const int ignored[] = {SIGINT, SIGHUP, SIGIO};
  Process process({.dir = dir.path(), .ignored_signals = {std::begin(ignored), std::end(ignored)}});
  wait_until(20s, [&] { return process.out().find("Patching") != std::string::npos; });
  for (int signal_number : ignored) process.signal(signal_number);
  int status = process.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, exit_code(status));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(laid_out(script(1 << 20, i)), read_file(dir.file(script_name(i)))) << i;
}

TEST(SafetyTest, KillAtAnyMomentLeavesEachFileWhollyOldOrWhollyNew) {
  std::mt19937 random(20261212);
  const int count = 12;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    for (int i = 0; i < count; ++i)
      write_file(dir.file(script_name(i)), script(std::size_t{256} << 10, i));
    {
      Process process({.dir = dir.path()});
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      process.signal(SIGKILL);
      process.wait();
    }
    std::vector<std::string> old_texts;
    for (int i = 0; i < count; ++i) {
      std::string text = read_file(dir.file(script_name(i)));
      std::string old = script(std::size_t{256} << 10, i);
      if (text != old)
        EXPECT_EQ(laid_out(old), text) << i;
      else
        old_texts.push_back(old);
    }
    // Only a kill in the instant between naming a new text and renaming it
    // over its file leaves temp.fil: then it holds all of the new text of
    // a file that is still old, and stops the next run until moved away.
    if (exists(dir.file("temp.fil"))) {
      const std::string left = read_file(dir.file("temp.fil"));
      EXPECT_TRUE(std::any_of(old_texts.begin(), old_texts.end(),
                              [&](const std::string& old) { return laid_out(old) == left; }));
      Finished next = run_blentwick({.dir = dir.path()});
      EXPECT_EQ(2, exit_code(next.status));
      EXPECT_NE(std::string::npos, next.err.find("temp.fil: already exists"));
    }
  }
}

// What earlier releases handled, one file at a time, and batches must too.
TEST(SafetyTest, WhatBatchesHoldNeverLeavesAFileUnchanged) {
  {
    SCOPED_TRACE("two names of one file");
    TempDir dir;
    write_file(dir.file("a.hc"), "x{y}");
    ASSERT_EQ(0, link(dir.file("a.hc").c_str(), dir.file("b.hc").c_str()));
    write_file(dir.file("c.hc"), "{}");
    Finished run = run_blentwick({.dir = dir.path()});
    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    EXPECT_EQ("x\n{y\n}", read_file(dir.file("a.hc")));
    EXPECT_EQ("x\n{y\n}", read_file(dir.file("b.hc")));
    EXPECT_EQ("\n{\n}", read_file(dir.file("c.hc")));
  }
  const int count = 40;
  auto fill = [&](const TempDir& dir) {
    for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(4000, i));
  };
  auto all_rewritten = [&](const TempDir& dir) {
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(laid_out(script(4000, i)) == read_file(dir.file(script_name(i))))
          << script_name(i) << " is not laid out";
    EXPECT_EQ(static_cast<std::size_t>(count), list_dir(dir.path()).size());
  };
  // The batch and the old texts share the descriptors that the limit
  // leaves beside those open at the start (descriptors that the parent
  // left open among them): at 16, with 8 inherited, 3 standard streams and
  // the directory, a batch of one file and an old text. Below that, no
  // old text could be held: the run stops before its banner (the next
  // test).
  const struct {
    rlim_t limit;
    int inherited;
  } limits[] = {{8, 0}, {12, 0}, {40, 0}, {16, 8}};
  for (const auto& [limit, inherited] : limits) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files, " + std::to_string(inherited) +
                 " inherited");
    TempDir dir;
    fill(dir);
    Finished run = run_blentwick({.dir = dir.path(),
                                  .limits = {{RLIMIT_NOFILE, limit}},
                                  .inherited_descriptors = inherited});
    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    all_rewritten(dir);
  }
  {
    SCOPED_TRACE("a soft limit of 5 open files, a hard one of 1024");
    // The soft limit is raised to the hard one, which leaves room.
    TempDir dir;
    fill(dir);
    Finished run = run_blentwick({.dir = dir.path(),
                                  .limits = {{RLIMIT_NOFILE, 1024}},
                                  .soft_limits = {{RLIMIT_NOFILE, 5}}});
    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    all_rewritten(dir);
  }
  {
    SCOPED_TRACE("one inode free");
    // The root directory and the files take all but one.
    MountedDisk disk("tmpfs", ("size=4m,nr_inodes=" + std::to_string(count + 2)).c_str());
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    fill(disk.dir());
    Finished run = run_blentwick({.dir = disk.dir().path()});
    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    all_rewritten(disk.dir());
  }
}

// Not under the sanitizers, whose runtime takes descriptors of its own (a
// pipe, to find whether memory may be read) that these limits leave none
// of.
TEST(SafetyTest, BelowTheFewestOpenFilesTheRunStopsBeforeItsBanner) {
  const int count = 40;
  for (const rlim_t limit : {rlim_t{5}, rlim_t{7}}) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files: too few");
    TempDir dir;
    for (int i = 0; i < count; ++i) write_file(dir.file(script_name(i)), script(4000, i));
    Finished run = run_blentwick({.dir = dir.path(), .limits = {{RLIMIT_NOFILE, limit}}});
    EXPECT_EQ(2, exit_code(run.status));
    EXPECT_EQ("", run.out);
    EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() +
                  ": cannot keep what other programs write to the scripts with so few files open "
                  "at once: it needs 8, and the limit (ulimit -n) is " +
                  std::to_string(limit) + "; nothing was touched\n",
              run.err);
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(script(4000, i) == read_file(dir.file(script_name(i)))) << script_name(i);
  }
}

TEST(SafetyTest, LimitsOfThreadsAndMemoryAndStackLetOtherProgramsInOrStopTheRunBeforeTheBanner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  // A user with no other process, whose limit of processes leaves room
  // for no thread, for the one that serves leases alone, or for one more;
  // limits of memory that leave no room for a helper thread's stack; a
  // stack of 16 KiB, alone and with few processes. Without the thread that
  // serves leases, another program that opens a script for writing would
  // wait for the run: it stops before its banner. (Not under the
  // sanitizers, whose own threads and memory these limits leave no room
  // for: their preset leaves it out.)
  // Each try runs as a user of its own, that no other test uses: a limit
  // of processes counts every process of the user, on the whole system.
  constexpr uid_t kFirstUser = 4600;
  constexpr rlim_t kSmallStack = 16 << 10;
  const struct {
    const char* what;
    std::vector<std::pair<int, rlim_t>> limits;
    bool refused;
  } cases[] = {
      {"one process", {{RLIMIT_NPROC, 1}}, true},
      {"two processes", {{RLIMIT_NPROC, 2}}, false},
      {"three processes", {{RLIMIT_NPROC, 3}}, false},
      {"20,000 KiB of memory", {{RLIMIT_AS, 20000 << 10}}, false},
      {"9,000 KiB of memory", {{RLIMIT_AS, 9000 << 10}}, false},
      {"a 16 KiB stack", {{RLIMIT_STACK, kSmallStack}}, false},
      {"a 16 KiB stack, one process", {{RLIMIT_STACK, kSmallStack}, {RLIMIT_NPROC, 1}}, true},
      {"a 16 KiB stack, three processes", {{RLIMIT_STACK, kSmallStack}, {RLIMIT_NPROC, 3}}, false},
  };
  TempDir programs;
  // Both paths: unnamed new texts, and temp.fil from the start, which a
  // break that the run could not handle would leave behind.
  const std::string paths[] = {program_for_others(programs.path()),
                               program_for_others(programs.path(), BLENTWICK_NAMED_BINARY)};
  uid_t next_user = kFirstUser;
  for (const auto& c : cases) {
    // A stack that runs out does so at random: each such case is tried a
    // few times.
    const bool small_stack = std::any_of(c.limits.begin(), c.limits.end(), [](const auto& limit) {
      return limit.first == RLIMIT_STACK;
    });
    const int tries = small_stack ? 4 : 1;
    for (const std::string& program : paths) {
      for (int attempt = 0; attempt < tries; ++attempt) {
        SCOPED_TRACE(std::string(c.what) + ", " + program + ", try " + std::to_string(attempt));
        const uid_t user = next_user++;
        TempDir dir;
        ASSERT_EQ(0, chown(dir.path().c_str(), user, user));
        // Laid out on every core, where the threads are to be had.
        const std::string big = script_across_windows();
        const std::string small = "a{b}";
        for (const auto& [name, text] : {std::pair{"big.hc", big}, std::pair{"small.hc", small}}) {
          write_file(dir.file(name), text);
          ASSERT_EQ(0, chown(dir.file(name).c_str(), user, user));
        }
        Finished run = run_blentwick({.dir = dir.path(),
                                      .limits = c.limits,
                                      .as = Identity{user, user},
                                      .program = program});
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
        EXPECT_EQ((std::vector<std::string>{"big.hc", "small.hc"}), list_dir(dir.path()));
        if (c.refused) {
          EXPECT_EQ(2, exit_code(run.status));
          EXPECT_EQ("", run.out);
          EXPECT_EQ(
              "blentwick: could not start the thread that lets other programs open the scripts "
              "while it works: Resource temporarily unavailable; nothing was touched\n",
              run.err);
          EXPECT_TRUE(read_file(dir.file("big.hc")) == big);
          EXPECT_EQ(small, read_file(dir.file("small.hc")));
        } else {
          EXPECT_EQ(0, exit_code(run.status)) << run.err;
          EXPECT_TRUE(read_file(dir.file("big.hc")) == laid_out(big));
          EXPECT_EQ(laid_out(small), read_file(dir.file("small.hc")));
        }
      }
    }
  }
}

// The address at which the process maps `name`, from its list of mappings;
// 0 if it maps none.
std::uintptr_t mapped_address(pid_t pid, const std::string& name) {
  std::FILE* maps = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
  if (maps == nullptr) return 0;
  std::uintptr_t found = 0;
  char line[4096];
  while (found == 0 && std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::string_view(line).find("/" + name) != std::string_view::npos)
      found = std::strtoull(line, nullptr, 16);
  }
  std::fclose(maps);
  return found;
}

TEST(SafetyTest, ABusErrorThatAProcessSendsIsABreakNotALostRead) {
  TempDir dir;
  const std::string text = script(std::size_t{64} << 20, 3);
  write_file(dir.file("big.hc"), text);
  Process process({.dir = dir.path()});
  std::uintptr_t at = 0;
  ASSERT_TRUE(wait_until(20s, [&] { return (at = mapped_address(process.pid(), "big.hc")) != 0; }));
  // Forged to look like a fault in the mapped input, but sent by a process.
  siginfo_t info{};
  info.si_signo = SIGBUS;
  info.si_code = SI_QUEUE;
  info.si_addr = reinterpret_cast<void*>(at);  // NOLINT(performance-no-int-to-ptr): from /proc
  ASSERT_EQ(0, syscall(SYS_rt_sigqueueinfo, process.pid(), SIGBUS, &info));
  const int status = process.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << process.err();
  EXPECT_EQ(SIGBUS, WTERMSIG(status));
  const std::string after = read_file(dir.file("big.hc"));
  EXPECT_TRUE(after == text || after == laid_out(text));
  EXPECT_EQ((std::vector<std::string>{"big.hc"}), list_dir(dir.path()));
}

}  // namespace
}  // namespace blentwick::testing
