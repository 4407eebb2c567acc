// What a power cut, or a break, at any step of a run leaves of the files.
//
// The built program runs on ext4 over a disk that records every write and
// flush in the order the kernel made them. What the disk would hold after
// a cut at each flush, and at points between two flushes where only some
// of the writes since the first were kept, in any order, is rebuilt,
// mounted (its journal replayed), checked and read. Every script must be
// wholly old or wholly new; temp.fil may be left only where the path
// allows it; and where the program has ended, every file it reported as
// rewritten must be new.
//
// And the program is stopped with SIGTERM at each system call that syncs,
// names or renames a new text.
//
// Needs root, FUSE, loop devices, e2fsprogs and strace; skipped in the
// default test run: the preset that runs it, ctest --preset crash, says so
// in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disk_util.h"
#include "process_posix.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBlock = 4096;

// The scripts a run starts with: three with braces, in name order, and one
// without, which needs no change.
struct Scripts {
  std::vector<std::string> names;
  std::map<std::string, std::string> old_texts;
  static constexpr const char* kPlain = "plain.hc";

  Scripts() {
    for (int i = 0; i < 3; ++i) {
      names.push_back(script_name(i));
      old_texts[names.back()] = script(5000 + 3000 * static_cast<std::size_t>(i), i);
    }
    old_texts[kPlain] = "no braces\n";
  }
  void write_to(const std::string& dir) const {
    for (const auto& [name, text] : old_texts)
      write_file(std::string(dir).append("/").append(name), text);
  }
};

