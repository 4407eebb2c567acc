#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "recording_file_system.h"
#include "test_util.h"

namespace blentwick {
namespace {

using testing::list_dir;
using testing::make_read_only;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The operations of one rewrite that the fake can make fail.
enum class Op {
  list,
  open,
  lease,
  stat,
  read,
  free_space,
  create,
  reserve,
  write,
  keep_metadata,
  sync_all,  // the batch's sync of the file system, for every file
  sync,      // the sync of one file, once the batch's has failed
  name,
  lease_broken,
  stat_name,
  replace,
  swap,  // another program's file put in the place of temp.fil before the rename
  sync_directory
};

// The real file system, but for one operation that fails with `error`
// while the file `victim` is being rewritten, from its call number `from`
// on (0: the first). Writes can also be made short.
class FailingFileSystem : public SystemFileSystem {
 public:
  FailingFileSystem(Op op, std::string victim, Error error, int from = 0)
      : op_(op), victim_(std::move(victim)), error_(std::move(error)), from_(from) {}
  FailingFileSystem() = default;
  void make_writes_short() { short_writes_ = true; }
  // Whether the system kept the other program from swapping the scratch file.
  bool swap_refused() const { return swap_refused_; }

  Result<std::vector<DirectoryEntry>> list_files() override {
    if (op_ == Op::list) return error_;
    return SystemFileSystem::list_files();
  }
  Status sync_directory(const File& directory) override {
    if (op_ == Op::sync_directory) return error_;
    return SystemFileSystem::sync_directory(directory);
  }
  Result<File> open_input(const std::string& name) override {
    newest_ = name;
    if (failing(Op::open, name)) return error_;
    auto input = SystemFileSystem::open_input(name);
    if (input.ok()) names_[input.value().native()] = name;
    return input;
  }
  Result<bool> lease(const File& input) override {
    if (failing(Op::lease, input)) return error_;
    auto held = SystemFileSystem::lease(input);
    // A lease to be broken, where the system has none.
    if (op_ == Op::lease_broken && held.ok()) return true;
    return held;
  }
  bool lease_broken(const File& input) override {
    return failing(Op::lease_broken, input) || SystemFileSystem::lease_broken(input);
  }
  Result<FileInfo> stat(const File& file) override {
    if (failing(Op::stat, file)) return error_;
    return SystemFileSystem::stat(file);
  }
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override {
    if (failing(Op::read, file)) return error_;
    return SystemFileSystem::read_at(file, offset, size, buffer);
  }
  Result<std::optional<std::uint64_t>> free_space() override {
    if (failing(Op::free_space, newest_)) return std::optional<std::uint64_t>(3);
    return SystemFileSystem::free_space();
  }
  Result<Scratch> create_scratch(const File& input) override {
    if (failing(Op::create, input)) return error_;
    auto scratch = SystemFileSystem::create_scratch(input);
    if (scratch.ok()) names_[scratch.value().file.native()] = names_[input.native()];
    return scratch;
  }
  Status reserve(const Scratch& scratch, std::uint64_t size) override {
    if (failing(Op::reserve, scratch.file)) return error_;
    return SystemFileSystem::reserve(scratch, size);
  }
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override {
    if (failing(Op::write, scratch.file)) return error_;
    if (short_writes_) bytes = bytes.first(std::min<std::size_t>(bytes.size(), 3));
    return SystemFileSystem::write_at(scratch, offset, bytes);
  }
  Status keep_metadata(const File& input, const Scratch& scratch) override {
    if (failing(Op::keep_metadata, input)) return error_;
    return SystemFileSystem::keep_metadata(input, scratch);
  }
  Status sync_file_system(const File& directory) override {
    if (op_ == Op::sync_all || op_ == Op::sync) return error_;
    return SystemFileSystem::sync_file_system(directory);
  }
  Status sync(const Scratch& scratch) override {
    if (failing(Op::sync, scratch.file)) return error_;
    return SystemFileSystem::sync(scratch);
  }
  Status name_scratch(const File& input, Scratch& scratch) override {
    if (failing(Op::name, input)) return error_;
    return SystemFileSystem::name_scratch(input, scratch);
  }
  Result<FileStamp> stat_name(const std::string& name) override {
    auto stamp = SystemFileSystem::stat_name(name);
    // As if another program had written to the file meanwhile.
    if (stamp.ok() && failing(Op::stat_name, name)) ++stamp.value().modified_ns;
    return stamp;
  }
  Status replace(Scratch& scratch, File& input, const std::string& name) override {
    if (failing(Op::replace, name)) return error_;
    if (failing(Op::swap, name)) {
      write_file("other", "another program's text");
      std::error_code refused;
      std::filesystem::rename("other", kScratchName, refused);
      swap_refused_ = static_cast<bool>(refused);
    }
    return SystemFileSystem::replace(scratch, input, name);
  }

