#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "recording_file_system.h"
#include "stand_in_file_system.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

TEST(PatchScriptsTest, DirectoryFailuresAreReported) {
  struct DirectoryCase {
    const char* step;  // of the recording file system
    Error error;
    const char* message;     // after the directory's name
    const char* text_after;  // of the one script in the directory
  };
  // A failed listing stops before any file is read, so a.hc keeps "{}". A failed directory sync
  // comes after the rename, so a.hc already holds its new text, with a line break before each
  // brace.
  const DirectoryCase cases[] = {
      {"list", {Step::kReadDirectory, EIO}, ": could not read the directory: ", "{}"},
      {"sync the directory",
       {Step::kSyncDirectory, EIO},
       ": could not sync the directory: ",
       "\n{\n}"},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir(true);
    RecordingFileSystem fs;
    fs.add("a.hc", "{}");
    fs.fail(c.step, c.error);
    Printed printed = run_in_process(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    // The folder is labelled by the temporary directory's last component, as folder_label() gives
    // for an unnamed folder.
    const std::string line =
        "blentwick: " + std::filesystem::path(dir.path()).filename().string() + c.message;
    EXPECT_NE(std::string::npos, printed.err.find(line)) << printed.err;
    EXPECT_EQ(c.text_after, fs.text("a.hc"));
  }
}

TEST(PatchScriptsTest, ASecondRunInTheSameDirectoryIsRefusedBeforeItTouchesAnything) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  SystemFileSystem first;
  // lock_directory() returns an empty Status on success. first keeps the lock for the rest of the
  // test.
  ASSERT_FALSE(first.lock_directory());
  SystemFileSystem second;
  Printed printed = run_in_process(second);
  EXPECT_EQ(kStatusTrouble, printed.status);
  // Named by its last component, as the user knows it.
  EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() +
                ": could not lock the directory: another blentwick is at work in it\n",
            printed.err);
  EXPECT_EQ("", printed.out);
  EXPECT_EQ("{}", read_file("a.hc"));
}

TEST(PatchScriptsTest, LeftoverScratchFileStopsTheRunAndIsNeverEmptiedOrFollowed) {
  // As a link, temp.fil points at precious, so reading temp.fil afterwards shows that the target
  // was neither emptied nor written through the link.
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
    Printed printed = run_in_process(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    EXPECT_EQ("", printed.out);
    EXPECT_NE(std::string::npos, printed.err.find("blentwick: temp.fil: already exists"));
    EXPECT_EQ("{}", read_file("a.hc"));
    EXPECT_EQ("the text of an earlier run", read_file("temp.fil"));
  }
}

TEST(PatchScriptsTest, ReadOnlyFilesAreCountedButLeftAlone) {
  const struct {
    int read_only;  // of a.hc, b.hc, c.hc, in that order
    const char* summary_end;
  } cases[] = {
      {1, "1 file left unchanged.\n"},
      {2, "2 files left unchanged.\n"},
      {3, "3 files left unchanged.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_only);
    TempDir dir(true);
    const std::vector<std::string> names = {"a.hc", "b.hc", "c.hc", "d.hc"};
    std::string err;
    // The first read_only files are made read-only, and each one expects one err line and "left
    // unchanged". The rest go from "{x}" to "\n{x\n}", two changes each.
    for (int i = 0; i < 4; ++i) {
      write_file(names[i], "{x}");
      if (i < c.read_only) {
        make_read_only(names[i]);
        err += "blentwick: " + names[i] + ": could not rewrite: it is read-only\n";
      }
    }
    SystemFileSystem fs;
    Printed printed = run_in_process(fs);
    EXPECT_EQ(kStatusTrouble, printed.status);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(i < c.read_only ? "{x}" : "\n{x\n}", read_file(names[i])) << names[i];
    std::string lines;
    for (int i = 0; i < 4; ++i)
      lines += "Patching " + names[i] + "..... " +
               (i < c.read_only ? "left unchanged.\n" : "2 changes.\n");
    // With 1 read-only file, 3 files are rewritten, so the total is 2 * 3 = 6 changes.
    EXPECT_EQ(lines + "\n4 total files.\n" + std::to_string(2 * (4 - c.read_only)) +
                  " total changes.\n" + c.summary_end,
              printed.out);
    EXPECT_EQ(err, printed.err);
    // No scratch or backup file is left in the directory.
    EXPECT_EQ(names, list_dir("."));
  }
}

TEST(PatchScriptsTest, AFileWithNoBraceOrLaidOutAlreadyIsLeftUntouched) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  write_file("done.hc", "f()\n{if(a)\n   {b;\n   }\n}\n\n\n");
  write_file("empty.hc", "");
  write_file("plain.hc", "no braces\r\n");
  write_file("read-only.hc", "none here either");
  // read-only.hc has no brace, so it is untouched rather than left alone, and the run ends clean
  // despite its mode.
  make_read_only("read-only.hc");
  // As the file system keeps it, which may be coarser than the clock.
  const char* const untouched[] = {"done.hc", "empty.hc", "plain.hc", "read-only.hc"};
  for (const char* name : untouched)
    std::filesystem::last_write_time(
        name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000));
  // The time is set, read back from plain.hc and set again on every file, so the later comparison
  // uses the precision the file system stores.
  const auto long_ago = std::filesystem::last_write_time("plain.hc");
  for (const char* name : untouched) std::filesystem::last_write_time(name, long_ago);
  StandInFileSystem fs;
  Printed printed = run_in_process(fs);
  EXPECT_EQ(kStatusClean, printed.status) << printed.err;
  // A new text made for a.hc alone (unnamed where it can be, else named).
  std::set<std::string> made_for;
  // Each create step ends with the file's name after its last space.
  for (const std::string& step : fs.steps())
    if (step.starts_with("create")) made_for.insert(step.substr(step.rfind(' ') + 1));
  EXPECT_EQ(std::set<std::string>{"a.hc"}, made_for);
  EXPECT_EQ("no braces\r\n", read_file("plain.hc"));
  EXPECT_EQ("f()\n{if(a)\n   {b;\n   }\n}\n\n\n", read_file("done.hc"));
  for (const char* name : untouched)
    EXPECT_TRUE(long_ago == std::filesystem::last_write_time(name)) << name;
  EXPECT_EQ(
      "Patching a.hc..... 2 changes.\n"
      "Patching done.hc..... already laid out.\n"
      "Patching empty.hc..... 0 changes.\n"
      "Patching plain.hc..... 0 changes.\n"
      "Patching read-only.hc..... 0 changes.\n"
      "\n5 total files.\n2 total changes.\n",
      printed.out);
  EXPECT_EQ("", printed.err);
}

