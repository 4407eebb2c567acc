#include "batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recording_file_system.h"
#include "report.h"
#include "rewrite.h"
#include "run.h"
#include "stand_in_file_system.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

// The steps of new texts put in place in batches of `size`: in each batch,
// each file's open and the creation of its new text, then their sync (one
// for the file system; a new text alone is synced alone), then each one's
// name and rename; and the directory's sync as the run ends.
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

// Hears of each file, and tells nothing.
class QuietListener : public FileListener {
 public:
  void taken_up(std::string_view) override {}
  void dealt_with(const Script&) override {}
  void waiting_for_writers(std::size_t) override {}
  void written_meanwhile(const OldTextWritten&) override {}
};

// Takes up the files of `names` as a run does, in batches that sharing
// `descriptors` with the old texts allows, with `listener` hearing of each.
void rewrite_in_batches(RecordingFileSystem& fs, const std::vector<std::string>& names,
                        std::size_t descriptors, FileListener& listener) {
  Rewriter rewriter(fs);
  Batch batch(fs, listener, rewriter, descriptors);
  for (const std::string& name : names) {
    batch.begin(name);
    batch.add(rewriter.rewrite(name, batch));
  }
  EXPECT_FALSE(batch.close());
}

TEST(BatchTest, NewTextsAreSyncedOnceABatchAndBeforeAnyOfThemIsNamed) {
  std::vector<std::string> seventy;
  seventy.reserve(70);
  for (int i = 0; i < 70; ++i) seventy.push_back(script_name(i));
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::size_t descriptors;
    std::size_t batch_size;
  } cases[] = {
      {"three files", {"a.hc", "b.hc", "c.hc"}, 1024, 64},
      {"more files than a batch takes", seventy, 1024, 64},
      // Each file of a batch holds two descriptors, and a batch takes half
      // of them at most, the old texts the rest.
      {"3 descriptors, the fewest", {"a.hc", "b.hc"}, 3, 1},
      {"20 descriptors", seventy, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFileSystem fs;
    for (const std::string& name : c.names) fs.add(name, "x{" + name + "}");
    QuietListener quiet;
    rewrite_in_batches(fs, c.names, c.descriptors, quiet);
    EXPECT_EQ(in_batches(c.names, c.batch_size), fs.steps());
    for (const std::string& name : c.names) EXPECT_EQ("x\n{" + name + "\n}", fs.text(name)) << name;
  }
}