 private:
  bool failing(Op op, const std::string& name) {
    if (op != op_ || name != victim_) return false;
    return calls_++ >= from_;
  }
  bool failing(Op op, const File& file) {
    auto found = names_.find(file.native());
    return found != names_.end() && failing(op, found->second);
  }

  std::optional<Op> op_;
  std::string victim_;
  Error error_;
  int from_ = 0;
  std::atomic<int> calls_ = 0;  // helper threads count too
  // The file that each open input or scratch file is for, by its handle.
  std::map<std::intptr_t, std::string> names_;
  std::string newest_;
  bool short_writes_ = false;
  bool swap_refused_ = false;
};

// What patch_all printed and returned.
struct Printed {
  int status;
  std::string out;
  std::string err;
};

// All that was written to `file`, a temporary file.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

Printed run_patch_all(FileSystem& fs, std::FILE* out = std::tmpfile()) {
  std::FILE* err = std::tmpfile();
  int status = patch_all(fs, out, err);
  return {status, contents(out), contents(err)};
}

struct FaultCase {
  Op op;
  Error error;                    // what the fake gives
  bool counted;                   // whether the progress line gives the count
  int from = 0;                   // the victim's call of `op` that fails first
  const char* message = nullptr;  // what is reported, where the run words it itself
};

const FaultCase kFaultCases[] = {
    {Op::open, {"could not open", EACCES}, false},
    {Op::lease, {"in use by another program; left as it is", 0}, false},
    {Op::stat, {"could not stat", EIO}, false},
    {Op::read, {"could not read", EIO}, false},
    // The first read of the second pass, once the count is known.
    {Op::read, {"could not read", EIO}, true, 1},
    {Op::free_space, {}, true, 0, "could not rewrite: needs 8 bytes, 3 free"},
    {Op::create, {"could not create temp.fil", EROFS}, true},
    {Op::reserve, {"could not reserve the room for temp.fil", ENOSPC}, true},
    {Op::write, {"could not write temp.fil", ENOSPC}, true},
    {Op::write, {"could not write temp.fil", EFBIG}, true},
    {Op::keep_metadata, {"could not keep its owner and group", EPERM}, true},
    {Op::keep_metadata, {"could not keep its extended attributes", ENOTSUP}, true},
    {Op::sync, {"could not sync temp.fil", EIO}, true},
    {Op::name, {"could not name temp.fil", EEXIST}, true},
    // Another program opens the file for writing during the count, and
    // while its new text waits (the look after each pass comes first).
    {Op::lease_broken, {}, false, 0, "in use by another program; left as it is"},
    {Op::lease_broken, {}, true, 2, "in use by another program; left as it is"},
    {Op::stat_name, {}, true, 0, "changed while it was rewritten; left as it is now"},
    {Op::replace, {"could not rename temp.fil over it", EXDEV}, true},
};

TEST(PatchAllTest, AFailingStepLeavesThatFileWholeAndTheRunGoesOn) {
  for (const FaultCase& c : kFaultCases) {
    const std::string message = c.message != nullptr ? c.message : c.error.what;
    SCOPED_TRACE(message);
    TempDir dir(true);
    write_file("a.hc", "a{b}");
    write_file("b.hc", "x{y}z");
    write_file("c.hc", "{}");
    FailingFileSystem fs(c.op, "b.hc", c.error, c.from);

    Printed printed = run_patch_all(fs);

    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("x{y}z", read_file("b.hc"));
    EXPECT_EQ("a\n{b\n}", read_file("a.hc"));
    EXPECT_EQ("\n{\n}", read_file("c.hc"));
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "c.hc"}), list_dir("."));
    // The system's reason follows what failed, in its own words.
    const std::string line = "blentwick: b.hc: " + message;
    if (c.error.code == 0) {
      EXPECT_EQ(line + "\n", printed.err);
    } else {
      EXPECT_TRUE(printed.err.starts_with(line + ": ")) << printed.err;
      EXPECT_GT(printed.err.size(), line.size() + 3);
      EXPECT_EQ(1, std::count(printed.err.begin(), printed.err.end(), '\n')) << printed.err;
    }
    std::string b_line = c.counted ? "2 changes.\n" : "left unchanged.\n";
    EXPECT_EQ(
        "Patching a.hc..... 2 changes.\n"
        "Patching b.hc..... " +
            b_line +
            "Patching c.hc..... 2 changes.\n"
            "\n3 total files.\n" +
            (c.counted ? "6" : "4") +
            " total changes.\n"
            "1 file left unchanged.\n",
        printed.out);
  }
}