// ext4 on a loop device over a disk that records each write and flush: a
// FUSE file of blentwick_disk_recorder, whose backing file and record lie
// in `store`. Every change of the file system reaches the disk at once, as
// the kernel makes it; no commit of its own comes within five minutes, and
// none at a rename, so that only the program's syncs make anything durable.
class RecordingDisk {
 public:
  RecordingDisk(const std::string& store, const std::string& mount_options)
      : store_(store), options_(mount_options) {
    write_file(log(), "");
    ready_ = shell("truncate -s 32M " + store_ + "/backing") && start_recorder() && attach() &&
             shell("mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " +
                   device_ + " >/dev/null 2>&1") &&
             mount();
  }
  ~RecordingDisk() {
    unmount();
    if (!device_.empty()) shell("losetup -d " + device_);
    if (recorder_ > 0) {
      shell("fusermount3 -u " + fuse_.path());
      waitpid(recorder_, nullptr, 0);
    }
  }
  RecordingDisk(const RecordingDisk&) = delete;
  RecordingDisk& operator=(const RecordingDisk&) = delete;

  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_.path(); }
  std::string backing() const { return store_ + "/backing"; }
  std::string log() const { return store_ + "/log"; }
  // Bytes of the record so far.
  std::uint64_t logged() const {
    struct stat st {};
    return stat(log().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  bool mount() {
    mounted_ = shell("mount -t ext4 -o " + options_ + " " + device_ + " " + dir_.path());
    return mounted_;
  }
  // Everything written out and the file system let go of.
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = !shell("umount " + dir_.path());
    return !mounted_;
  }

 private:
  bool start_recorder() {
    recorder_ = fork();
    if (recorder_ == 0) {
      const std::string backing_file = backing(), log_file = log(), mount_point = fuse_.path();
      execl(BLENTWICK_DISK_RECORDER, BLENTWICK_DISK_RECORDER, backing_file.c_str(),
            log_file.c_str(), mount_point.c_str(), "-f", "-s", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (shell("mountpoint -q " + fuse_.path())) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  bool attach() {
    device_ = shell_output("losetup -f --show " + fuse_.path() + "/disk").value_or("");
    return !device_.empty();
  }

  std::string store_;
  std::string options_;
  TempDir fuse_;
  TempDir dir_;
  pid_t recorder_ = -1;
  std::string device_;
  bool mounted_ = false;
  bool ready_ = false;
};

// A block that a write put on the disk.
struct Write {
  std::uint64_t offset;
  std::string bytes;
};

// The record of a run: the writes between one flush and the next, in the
// order they were made. Interval i ends with flush i; the last interval
// ends where the record does.
using Intervals = std::vector<std::vector<Write>>;

// Reads the record from `from` to `to` as blocks between flushes.
Intervals read_record(const std::string& log, std::uint64_t from, std::uint64_t to) {
  const std::string record = read_file(log).substr(from, to - from);
  Intervals intervals(1);
  for (std::size_t at = 0; at < record.size();) {
    const char kind = record[at];
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::memcpy(&offset, record.data() + at + 1, sizeof offset);
    std::memcpy(&length, record.data() + at + 9, sizeof length);
    at += 17;
    if (kind == 'F') {
      intervals.emplace_back();
      continue;
    }
    // A disk keeps or loses each block of a write on its own.
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t piece = std::min(length - done, kBlock - (offset + done) % kBlock);
      intervals.back().push_back({offset + done, kind == 'W' ? record.substr(at + done, piece)
                                                             : std::string(piece, '\0')});
      done += piece;
    }
    if (kind == 'W') at += length;
  }
  return intervals;
}

// A point at which the power is cut: every block written before flush
// `flushed`, and those of the writes after it that `kept` picks.
struct Cut {
  std::size_t flushed;
  std::vector<std::size_t> kept;
  std::string what;
};

// The cuts worth trying in a record: at each flush; and between two
// flushes, the first few writes since kept (in the order they were made)
// and some of them at random, in any order a disk may choose.
std::vector<Cut> cuts_of(const Intervals& intervals, std::mt19937& random) {
  constexpr std::size_t kPrefixes = 6;
  constexpr int kSubsets = 4;
  std::vector<Cut> cuts;
  for (std::size_t flushed = 0; flushed < intervals.size(); ++flushed) {
    cuts.push_back({flushed, {}, "at flush " + std::to_string(flushed)});
    const std::size_t writes = intervals[flushed].size();
    if (writes < 2) continue;
    for (std::size_t step = 1; step <= kPrefixes; ++step) {
      const std::size_t count = std::max<std::size_t>(1, writes * step / (kPrefixes + 1));
      std::vector<std::size_t> first(count);
      for (std::size_t i = 0; i < count; ++i) first[i] = i;
      if (cuts.back().kept != first)
        cuts.push_back({flushed, first,
                        "the first " + std::to_string(count) + " of " + std::to_string(writes) +
                            " writes after flush " + std::to_string(flushed)});
    }
    for (int subset = 0; subset < kSubsets; ++subset) {
      std::vector<std::size_t> some;
      for (std::size_t i = 0; i < writes; ++i)
        if (random() % 2 == 0) some.push_back(i);
      cuts.push_back({flushed, some,
                      std::to_string(some.size()) + " of " + std::to_string(writes) +
                          " writes after flush " + std::to_string(flushed) + ", at random"});
    }
  }
  return cuts;
}

// Writes at `image` what the disk holds after `cut`.
void rebuild(const std::string& base, const Intervals& intervals, const Cut& cut,
             const std::string& image) {
  write_file(image, base);
  const int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto put = [&](const Write& write) {
    ASSERT_EQ(static_cast<ssize_t>(write.bytes.size()),
              pwrite(fd, write.bytes.data(), write.bytes.size(), static_cast<off_t>(write.offset)));
  };
  for (std::size_t i = 0; i < cut.flushed; ++i)
    for (const Write& write : intervals[i]) put(write);
  for (std::size_t i : cut.kept) put(intervals[cut.flushed][i]);
  close(fd);
}

// What may be left named temp.fil after a cut.
enum class ScratchLeft {
  kNever,
  kWhole,  // the whole new text of a file that is still old
  kPart,   // the first part of one, or all of it
};

// The text of a NAME~ of the user's own, which a backup must leave as it
// is.
constexpr const char* kUsersOwn = "the user's own";

// Which promise the files on `image` break; empty if they keep them all.
// With `ended`, the cut came after the program ended, and every file it
// rewrote must be new. With a `backup` suffix, a file that is new has its
// old text beside it as NAME and that suffix; one still old may have it
// too. With `users_own`, each NAME~ is the user's own, and stays so.
std::string judge(const std::string& image, const std::string& mount_point, const Scripts& scripts,
                  ScratchLeft scratch, const char* backup, bool users_own, bool ended) {
  // Mounting replays the journal.
  if (!shell("mount -t ext4 -o loop " + image + " " + mount_point + " 2>/dev/null"))
    return "it does not mount";
  std::map<std::string, std::string> files;
  for (const std::string& name : list_dir(mount_point))
    if (name != "lost+found")
      files[name] = read_file(std::string(mount_point).append("/").append(name));
  if (!shell("umount " + mount_point)) return "it does not unmount";
  if (!shell("e2fsck -fn " + image + " >/dev/null 2>&1")) return "e2fsck finds it damaged";
  std::vector<std::string> still_old;
  for (const auto& [name, old_text] : scripts.old_texts) {
    auto found = files.find(name);
    if (found == files.end()) return name + " is gone";
    const std::string new_text = laid_out(old_text);
    if (found->second != old_text && found->second != new_text)
      return name + " is neither old nor new: " + std::to_string(found->second.size()) + " bytes";
    const bool is_new = found->second == new_text;
    if (!is_new) {
      if (ended) return name + " is still old, though the run reported it rewritten";
      still_old.push_back(name);
    }
    files.erase(found);
    if (users_own) {
      auto own = files.find(name + "~");
      if (own == files.end() || own->second != kUsersOwn) return name + "~ is not the user's own";
      files.erase(own);
    }
    // A file with no brace keeps its text, and gets no backup.
    if (backup == nullptr || new_text == old_text) continue;
    auto kept = files.find(name + backup);
    if (kept == files.end()) {
      if (is_new) return name + " is new, and its old text is not kept";
      continue;
    }
    if (kept->second != old_text) return kept->first + " is not its old text";
    files.erase(kept);
  }
  auto left = files.find("temp.fil");
  if (left != files.end()) {
    if (scratch == ScratchLeft::kNever || ended) return "temp.fil is left";
    const std::string& text = left->second;
    const bool of_an_old_file = std::any_of(still_old.begin(), still_old.end(), [&](auto& name) {
      const std::string new_text = laid_out(scripts.old_texts.at(name));
      return scratch == ScratchLeft::kWhole ? text == new_text : new_text.starts_with(text);
    });
    if (!of_an_old_file)
      return "temp.fil holds no new text of a file still old: " + std::to_string(text.size()) +
             " bytes";
    files.erase(left);
  }
  if (!files.empty()) return files.begin()->first + " is there";
  return "";
}

// Whether the run asked for these tests.
bool asked_for() { return std::getenv("BLENTWICK_TEST_CRASH") != nullptr; }
constexpr const char* kLeftOut =
    "left out of the default run (root, FUSE, loop devices, strace; some 15 s): "
    "run it with ctest --preset crash";

TEST(CrashTest, APowerCutAtAnyPointLeavesEveryFileWhollyOldOrWhollyNew) {
  if (!asked_for()) GTEST_SKIP() << kLeftOut;
  if (geteuid() != 0) GTEST_SKIP() << "needs root for FUSE, loop devices and mounts";
  // With dirsync, every change of a directory is committed at once, as a
  // commit of the system's own may come at any instant: a rename is then
  // durable before anything synced after it.
  const struct {
    const char* what;
    const char* program;
    const char* options;
    ScratchLeft scratch;
    const char* backup = nullptr;  // the suffix of the backups' names, with --backup
    bool users_own = false;        // each script has a NAME~ of the user's own beside it
  } cases[] = {
      {"unnamed new texts", BLENTWICK_BINARY, "noauto_da_alloc,commit=300", ScratchLeft::kNever},
      {"unnamed new texts, dirsync", BLENTWICK_BINARY, "noauto_da_alloc,commit=300,dirsync",
       ScratchLeft::kWhole},
      {"temp.fil from the start", BLENTWICK_NAMED_BINARY, "noauto_da_alloc,commit=300",
       ScratchLeft::kWhole},
      {"temp.fil from the start, dirsync", BLENTWICK_NAMED_BINARY,
       "noauto_da_alloc,commit=300,dirsync", ScratchLeft::kPart},
      {"--backup", BLENTWICK_BINARY, "noauto_da_alloc,commit=300", ScratchLeft::kNever, "~"},
      {"--backup, numbered beside the user's NAME~", BLENTWICK_BINARY, "noauto_da_alloc,commit=300",
       ScratchLeft::kNever, ".~1~", true},
  };
  std::mt19937 random(20261213);
  std::size_t images = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MountedDisk store("tmpfs", "size=192m");
    if (!store.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    RecordingDisk disk(store.dir().path(), c.options);
    if (!disk.ready()) GTEST_SKIP() << "cannot make ext4 on a loop device over FUSE here";
    const Scripts scripts;
    scripts.write_to(disk.dir());
    if (c.users_own)
      for (const auto& [name, text] : scripts.old_texts)
        write_file(disk.dir() + "/" + name + "~", kUsersOwn);
    ASSERT_TRUE(disk.unmount());
    const std::string base = read_file(disk.backing());
    const std::uint64_t start = disk.logged();
    ASSERT_TRUE(disk.mount());

    std::vector<std::string> args;
    if (c.backup != nullptr) args.push_back("--backup");
    Finished run = run_blentwick({.dir = disk.dir(), .args = args, .program = c.program});
    const std::uint64_t end = disk.logged();
    ASSERT_EQ(0, exit_code(run.status)) << run.err;
    ASSERT_TRUE(disk.unmount());

    const Intervals intervals = read_record(disk.log(), start, end);
    const std::string image = store.dir().file("image");
    TempDir mount_point;
    std::vector<Cut> cuts = cuts_of(intervals, random);
    // Where the program has ended: all it waited for, and no more.
    cuts.push_back({intervals.size() - 1, {}, "where the program has ended"});
    for (const Cut& cut : cuts) {
      rebuild(base, intervals, cut, image);
      EXPECT_EQ("", judge(image, mount_point.path(), scripts, c.scratch, c.backup, c.users_own,
                          &cut == &cuts.back()))
          << cut.what;
    }
    images += cuts.size();
  }
  std::printf("%zu images of cuts checked\n", images);
}

// "old", "new" or "neither": what the file at `path` holds.
std::string state_of(const std::string& path, const std::string& old_text) {
  const std::string text = read_file(path);
  return text == old_text ? "old" : text == laid_out(old_text) ? "new" : "neither";
}

TEST(CrashTest, SigtermAtEachStepOfTheInstantLeavesEveryFileWholeAndTheNextRunStarts) {
  if (!asked_for()) GTEST_SKIP() << kLeftOut;
  if (!shell("command -v strace >/dev/null")) GTEST_SKIP() << "needs strace";
  // Three scripts, one batch. Unnamed new texts: one sync of the file
  // system, a name and a rename for each, then the directory's sync; a
  // break while they are named and renamed waits for the batch's last
  // rename. temp.fil from the start: for each, the sync of its new text,
  // its rename and the directory's sync, a batch of its own; the
  // directory's again at the end. `renamed` files are new then, in name
  // order, and the rest old.
  const struct {
    const char* program;
    const char* call;
    int nth;
    int renamed;
  } cases[] = {
      {BLENTWICK_BINARY, "syncfs", 1, 0},         {BLENTWICK_BINARY, "linkat", 1, 3},
      {BLENTWICK_BINARY, "linkat", 2, 3},         {BLENTWICK_BINARY, "linkat", 3, 3},
      {BLENTWICK_BINARY, "renameat", 1, 3},       {BLENTWICK_BINARY, "renameat", 2, 3},
      {BLENTWICK_BINARY, "renameat", 3, 3},       {BLENTWICK_BINARY, "fsync", 1, 3},
      {BLENTWICK_NAMED_BINARY, "fsync", 1, 0},    {BLENTWICK_NAMED_BINARY, "renameat", 1, 1},
      {BLENTWICK_NAMED_BINARY, "fsync", 2, 1},    {BLENTWICK_NAMED_BINARY, "fsync", 3, 1},
      {BLENTWICK_NAMED_BINARY, "renameat", 2, 2}, {BLENTWICK_NAMED_BINARY, "fsync", 4, 2},
      {BLENTWICK_NAMED_BINARY, "fsync", 5, 2},    {BLENTWICK_NAMED_BINARY, "renameat", 3, 3},
      {BLENTWICK_NAMED_BINARY, "fsync", 6, 3},    {BLENTWICK_NAMED_BINARY, "fsync", 7, 3},
  };
  for (const auto& c : cases) {
    const bool named = std::string(c.program) == BLENTWICK_NAMED_BINARY;
    SCOPED_TRACE(std::string(named ? "temp.fil from the start, " : "unnamed, ") + c.call + " " +
                 std::to_string(c.nth));
    TempDir dir;
    const Scripts scripts;
    scripts.write_to(dir.path());
    Finished run = run_blentwick(
        {.dir = dir.path(),
         .args = {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + c.call, "-e",
                  std::string("inject=") + c.call + ":signal=SIGTERM:when=" + std::to_string(c.nth),
                  c.program},
         .program = "/usr/bin/strace"});
    // strace ends as the program did.
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << run.status;
    EXPECT_FALSE(exists(dir.file("temp.fil")));
    std::vector<std::string> expected;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < scripts.names.size(); ++i) {
      expected.push_back(static_cast<int>(i) < c.renamed ? "new" : "old");
      found.push_back(state_of(dir.file(scripts.names[i]), scripts.old_texts.at(scripts.names[i])));
    }
    EXPECT_EQ(expected, found);
    EXPECT_EQ(scripts.old_texts.at(Scripts::kPlain), read_file(dir.file(Scripts::kPlain)));
    Finished next = run_blentwick({.dir = dir.path()});
    EXPECT_EQ(0, exit_code(next.status)) << next.err;
  }
}

}  // namespace
}  // namespace blentwick::testing
