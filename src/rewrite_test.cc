#include "rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "new_text.h"
#include "recording_file_system.h"
#include "run.h"
#include "stand_in_file_system.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

struct FaultCase {
  const char* step;     // the recording file system's step that fails
  Error error;          // what it gives
  const char* message;  // what is reported, before the system's reason
  int after = 0;        // how many times the step succeeds first
  bool named = false;   // on a file system that makes no unnamed file
};

const FaultCase kFaultCases[] = {
    {"open b.hc", {Step::kOpen, EACCES}, "could not open"},
    {"open b.hc", {Step::kInUse}, "in use by another program; left as it is"},
    {"stat b.hc", {Step::kStat, EIO}, "could not stat"},
    {"may write b.hc", {Step::kNoPermission}, "no permission to write it: left as it is"},
    {"read b.hc", {Step::kRead, EIO}, "could not read"},
    // The first read of the second pass, once the count is known.
    {"read b.hc", {Step::kRead, EIO}, "could not read", 1},
    {"create b.hc", {Step::kCreate, EROFS}, "could not create temp.fil", 0, true},
    {"create b.hc", {Step::kCreate, EROFS}, "could not create its new text"},
    {"reserve b.hc", {Step::kReserve, ENOSPC}, "could not reserve the room for temp.fil", 0, true},
    {"reserve b.hc", {Step::kReserve, ENOSPC}, "could not reserve the room for its new text"},
    {"write b.hc", {Step::kWrite, ENOSPC}, "could not write its new text"},
    {"write b.hc", {Step::kWrite, EFBIG}, "could not write temp.fil", 0, true},
    {"keep metadata b.hc", {Step::kKeepOwner, EPERM}, "could not keep its owner and group"},
    {"keep metadata b.hc",
     {Step::kKeepExtendedAttributes, ENOTSUP},
     "could not keep its extended attributes"},
};

TEST(RewriteTest, AFailingStepLeavesThatFileWholeAndTheRunGoesOn) {
  // Besides the table: another program that opens the file for writing
  // during the count, and an allocation that fails.
  const auto taken_back = [](RecordingFileSystem& fs) { fs.taken_back_after["b.hc"] = 0; };
  const auto out_of_memory = [](RecordingFileSystem& fs) { fs.run_out_of_memory("read b.hc"); };
  struct Row {
    FaultCase fault;
    std::function<void(RecordingFileSystem&)> set_up;
  };
  std::vector<Row> rows;
  for (const FaultCase& c : kFaultCases)
    rows.push_back({c, [c](RecordingFileSystem& fs) { fs.fail(c.step, c.error, c.after); }});
  rows.push_back({{"", {}, "in use by another program; left as it is"}, taken_back});
  rows.push_back({{"", {}, "not enough memory to rewrite it: left as it is"}, out_of_memory});
  for (const Row& row : rows) {
    const FaultCase& c = row.fault;
    const std::string message = c.message;
    SCOPED_TRACE(message + (c.named ? ", named" : ""));
    RecordingFileSystem fs;
    fs.makes_unnamed_files = !c.named;
    fs.add("a.hc", "a{b}");
    fs.add("b.hc", "x{y}z");
    fs.add("c.hc", "{}");
    row.set_up(fs);

    Printed printed = run_in_process(fs);

    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("x{y}z", fs.text("b.hc"));
    EXPECT_EQ("a\n{b\n}", fs.text("a.hc"));
    EXPECT_EQ("\n{\n}", fs.text("c.hc"));
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc", "c.hc"}), fs.names());
    EXPECT_FALSE(fs.scratch_named());
    EXPECT_EQ(0u, fs.new_files());
    // The system's reason follows what failed, in its own words.
    const std::string line = "blentwick: b.hc: " + message;
    if (c.error.code == 0) {
      EXPECT_EQ(line + "\n", printed.err);
    } else {
      EXPECT_TRUE(printed.err.starts_with(line + ": ")) << printed.err;
      EXPECT_GT(printed.err.size(), line.size() + 3);
      EXPECT_EQ(1, std::count(printed.err.begin(), printed.err.end(), '\n')) << printed.err;
    }
    // Whenever it failed, the line says so, and the total counts only the
    // changes made.
    EXPECT_EQ(
        "Patching a.hc..... 2 changes.\n"
        "Patching b.hc..... left unchanged.\n"
        "Patching c.hc..... 2 changes.\n"
        "\n3 total files.\n4 total changes.\n1 file left unchanged.\n",
        printed.out);
  }
}