// The real file system, but for one file that seems to hold `size` bytes
// of nothing but opening braces, none of which is on the disk.
class BraceFileSystem : public SystemFileSystem {
 public:
  BraceFileSystem(std::string name, std::uint64_t size) : name_(std::move(name)), size_(size) {}
  Result<File> open_input(const std::string& name) override {
    auto input = SystemFileSystem::open_input(name);
    if (name == name_ && input.ok()) braces_ = input.value().native();
    return input;
  }
  Result<FileInfo> stat(const File& file) override {
    auto info = SystemFileSystem::stat(file);
    if (info.ok() && file.native() == braces_) info.value().size = info.value().stamp.size = size_;
    return info;
  }
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override {
    if (file.native() != braces_) return SystemFileSystem::read_at(file, offset, size, buffer);
    std::memset(buffer.data(), '{', size);
    return InputView(buffer.first(size));
  }

 private:
  std::string name_;
  std::uint64_t size_;
  std::intptr_t braces_ = -1;
};

TEST(PatchAllTest, TheSizeOfANewTextStopsAtTheLargestCountInsteadOfWrapping) {
  TempDir dir(true);
  write_file("huge.hc", "");
  // n opening braces are laid out in about 3n^2/2 bytes: past 2^64 here.
  const std::uint64_t braces = std::uint64_t{3600} << 20;
  BraceFileSystem fs("huge.hc", braces);
  Printed printed = run_patch_all(fs);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_TRUE(
      printed.err.starts_with("blentwick: huge.hc: could not rewrite: needs 16 EiB or more, "))
      << printed.err;
  EXPECT_EQ("Patching huge.hc..... " + std::to_string(braces) + " changes.\n",
            printed.out.substr(0, printed.out.find('\n') + 1));
  EXPECT_EQ((std::vector<std::string>{"huge.hc"}), list_dir("."));
}

TEST(PatchAllTest, AFailedSyncOfTheBatchIsRetriedFileByFile) {
  TempDir dir(true);
  write_file("a.hc", "a{b}");
  write_file("b.hc", "x{y}z");
  FailingFileSystem fs(Op::sync_all, "", Error{"could not sync the file system", EIO});
  Printed printed = run_patch_all(fs);
  EXPECT_EQ(kStatusClean, printed.status) << printed.err;
  EXPECT_EQ("a\n{b\n}", read_file("a.hc"));
  EXPECT_EQ("x\n{y\n}z\n", read_file("b.hc"));
  EXPECT_EQ("", printed.err);
}

TEST(PatchAllTest, AnotherProgramsFileInThePlaceOfTheScratchFileIsReported) {
  TempDir dir(true);
  write_file("a.hc", "a{b}");
  write_file("b.hc", "x{y}z");
  FailingFileSystem fs(Op::swap, "a.hc", Error{});
  Printed printed = run_patch_all(fs);
  if (fs.swap_refused()) GTEST_SKIP() << "this system lets no other program replace temp.fil";
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_EQ("blentwick: a.hc: replaced by another program while it was renamed\n", printed.err);
  // What the other program put there stands, and is not taken for the new
  // text; the other files go on as usual.
  EXPECT_EQ("another program's text", read_file("a.hc"));
  EXPECT_EQ("x\n{y\n}z\n", read_file("b.hc"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir("."));
}

TEST(PatchAllTest, DirectoryFailuresAreReported) {
  struct DirectoryCase {
    Op op;
    Error error;
    const char* message;     // after the directory's name
    const char* text_after;  // of the one script in the directory
  };
  const DirectoryCase cases[] = {
      {Op::list, {"could not read the directory", EIO}, ": could not read the directory: ", "{}"},
      {Op::sync_directory,
       {"could not sync the directory", EIO},
       ": could not sync the directory: ",
       "\n{\n}"},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir(true);
    write_file("a.hc", "{}");
    FailingFileSystem fs(c.op, "", c.error);
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    // Where each rename is synced too (a named new text), each file tells
    // of it as well.
    const std::string line =
        "blentwick: " + std::filesystem::path(dir.path()).filename().string() + c.message;
    EXPECT_NE(std::string::npos, printed.err.find(line)) << printed.err;
    EXPECT_EQ(c.text_after, read_file("a.hc"));
  }
}

TEST(PatchAllTest, ASecondRunInTheSameDirectoryIsRefusedBeforeItTouchesAnything) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  SystemFileSystem first;
  auto held = first.lock_directory();
  ASSERT_TRUE(held.ok());
  SystemFileSystem second;
  Printed printed = run_patch_all(second);
  EXPECT_EQ(kStatusTrouble, printed.status);
  // Named by its last component, as the user knows it.
  EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() +
                ": could not lock the directory: another blentwick is at work in it\n",
            printed.err);
  EXPECT_EQ("", printed.out);
  EXPECT_EQ("{}", read_file("a.hc"));
}