TEST(BatchTest, TheBatchIsPutInPlaceFirstWhenTheNextFileNeedsWhatItHolds) {
  {
    SCOPED_TRACE("no inode for a third new text");
    RecordingFileSystem fs;
    fs.new_files_allowed = 2;
    for (const char* name : {"a.hc", "b.hc", "c.hc"}) fs.add(name, "{}");
    Printed printed = run_in_process(fs);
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
    SCOPED_TRACE("a new text that would take the batch past its 64 MiB");
    // 30 MiB each: the second file fits beside the first, but its new text,
    // each closing brace of a run taking three bytes, does not.
    RecordingFileSystem fs;
    std::string block(std::size_t{30} << 20, 'x');
    block.front() = '{';
    block.back() = '}';
    fs.add("a.hc", block);
    fs.add("b.hc",
           std::string(std::size_t{25} << 20, 'x') + std::string(std::size_t{5} << 20, '}'));
    Printed printed = run_in_process(fs);
    EXPECT_EQ(kStatusClean, printed.status) << printed.err;
    EXPECT_EQ((std::vector<std::string>{"open a.hc", "create a.hc", "open b.hc", "sync a.hc",
                                        "name a.hc", "replace a.hc", "create b.hc", "sync b.hc",
                                        "name b.hc", "replace b.hc", "sync the directory"}),
              fs.steps());
  }
  {
    SCOPED_TRACE("another name of a file in the batch");
    RecordingFileSystem fs;
    fs.add("a.hc", "x{y}", 1);
    fs.add("b.hc", "x{y}", 1);
    fs.add("c.hc", "{}");
    Printed printed = run_in_process(fs);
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

// Hears of each file as the batch tells of it, among the file system's
// steps.
class RecordingListener : public FileListener {
 public:
  explicit RecordingListener(RecordingFileSystem& fs) : fs_(fs) {}
  void taken_up(std::string_view name) override { fs_.note("taken up " + std::string(name)); }
  void dealt_with(const Script& file) override {
    fs_.note("dealt with " + file.name +
             (std::holds_alternative<LeftAlone>(file.state)  ? ", left alone"
              : std::holds_alternative<Replaced>(file.state) ? ", renamed over"
                                                             : ""));
  }
  void waiting_for_writers(std::size_t programs) override {
    fs_.note("waiting for " + std::to_string(programs));
  }
  void written_meanwhile(const OldTextWritten& old) override {
    fs_.note("written meanwhile " + old.name + ", kept as " + old.kept_as);
  }

 private:
  RecordingFileSystem& fs_;
};

TEST(BatchTest, EachFileIsDealtWithInTheOrderTakenUpOnceTheBatchIsInPlace) {
  RecordingFileSystem fs;
  fs.add("a.hc", "x{a}");
  fs.add("b.hc", "no brace");
  fs.add("c.hc", "x{c}");
  fs.unwritable.insert("d.hc");
  fs.add("d.hc", "x{d}");
  RecordingListener listener(fs);
  rewrite_in_batches(fs, {"a.hc", "b.hc", "c.hc", "d.hc"}, 1024, listener);
  EXPECT_EQ((std::vector<std::string>{"taken up a.hc",
                                      "open a.hc",
                                      "create a.hc",
                                      "taken up b.hc",
                                      "open b.hc",
                                      "taken up c.hc",
                                      "open c.hc",
                                      "create c.hc",
                                      "taken up d.hc",
                                      "open d.hc",
                                      "sync all",
                                      "name a.hc",
                                      "replace a.hc",
                                      "name c.hc",
                                      "replace c.hc",
                                      "dealt with a.hc, renamed over",
                                      "dealt with b.hc",
                                      "dealt with c.hc, renamed over",
                                      "dealt with d.hc, left alone",
                                      "sync the directory"}),
            fs.steps());
}

TEST(BatchTest, AFailingStepOfPuttingANewTextInPlaceLeavesThatFileWhole) {
  const struct {
    const char* what;
    std::function<void(RecordingFileSystem&)> fail;
    const char* message;  // what is reported, before the system's reason if it has one
  } cases[] = {
      {"its sync, once the batch's has failed",
       [](RecordingFileSystem& fs) {
         fs.fail("sync all", Error{Step::kSync, EIO});
         fs.fail("sync b.hc", Error{Step::kSync, EIO, false});
       },
       "could not sync its new text: "},
      {"its name",
       [](RecordingFileSystem& fs) {
         fs.fail("name b.hc", {Step::kName, EEXIST, true});
       },
       "could not name temp.fil: "},
      // The last look: another program opened it for writing while its new
      // text waited, or saved another version under its name.
      {"the file taken back", [](RecordingFileSystem& fs) { fs.taken_back_after["b.hc"] = 2; },
       "in use by another program; left as it is"},
      {"the file changed", [](RecordingFileSystem& fs) { fs.changed_before_rename.insert("b.hc"); },
       "changed while it was rewritten; left as it is now"},
      {"its rename",
       [](RecordingFileSystem& fs) {
         fs.fail("replace b.hc", {Step::kRename, EXDEV, true});
       },
       "could not rename temp.fil over it: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFileSystem fs;
    fs.add("a.hc", "a{b}");
    fs.add("b.hc", "x{y}z");
    fs.add("c.hc", "{}");
    c.fail(fs);
    Printed printed = run_in_process(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("a\n{b\n}", fs.text("a.hc"));
    EXPECT_EQ("x{y}z", fs.text("b.hc"));
    EXPECT_EQ("\n{\n}", fs.text("c.hc"));
    EXPECT_TRUE(printed.err.starts_with(std::string("blentwick: b.hc: ") + c.message))
        << printed.err;
    EXPECT_EQ(1, std::count(printed.err.begin(), printed.err.end(), '\n')) << printed.err;
    EXPECT_NE(std::string::npos, printed.out.find("Patching b.hc..... left unchanged.\n"));
    EXPECT_NE(std::string::npos, printed.out.find("4 total changes.\n1 file left unchanged.\n"));
  }
}

TEST(BatchTest, AnOldTextThatAnotherProgramWroteToIsKeptDurableBeforeItIsNamed) {
  RecordingFileSystem fs;
  fs.add("a.hc", "a{b}");
  fs.add("a.hc.other", "the user's own");
  // Its lease holds through the count, the layout and the last look, and
  // then another program opens it for writing.
  fs.taken_back_after["a.hc"] = 3;
  RecordingListener listener(fs);
  rewrite_in_batches(fs, {"a.hc"}, 1024, listener);
  EXPECT_EQ((std::vector<std::string>{"taken up a.hc", "open a.hc", "create a.hc", "sync a.hc",
                                      "name a.hc", "replace a.hc", "dealt with a.hc, renamed over",
                                      "sync the directory", "create a.hc", "sync a.hc",
                                      "keep a.hc as a.hc.other.2", "sync the directory",
                                      "written meanwhile a.hc, kept as a.hc.other.2"}),
            fs.steps());
  EXPECT_EQ("a{b}", fs.text("a.hc.other.2"));
  EXPECT_EQ("the user's own", fs.text("a.hc.other"));
}

TEST(BatchTest, OldTextsAloneMakeWayForAFileThatWantsWhatTheyHold) {
  // Where no unnamed file can be made, each batch holds one file, and
  // once it is in place only its old text waits: that must go, for the
  // room it holds, before the next file gives up.
  RecordingFileSystem fs;
  fs.makes_unnamed_files = false;
  fs.add("a.hc", "a{b}");
  fs.add("b.hc", "x{y}");
  Error full{Step::kCreate, ENOSPC};
  full.short_of_resources = true;
  fs.fail("create b.hc", full);
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusClean, printed.status) << printed.err;
  EXPECT_EQ("x\n{y\n}", fs.text("b.hc"));
  EXPECT_EQ(2, std::count(fs.steps().begin(), fs.steps().end(), "create b.hc"));
}

TEST(BatchTest, AFailedSyncOfTheBatchIsRetriedFileByFile) {
  RecordingFileSystem fs;
  fs.add("a.hc", "a{b}");
  fs.add("b.hc", "x{y}z");
  fs.fail("sync all", Error{Step::kSync, EIO});
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusClean, printed.status) << printed.err;
  EXPECT_EQ(
      (std::vector<std::string>{"open a.hc", "create a.hc", "open b.hc", "create b.hc", "sync all",
                                "sync a.hc", "sync b.hc", "name a.hc", "replace a.hc", "name b.hc",
                                "replace b.hc", "sync the directory"}),
      fs.steps());
  EXPECT_EQ("a\n{b\n}", fs.text("a.hc"));
  EXPECT_EQ("x\n{y\n}z\n", fs.text("b.hc"));
  EXPECT_EQ("", printed.err);
}

TEST(BatchTest, AnotherProgramsFileInThePlaceOfTheScratchFileIsReportedAndTheOldTextKept) {
  TempDir dir(true);
  write_file("a.hc", "a{b}");
  write_file("b.hc", "x{y}z");
  // Another program puts a file of its own in the place of temp.fil just
  // before it is renamed over a.hc.
  StandInFileSystem fs;
  bool swap_refused = false;  // the system kept the other program from it
  fs.before("replace a.hc", [&swap_refused] {
    write_file("other", "another program's text");
    std::error_code refused;
    std::filesystem::rename("other", kScratchName, refused);
    swap_refused = static_cast<bool>(refused);
    return Status();
  });
  Printed printed = run_in_process(fs);
  if (swap_refused) GTEST_SKIP() << "this system lets no other program replace temp.fil";
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_EQ(
      "blentwick: a.hc: replaced by another program while it was renamed\n"
      "blentwick: a.hc: replaced by another program while it was renamed: its old text is kept "
      "as a.hc.other\n",
      printed.err);
  EXPECT_EQ(
      "Patching a.hc..... replaced by another program.\n"
      "Patching b.hc..... 2 changes.\n"
      "\n2 total files.\n2 total changes.\n",
      printed.out);
  // What the other program put there stands, and is not taken for the new
  // text; the old text, which no name led to any more, is kept; the other
  // files go on as usual.
  EXPECT_EQ("another program's text", read_file("a.hc"));
  EXPECT_EQ("a{b}", read_file("a.hc.other"));
  EXPECT_EQ("x\n{y\n}z\n", read_file("b.hc"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "a.hc.other", "b.hc"}), list_dir("."));
}

TEST(BatchTest, WithABackupTheOldTextTakesItsOtherNameInTheInstantBeforeTheRename) {
  RecordingFileSystem fs;
  fs.add("a.hc", "a{b}");
  fs.add("b.hc", "x{y}");
  fs.add("c.hc", "{}");
  fs.fail("link b.hc as b.hc~", Error{Step::kKeepOldText, EPERM});
  QuietListener quiet;
  Rewriter rewriter(fs);
  Batch batch(fs, quiet, rewriter, 1024, {BackupControl::kFirstFree});
  for (const char* name : {"a.hc", "b.hc", "c.hc"}) batch.add(rewriter.rewrite(name, batch));
  EXPECT_FALSE(batch.close());
  EXPECT_EQ((std::vector<std::string>{"open a.hc", "create a.hc", "open b.hc", "create b.hc",
                                      "open c.hc", "create c.hc", "sync all", "name a.hc",
                                      "link a.hc as a.hc~", "replace a.hc", "name b.hc",
                                      "link b.hc as b.hc~", "discard b.hc", "name c.hc",
                                      "link c.hc as c.hc~", "replace c.hc", "sync the directory"}),
            fs.steps());
  EXPECT_EQ("a\n{b\n}", fs.text("a.hc"));
  EXPECT_EQ("a{b}", fs.text("a.hc~"));
  EXPECT_EQ("x{y}", fs.text("b.hc"));
  EXPECT_EQ((std::vector<std::string>{"a.hc", "a.hc~", "b.hc", "c.hc", "c.hc~"}), fs.names());
}

TEST(BatchTest, EachControlKeepsTheOldTextUnderItsOwnNameAndOnlySimpleTakesTheNameOfAFile) {
  const struct {
    const char* what;
    BackupControl control;
    std::vector<std::string> standing;  // names beside a.hc, each a file of the user's
    std::uint64_t highest;              // of the numbered backups among them
    std::vector<std::string> steps;     // from the name of a.hc's new text to its rename
    const char* backup;                 // where its old text is then
  } cases[] = {
      {"first free, NAME~ free", BackupControl::kFirstFree, {}, 0, {"link a.hc as a.hc~"}, "a.hc~"},
      {"first free, NAME~ taken",
       BackupControl::kFirstFree,
       {"a.hc~"},
       0,
       {"link a.hc as a.hc.~1~"},
       "a.hc.~1~"},
      {"first free, NAME~ and a numbered one taken",
       BackupControl::kFirstFree,
       {"a.hc~", "a.hc.~1~", "a.hc.~4~"},
       4,
       {"link a.hc as a.hc.~5~"},
       "a.hc.~5~"},
      {"simple, NAME~ free", BackupControl::kSimple, {}, 0, {"link a.hc as a.hc~"}, "a.hc~"},
      {"simple, NAME~ taken",
       BackupControl::kSimple,
       {"a.hc~"},
       0,
       {"link a.hc as temp.fil~", "rename temp.fil~ over a.hc~"},
       "a.hc~"},
      {"numbered, none yet",
       BackupControl::kNumbered,
       {},
       0,
       {"link a.hc as a.hc.~1~"},
       "a.hc.~1~"},
      {"numbered, after the highest",
       BackupControl::kNumbered,
       {"a.hc.~2~"},
       2,
       {"link a.hc as a.hc.~3~"},
       "a.hc.~3~"},
      {"existing, none numbered", BackupControl::kExisting, {}, 0, {"link a.hc as a.hc~"}, "a.hc~"},
      {"existing, none numbered, NAME~ taken",
       BackupControl::kExisting,
       {"a.hc~"},
       0,
       {"link a.hc as a.hc.~1~"},
       "a.hc.~1~"},
      {"existing, a numbered one",
       BackupControl::kExisting,
       {"a.hc.~1~"},
       1,
       {"link a.hc as a.hc.~2~"},
       "a.hc.~2~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFileSystem fs;
    fs.add("a.hc", "a{b}");
    for (const std::string& name : c.standing) fs.add(name, "the user's own " + name);
    QuietListener quiet;
    Rewriter rewriter(fs);
    Backups backups{c.control};
    if (c.highest > 0) backups.highest["a.hc"] = c.highest;
    Batch batch(fs, quiet, rewriter, 1024, backups);
    batch.add(rewriter.rewrite("a.hc", batch));
    EXPECT_FALSE(batch.close());
    std::vector<std::string> steps = {"open a.hc", "create a.hc", "sync a.hc", "name a.hc"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back("replace a.hc");
    steps.push_back("sync the directory");
    EXPECT_EQ(steps, fs.steps());
    EXPECT_EQ("a{b}", fs.text(c.backup));
    for (const std::string& name : c.standing) {
      if (name != c.backup) {
        EXPECT_EQ("the user's own " + name, fs.text(name));
      }
    }
  }
}

TEST(BatchTest, NumberedBackupsAreFoundByTheirNames) {
  const std::vector<DirectoryEntry> files = {
      {"a.hc"},     {"a.hc.~1~"},  {"a.hc.~12~"}, {"a.hc.~3~"}, {"b.hc.~2~"},
      {"c.hc.~0~"}, {"c.hc.~01~"}, {"c.hc.~x~"},  {"c.hc.~~"},  {"c.hc~"},
      {".~5~"},     {"d.hc.~7~~"}, {"e.~1~.~2~"},
  };
  // Numbers with no digits, other bytes or a leading zero, and names with
  // nothing before the number, are none.
  const std::map<std::string, std::uint64_t> expected = {{"a.hc", 12}, {"b.hc", 2}, {"e.~1~", 2}};
  EXPECT_EQ(expected, numbered_backups(files));
}

}  // namespace
}  // namespace blentwick::testing