TEST(RewriteTest, ALayoutThatReadsOtherBytesThanTheCountLeavesTheFileAsItWas) {
  TempDir dir(true);
  write_file("a.hc", "a{b}");
  write_file("b.hc", "x{y}z");
  // The layout's own read of b.hc gives other bytes than the count's, as a
  // disk or another program might where nothing tells of it: a brace
  // becomes a letter.
  StandInFileSystem fs;
  int reads = 0;
  fs.alter_read = [&reads](const std::string& name, std::span<char> read) {
    if (name == "b.hc" && reads++ > 0) std::replace(read.begin(), read.end(), '{', 'x');
  };
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_EQ("blentwick: b.hc: changed while it was rewritten; left as it is now\n", printed.err);
  EXPECT_EQ("x{y}z", read_file("b.hc"));
  EXPECT_EQ("a\n{b\n}", read_file("a.hc"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir("."));
}

TEST(RewriteTest, TheSizeOfANewTextStopsAtTheLargestCountInsteadOfWrapping) {
  TempDir dir(true);
  write_file("huge.hc", "");
  // n opening braces are laid out in about 3n^2/2 bytes: past 2^64 here.
  constexpr std::uint64_t braces = std::uint64_t{3600} << 20;
  // The file seems to hold that many opening braces, none of which is on
  // the disk.
  StandInFileSystem fs;
  fs.alter_stat = [](const std::string& name, FileInfo& info) {
    if (name == "huge.hc") info.size = info.stamp.size = braces;
  };
  fs.read_instead = [](const std::string& name, std::uint64_t,
                       std::span<char> buffer) -> std::optional<std::size_t> {
    if (name != "huge.hc") return std::nullopt;
    std::fill(buffer.begin(), buffer.end(), '{');
    return buffer.size();
  };
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_TRUE(
      printed.err.starts_with("blentwick: huge.hc: could not rewrite: needs 16 EiB or more, "))
      << printed.err;
  EXPECT_EQ("Patching huge.hc..... left unchanged.\n",
            printed.out.substr(0, printed.out.find('\n') + 1));
  EXPECT_EQ((std::vector<std::string>{"huge.hc"}), list_dir("."));
}

TEST(RewriteTest, ShortWritesStillWriteEveryByte) {
  TempDir dir(true);
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "f(){if(a){b;}}\n";
  write_file("big.hc", input);
  // Writes that take three bytes at most.
  StandInFileSystem fs;
  fs.most_written_at_once = 3;
  EXPECT_EQ(kStatusClean, run_in_process(fs).status);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "f()\n{if(a)\n   {b;\n   }\n}\n\n\n";
  EXPECT_EQ(expected, read_file("big.hc"));
}

// The step that left the file as it was, if one did.
std::optional<Step> refusal(const Script& file) {
  const auto* left = std::get_if<LeftAlone>(&file.state);
  return left != nullptr ? std::optional<Step>(left->reason.step) : std::nullopt;
}

// Files that wait before the one rewritten, as a batch holds them: what
// the rewrite tells them is recorded among the file system's steps; where
// a step falls short, they give back what they held, once.
class WaitingFiles : public Waiting {
 public:
  WaitingFiles(RecordingFileSystem& fs, std::size_t inodes_held) : fs_(fs), held_(inodes_held) {}
  bool opened(const FileStamp& stamp, std::uint64_t size) override {
    fs_.note("opened, " + std::to_string(size) + " bytes");
    if (stamp.id != other_name_of) return false;
    // Put in place under its other name, it changed: the next look at it
    // fails, which shows that one is taken.
    fs_.fail("stat a.hc", Error{Step::kStat, EIO});
    return true;
  }
  void writing(std::uint64_t bytes) override {
    fs_.note("writing " + std::to_string(bytes) + " bytes");
  }
  bool short_of_resources() override {
    fs_.note("short");
    if (given_back_) return false;
    given_back_ = true;
    fs_.new_files_allowed += held_;
    return true;
  }

  std::uint64_t other_name_of = 0;  // the inode number of a file that waits

 private:
  RecordingFileSystem& fs_;
  std::size_t held_;
  bool given_back_ = false;
};

TEST(RewriteTest,
     TheWaitingFilesAreToldWhatTheRewriteMeetsAndAStepShortOfWhatTheyHoldIsTakenAgain) {
  const struct {
    const char* what;
    std::size_t inodes_free;
    std::size_t inodes_held;  // by the waiting files
    std::uint64_t other_name_of;
    std::vector<std::string> steps;
    std::optional<Step> refused;
  } cases[] = {
      {"no inode free until they give theirs back",
       0,
       1,
       0,
       {"open a.hc", "opened, 4 bytes", "writing 6 bytes", "no inode for a.hc", "short",
        "create a.hc"},
       std::nullopt},
      {"no inode free even then",
       0,
       0,
       0,
       {"open a.hc", "opened, 4 bytes", "writing 6 bytes", "no inode for a.hc", "short",
        "no inode for a.hc"},
       Step::kCreate},
      {"another name of a waiting file", 1, 0, 1, {"open a.hc", "opened, 4 bytes"}, Step::kStat},
      {"a file of its own",
       1,
       0,
       0,
       {"open a.hc", "opened, 4 bytes", "writing 6 bytes", "create a.hc"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFileSystem fs;
    fs.add("a.hc", "x{y}");
    fs.new_files_allowed = c.inodes_free;
    WaitingFiles waiting(fs, c.inodes_held);
    waiting.other_name_of = c.other_name_of;
    Rewriter rewriter(fs);
    Script file = rewriter.rewrite("a.hc", waiting);
    EXPECT_EQ(c.steps, fs.steps());
    EXPECT_EQ(c.refused, refusal(file));
    EXPECT_EQ(!c.refused, std::holds_alternative<Ready>(file.state));
  }
}

TEST(RewriteTest, OnlyAFileThatChangesNeedsTheRightToWriteItAndALease) {
  const struct {
    const char* what;
    const char* text;
    bool writable;
    bool leased;
    std::optional<Step> refused;  // nullopt: its new text is made, or it has none
  } cases[] = {
      {"a file of this user", "x{y}", true, true, std::nullopt},
      {"a file this user may not write", "x{y}", false, true, Step::kNoPermission},
      {"a file with no lease to be had", "x{y}", true, false, Step::kLeaseNotOwner},
      {"neither, and no brace", "x y", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFileSystem fs;
    fs.add("a.hc", c.text);
    if (!c.writable) fs.unwritable.insert("a.hc");
    if (!c.leased) fs.unleased.insert("a.hc");
    WaitingFiles nothing_waits(fs, 0);
    Rewriter rewriter(fs);
    Script file = rewriter.rewrite("a.hc", nothing_waits);
    EXPECT_EQ(c.refused, refusal(file));
    // Refused before anything of its new text is made.
    const bool made = !c.refused && std::string(c.text).find('{') != std::string::npos;
    EXPECT_EQ(made, std::holds_alternative<Ready>(file.state));
    std::vector<std::string> steps = {"open a.hc",
                                      "opened, " + std::to_string(std::strlen(c.text)) + " bytes"};
    if (made) steps.insert(steps.end(), {"writing 6 bytes", "create a.hc"});
    EXPECT_EQ(steps, fs.steps());
  }
}

TEST(RewriteTest, FreeSpaceIsAskedOnlyWhereWhatIsLeftOfItSeemsTooLittle) {
  // New texts of 6, 8 and 4 bytes.
  const struct {
    std::uint64_t free;
    int asked;
    const char* err;
  } cases[] = {
      // After a.hc's, 2 bytes seem left: asked again for b.hc's 8; then 0
      // seem left, and it is asked again for c.hc's 4.
      {8, 3, ""},
      // Room for all three at once: asked once.
      {100, 1, ""},
      // Room for neither a.hc's nor b.hc's; c.hc's fits in what was found.
      {5, 2,
       "blentwick: a.hc: could not rewrite: needs 6 bytes, 5 free\n"
       "blentwick: b.hc: could not rewrite: needs 8 bytes, 5 free\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    RecordingFileSystem fs;
    fs.add("a.hc", "a{b}");
    fs.add("b.hc", "x{y}z");
    fs.add("c.hc", "{}");
    fs.free_bytes = c.free;
    Printed printed = run_in_process(fs);
    EXPECT_EQ(c.asked, fs.free_space_asked);
    EXPECT_EQ(c.err, printed.err);
    EXPECT_EQ(*c.err != '\0' ? "a{b}" : "a\n{b\n}", fs.text("a.hc"));
    EXPECT_EQ("\n{\n}", fs.text("c.hc"));
  }
}

TEST(RewriteTest, AFileChangedAfterItsCountIsLeftAloneBeforeANewTextIsMade) {
  RecordingFileSystem fs;
  fs.add("a.hc", "x{y}");
  fs.changed_after_count.insert("a.hc");
  WaitingFiles nothing_waits(fs, 0);
  Rewriter rewriter(fs);
  Script file = rewriter.rewrite("a.hc", nothing_waits);
  EXPECT_EQ(Step::kChangedMeanwhile, refusal(file));
  EXPECT_EQ((std::vector<std::string>{"open a.hc", "opened, 4 bytes"}), fs.steps());
}

TEST(RewriteTest, ATempFilMadeByAnotherProgramIsNeitherOpenedNorEmptied) {
  TempDir dir(true);
  write_file("a.hc", "x{y}");
  // Where no unnamed file can be made, another program makes a temp.fil of
  // its own just before the new text is made.
  StandInFileSystem fs;
  fs.makes_unnamed_files = false;
  fs.before("create named a.hc", [] {
    write_file(kScratchName, "another program's");
    return Status();
  });
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_TRUE(printed.err.starts_with("blentwick: a.hc: could not create temp.fil: "))
      << printed.err;
  EXPECT_EQ("another program's", read_file(kScratchName));
  EXPECT_EQ("x{y}", read_file("a.hc"));
}

// The steps of a new text that goes out of scope before it is put in
// place, and of one that is put in place; unnamed, or named from the start.
TEST(NewTextTest, DiscardedWhenItGoesUnlessItWasPutInPlace) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named from the start");
    RecordingFileSystem fs;
    fs.makes_unnamed_files = unnamed;
    fs.add("a.hc", "{}");
    fs.add("b.hc", "{}");
    {
      auto input = fs.open_input("a.hc");
      ASSERT_TRUE(input.ok());
      auto text = NewText::create(fs, input.value().file, FileInfo(), 4);
      ASSERT_TRUE(text.ok());
      // Moved from one owner to another: still one to discard.
      NewText moved = std::move(text.value());
    }
    {
      auto input = fs.open_input("b.hc");
      ASSERT_TRUE(input.ok());
      auto text = NewText::create(fs, input.value().file, FileInfo(), 4);
      ASSERT_TRUE(text.ok());
      ASSERT_FALSE(text.value().name());
      ASSERT_FALSE(text.value().put_in_place(input.value(), "b.hc"));
    }
    std::vector<std::string> steps = {"open a.hc", "create a.hc", "discard a.hc", "open b.hc",
                                      "create b.hc"};
    if (unnamed) steps.push_back("name b.hc");
    steps.push_back("replace b.hc");
    EXPECT_EQ(steps, fs.steps());
  }
}

}  // namespace
}  // namespace blentwick::testing