TEST(PatchAllTest, ShortWritesStillWriteEveryByte) {
  TempDir dir(true);
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "f(){if(a){b;}}\n";
  write_file("big.hc", input);
  FailingFileSystem fs;
  fs.make_writes_short();
  EXPECT_EQ(kStatusClean, run_patch_all(fs).status);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "f()\n{if(a)\n   {b;\n   }\n}\n\n\n";
  EXPECT_EQ(expected, read_file("big.hc"));
}

TEST(PatchAllTest, LeftoverScratchFileStopsTheRunAndIsNeverEmptiedOrFollowed) {
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "a file");
    TempDir dir(true);
    write_file("a.hc", "{}");
    write_file("precious", "the text of an earlier run");
    if (as_link) {
      std::error_code refused;
      std::filesystem::create_symlink("precious", "temp.fil", refused);
      if (refused) continue;  // a system that lets no one make links here
    } else {
      std::filesystem::rename("precious", "temp.fil");
    }
    SystemFileSystem fs;
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("", printed.out);
    EXPECT_NE(std::string::npos, printed.err.find("blentwick: temp.fil: already exists"));
    EXPECT_EQ("{}", read_file("a.hc"));
    EXPECT_EQ("the text of an earlier run", read_file("temp.fil"));
  }
}

TEST(PatchAllTest, ReadOnlyFileIsCountedButLeftAlone) {
  TempDir dir(true);
  write_file("a.hc", "{x}");
  write_file("b.hc", "{y}");
  make_read_only("a.hc");
  SystemFileSystem fs;
  Printed printed = run_patch_all(fs);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_EQ("{x}", read_file("a.hc"));
  EXPECT_EQ("\n{y\n}", read_file("b.hc"));
  EXPECT_EQ(
      "Patching a.hc..... 2 changes.\n"
      "Patching b.hc..... 2 changes.\n"
      "\n2 total files.\n4 total changes.\n1 file left unchanged.\n",
      printed.out);
  EXPECT_EQ("blentwick: a.hc: could not rewrite: it is read-only\n", printed.err);
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir("."));
}

// The real file system, counting the new texts it is asked to make.
class CountingFileSystem : public SystemFileSystem {
 public:
  int created = 0;
  Result<Scratch> create_scratch(const File& input) override {
    ++created;
    return SystemFileSystem::create_scratch(input);
  }
};

TEST(PatchAllTest, AFileWithNoBraceIsLeftUntouched) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  write_file("empty.hc", "");
  write_file("plain.hc", "no braces\r\n");
  write_file("read-only.hc", "none here either");
  make_read_only("read-only.hc");
  // As the file system keeps it, which may be coarser than the clock.
  const char* const untouched[] = {"empty.hc", "plain.hc", "read-only.hc"};
  for (const char* name : untouched)
    std::filesystem::last_write_time(
        name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000));
  const auto long_ago = std::filesystem::last_write_time("plain.hc");
  for (const char* name : untouched) std::filesystem::last_write_time(name, long_ago);
  CountingFileSystem fs;
  Printed printed = run_patch_all(fs);
  EXPECT_EQ(kStatusClean, printed.status) << printed.err;
  EXPECT_EQ(1, fs.created);
  EXPECT_EQ("no braces\r\n", read_file("plain.hc"));
  for (const char* name : untouched)
    EXPECT_TRUE(long_ago == std::filesystem::last_write_time(name)) << name;
  EXPECT_EQ(
      "Patching a.hc..... 2 changes.\n"
      "Patching empty.hc..... 0 changes.\n"
      "Patching plain.hc..... 0 changes.\n"
      "Patching read-only.hc..... 0 changes.\n"
      "\n4 total files.\n2 total changes.\n",
      printed.out);
  EXPECT_EQ("", printed.err);
}