TEST(PatchScriptsTest, ASecondRunLeavesWhatTheFirstLaidOutAsItIs) {
  // A folder half laid out, as a run stopped by Ctrl-C leaves it, then
  // laid out by a second run, and a third that finds nothing to do.
  TempDir dir(true);
  write_file("a.hc", "main(){print(\"{x}\");if(ready){greet(user);};};\n");
  write_file("b.hc", "f(){if(a){b;}}");
  write_file("c.hc", "}}{a}");
  // Each run on a file system of its own, as each program has its own.
  const auto run = [] {
    SystemFileSystem fs;
    return run_in_process(fs);
  };
  Printed first = run();
  ASSERT_EQ(kStatusClean, first.status) << first.err;
  const std::string a = read_file("a.hc"), b = read_file("b.hc"), c = read_file("c.hc");
  write_file("d.hc", "{a}");  // a script added since
  SystemFileSystem looking;
  // Inode numbers show whether a later run replaced a file, not just whether the text stayed the
  // same.
  const auto inode = [&looking](const char* name) { return looking.look_up(name).value()->id; };
  const auto a_inode = inode("a.hc"), b_inode = inode("b.hc"), c_inode = inode("c.hc");
  // In the second run the three laid-out files are untouched and keep their inodes. d.hc, added in
  // between, gets its two line breaks.
  Printed second = run();
  EXPECT_EQ(kStatusClean, second.status) << second.err;
  EXPECT_EQ(
      "Patching a.hc..... already laid out.\n"
      "Patching b.hc..... already laid out.\n"
      "Patching c.hc..... already laid out.\n"
      "Patching d.hc..... 2 changes.\n"
      "\n4 total files.\n2 total changes.\n",
      second.out);
  EXPECT_EQ(a, read_file("a.hc"));
  EXPECT_EQ(b, read_file("b.hc"));
  EXPECT_EQ(c, read_file("c.hc"));
  EXPECT_EQ(a_inode, inode("a.hc"));
  EXPECT_EQ(b_inode, inode("b.hc"));
  EXPECT_EQ(c_inode, inode("c.hc"));
  EXPECT_EQ("\n{a\n}", read_file("d.hc"));
  // A file edited after its run, with a new block run together, is laid
  // out whole again.
  write_file("b.hc", b + "g(){h;}");
  Printed third = run();
  EXPECT_EQ(kStatusClean, third.status) << third.err;
  EXPECT_NE(std::string::npos, third.out.find("Patching b.hc..... 6 changes.\n")) << third.out;
  EXPECT_NE(std::string::npos, third.out.find("Patching d.hc..... already laid out.\n"));
}

TEST(PatchScriptsTest, FailedStandardOutputIsReportedAndFilesAreStillRewritten) {
  TempDir dir(true);
  write_file("a.hc", "{}");
  write_file("out", "");
  // A stream open only for reading refuses every write.
  std::FILE* refusing = std::fopen("out", "r");
  ASSERT_NE(nullptr, refusing);
  SystemFileSystem fs;
  Printed printed = run_in_process(fs, refusing);
  // The output failure makes the status trouble, yet a.hc is still rewritten.
  EXPECT_EQ(kStatusTrouble, printed.status);
  EXPECT_TRUE(printed.err.starts_with("blentwick: standard output: could not write: "))
      << printed.err;
  EXPECT_EQ("\n{\n}", read_file("a.hc"));
}

}  // namespace
}  // namespace blentwick::testing
