#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "test_util.h"

namespace blentwick {
namespace {

using testing::exists;
using testing::list_dir;
using testing::make_read_only;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The operations of one rewrite that the fake can make fail.
enum class Op {
  list,
  open,
  stat,
  read,
  free_space,
  create,
  reserve,
  write,
  keep_metadata,
  sync,
  close,
  stat_name,
  replace,
  sync_directory
};

// The real file system, but for one operation that fails, with `code`,
// while the file `victim` is being rewritten, from its call number `from`
// on (0: the first). Writes can also be made short.
class FailingFileSystem : public SystemFileSystem {
 public:
  FailingFileSystem(Op op, std::string victim, int code, int from = 0)
      : op_(op), victim_(std::move(victim)), code_(code), from_(from) {}
  FailingFileSystem() = default;
  void make_writes_short() { short_writes_ = true; }

  Result<std::vector<DirectoryEntry>> list_files() override {
    if (op_ == Op::list) return injected("could not read the directory");
    return SystemFileSystem::list_files();
  }
  Status sync_directory() override {
    if (op_ == Op::sync_directory) return injected("could not sync the directory");
    return SystemFileSystem::sync_directory();
  }
  Result<File> open_input(const std::string& name) override {
    current_ = name;
    if (failing(Op::open)) return injected("could not open");
    return SystemFileSystem::open_input(name);
  }
  Result<FileInfo> stat(const File& file) override {
    if (failing(Op::stat)) return injected("could not stat");
    return SystemFileSystem::stat(file);
  }
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override {
    if (failing(Op::read)) return injected("could not read");
    return SystemFileSystem::read_at(file, offset, size, buffer);
  }
  Result<std::uint64_t> free_space() override {
    if (failing(Op::free_space)) return std::uint64_t{3};
    return SystemFileSystem::free_space();
  }
  Result<File> create_scratch() override {
    if (failing(Op::create)) return injected("could not create temp.fil");
    return SystemFileSystem::create_scratch();
  }
  Status reserve(const File& scratch, std::uint64_t size) override {
    if (failing(Op::reserve)) return injected("could not reserve the room for temp.fil");
    return SystemFileSystem::reserve(scratch, size);
  }
  Result<std::size_t> write(const File& scratch, std::span<const char> bytes) override {
    if (failing(Op::write)) return injected("could not write temp.fil");
    if (short_writes_) bytes = bytes.first(std::min<std::size_t>(bytes.size(), 3));
    return SystemFileSystem::write(scratch, bytes);
  }
  Status keep_metadata(const File& input, const File& scratch) override {
    if (failing(Op::keep_metadata)) return injected(metadata_what());
    return SystemFileSystem::keep_metadata(input, scratch);
  }
  Status sync(const File& scratch) override {
    if (failing(Op::sync)) return injected("could not sync temp.fil");
    return SystemFileSystem::sync(scratch);
  }
  Status close(File& scratch) override {
    if (failing(Op::close)) {
      SystemFileSystem::close(scratch);
      return injected("could not close temp.fil");
    }
    return SystemFileSystem::close(scratch);
  }
  Result<FileStamp> stat_name(const std::string& name) override {
    auto stamp = SystemFileSystem::stat_name(name);
    // As if another program had written to the file meanwhile.
    if (stamp.ok() && failing(Op::stat_name)) ++stamp.value().modified_ns;
    return stamp;
  }
  Status replace(const std::string& name) override {
    if (failing(Op::replace)) return injected("could not rename temp.fil over it");
    return SystemFileSystem::replace(name);
  }

 private:
  bool failing(Op op) {
    if (op != op_ || current_ != victim_) return false;
    return calls_++ >= from_;
  }
  Error injected(std::string what) const { return Error{std::move(what), code_}; }
  // Which of the file's belongings could not be kept, by the error.
  std::string metadata_what() const {
    return code_ == EPERM ? "could not keep its owner and group"
                          : "could not keep its extended attributes";
  }

  std::optional<Op> op_;
  std::string victim_;
  int code_ = 0;
  int from_ = 0;
  int calls_ = 0;
  std::string current_;
  bool short_writes_ = false;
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
  int code;
  const char* what;  // what the message says failed, before the system's reason
  bool counted;      // whether the progress line gives the count
  int from = 0;      // the victim's call of `op` that fails first
};

const FaultCase kFaultCases[] = {
    {Op::open, EACCES, "could not open", false},
    {Op::stat, EIO, "could not stat", false},
    {Op::read, EIO, "could not read", false},
    // The first read of the second pass, once the count is known.
    {Op::read, EIO, "could not read", true, 1},
    {Op::free_space, 0, "could not rewrite: needs 8 bytes, 3 free", true},
    {Op::create, EROFS, "could not create temp.fil", true},
    {Op::reserve, ENOSPC, "could not reserve the room for temp.fil", true},
    {Op::write, ENOSPC, "could not write temp.fil", true},
    {Op::write, EFBIG, "could not write temp.fil", true},
    {Op::keep_metadata, EPERM, "could not keep its owner and group", true},
    {Op::keep_metadata, ENOTSUP, "could not keep its extended attributes", true},
    {Op::sync, EIO, "could not sync temp.fil", true},
    {Op::close, EIO, "could not close temp.fil", true},
    {Op::stat_name, 0, "changed while it was rewritten; left as it is now", true},
    {Op::replace, EXDEV, "could not rename temp.fil over it", true},
};

TEST(PatchAllTest, AFailingStepLeavesThatFileWholeAndTheRunGoesOn) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.what);
    TempDir dir(true);
    write_file("a.hc", "a{b}");
    write_file("b.hc", "x{y}z");
    write_file("c.hc", "{}");
    FailingFileSystem fs(c.op, "b.hc", c.code, c.from);

    Printed printed = run_patch_all(fs);

    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("x{y}z", read_file("b.hc"));
    EXPECT_EQ("a\n{b\n}", read_file("a.hc"));
    EXPECT_EQ("\n{\n}", read_file("c.hc"));
    EXPECT_FALSE(exists("temp.fil"));
    // The system's reason follows what failed, in its own words.
    const std::string message = std::string("blentwick: b.hc: ") + c.what;
    if (c.code == 0) {
      EXPECT_EQ(message + "\n", printed.err);
    } else {
      EXPECT_TRUE(printed.err.starts_with(message + ": ")) << printed.err;
      EXPECT_GT(printed.err.size(), message.size() + 3);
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

TEST(PatchAllTest, DirectoryFailuresAreReported) {
  struct DirectoryCase {
    Op op;
    const char* message;
    const char* text_after;  // of the one script in the directory
  };
  const DirectoryCase cases[] = {
      {Op::list, "blentwick: .: could not read the directory: ", "{}"},
      {Op::sync_directory, "blentwick: .: could not sync the directory: ", "\n{\n}"},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir(true);
    write_file("a.hc", "{}");
    FailingFileSystem fs(c.op, "", EIO);
    Printed printed = run_patch_all(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_TRUE(printed.err.starts_with(c.message)) << printed.err;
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
  EXPECT_EQ("blentwick: .: could not lock the directory: another blentwick is at work in it\n",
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