// The steps of new texts put in place in batches of `size`: in each batch,
// each file's open and the creation of its new text, then their sync (one
// for the file system; a new text alone is synced alone), then each one's
// name and rename.
std::vector<std::string> in_batches(const std::vector<std::string>& names, std::size_t size) {
  std::vector<std::string> steps;
  for (std::size_t first = 0; first < names.size(); first += size) {
    const std::size_t end = std::min(names.size(), first + size);
    for (std::size_t i = first; i < end; ++i) {
      steps.push_back("open " + names[i]);
      steps.push_back("create " + names[i]);
    }
    if (end - first > 1) steps.push_back("sync all");
    for (std::size_t i = first; i < end; ++i) {
      if (end - first == 1) steps.push_back("sync " + names[i]);
      steps.push_back("name " + names[i]);
      steps.push_back("replace " + names[i]);
    }
  }
  steps.push_back("sync the directory");
  return steps;
}

TEST(BatchTest, NewTextsAreSyncedOnceABatchAndBeforeAnyOfThemIsNamed) {
  std::vector<std::string> seventy;
  seventy.reserve(70);
  for (int i = 0; i < 70; ++i) seventy.push_back(testing::script_name(i));
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::size_t open_files_allowed;
    std::size_t batch_size;
  } cases[] = {
      {"three files", {"a.hc", "b.hc", "c.hc"}, 1024, 64},
      {"more files than a batch takes", seventy, 1024, 64},
      // Each file of a batch holds two descriptors; ten are kept for the rest.
      {"12 open files allowed", {"a.hc", "b.hc"}, 12, 1},
      {"20 open files allowed", seventy, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RecordingFileSystem fs;
    fs.open_files_allowed = c.open_files_allowed;
    for (const std::string& name : c.names) fs.add(name, "x{" + name + "}");
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusClean, printed.status) << printed.err;
    EXPECT_EQ(in_batches(c.names, c.batch_size), fs.steps());
    for (const std::string& name : c.names) EXPECT_EQ("x\n{" + name + "\n}", fs.text(name)) << name;
  }
}

TEST(BatchTest, TheBatchIsPutInPlaceFirstWhenTheNextFileNeedsWhatItHolds) {
  {
    SCOPED_TRACE("no inode for a third new text");
    testing::RecordingFileSystem fs;
    fs.new_files_allowed = 2;
    for (const char* name : {"a.hc", "b.hc", "c.hc"}) fs.add(name, "{}");
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusClean, printed.status) << printed.err;
    EXPECT_EQ(
        (std::vector<std::string>{"open a.hc", "create a.hc", "open b.hc", "create b.hc",
                                  "open c.hc", "no inode for c.hc", "sync all", "name a.hc",
                                  "replace a.hc", "name b.hc", "replace b.hc", "create c.hc",
                                  "sync c.hc", "name c.hc", "replace c.hc", "sync the directory"}),
        fs.steps());
    EXPECT_EQ("\n{\n}", fs.text("c.hc"));
  }
  {
    SCOPED_TRACE("another name of a file in the batch");
    testing::RecordingFileSystem fs;
    fs.add("a.hc", "x{y}", 1);
    fs.add("b.hc", "x{y}", 1);
    fs.add("c.hc", "{}");
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusClean, printed.status) << printed.err;
    EXPECT_EQ((std::vector<std::string>{"open a.hc", "create a.hc", "open b.hc", "sync a.hc",
                                        "name a.hc", "replace a.hc", "create b.hc", "open c.hc",
                                        "create c.hc", "sync all", "name b.hc", "replace b.hc",
                                        "name c.hc", "replace c.hc", "sync the directory"}),
              fs.steps());
    EXPECT_EQ("x\n{y\n}", fs.text("a.hc"));
    EXPECT_EQ("x\n{y\n}", fs.text("b.hc"));
  }
}

TEST(PatchAllTest, FailedStandardOutputIsReportedAndFilesAreStillRewritten) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  write_file("out", "");
  // A stream open only for reading refuses every write.
  std::FILE* refusing = std::fopen("out", "r");
  ASSERT_NE(nullptr, refusing);
  SystemFileSystem fs;
  Printed printed = run_patch_all(fs, refusing);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_TRUE(printed.err.starts_with("blentwick: standard output: could not write: "))
      << printed.err;
  EXPECT_EQ("\n{\n}", read_file("a.hc"));
}

}  // namespace
}  // namespace blentwick
