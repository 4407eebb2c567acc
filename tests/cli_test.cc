// The built program, run in scratch directories, on what is POSIX's own or
// needs its means (users, pipes, FIFOs, links); program_test.cc has the rest.
#include "cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "process_posix.h"
#include "run.h"
#include "system_files.h"
#include "test_util.h"
#include "version.h"

namespace blentwick::testing {
namespace {

// notes.txt lacks the script suffix, so nothing is patched; the listing then shows the run left no
// temp.fil or other file behind.
TEST(CliTest, NoMatchPrintsOnlyTheSummary) {
  TempDir dir;
  write_file(dir.file("notes.txt"), "{}");
  Finished run = run_blentwick({.dir = dir.path(), .input = "\n"});
  EXPECT_EQ(0, exit_code(run.status));
  EXPECT_EQ(banner() + "\n0 total files.\n0 total changes.\n", run.out);
  EXPECT_EQ((std::vector<std::string>{"notes.txt"}), list_dir(dir.path()));
}

TEST(CliTest, OnlyVisibleRegularScriptFilesAreRewritten) {
  TempDir dir;
  // Each differs from a visible NAME.hc by its suffix, a leading dot or a trailing ~; target is
  // also the symlink's target, so its unchanged text shows the link was not followed.
  const char* untouched[] = {"a.hcx", "a.h", "ahc", ".hidden.hc", "temp.fil.hc~", "target"};
  for (const char* name : untouched) write_file(dir.file(name), "{}");
  ASSERT_EQ(0, mkdir(dir.file("x.hc").c_str(), 0755));
  ASSERT_EQ(0, symlink("target", dir.file("link.hc").c_str()));
  ASSERT_EQ(0, mkfifo(dir.file("pipe.hc").c_str(), 0644));
  // The suffix is matched whatever its case.
  write_file(dir.file("Mixed.Hc"), "{}");

  // x.hc, a directory, and pipe.hc, a FIFO, get no line at all; the link is counted among the 2
  // files, and the 2 changes are Mixed.Hc's alone.
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0, exit_code(run.status));
  // A link is not followed, and says so.
  EXPECT_EQ(banner() +
                "Patching Mixed.Hc..... 2 changes.\n"
                "Patching link.hc..... a symbolic link, not followed.\n"
                "\n2 total files.\n2 total changes.\n",
            run.out);
  EXPECT_EQ("", run.err);
  for (const char* name : untouched) EXPECT_EQ("{}", read_file(dir.file(name))) << name;
  EXPECT_EQ("\n{\n}", read_file(dir.file("Mixed.Hc")));
}

TEST(CliTest, FilesAreTakenInByteOrderAndNamesShownSafely) {
  TempDir dir;
  // Byte order puts B (0x42) before a (0x61); the escape byte is printed as the text \x1b, so no
  // raw control byte reaches the terminal. Empty files give 0 changes.
  for (const char* name : {"b.hc", "B.hc", "a.hc", "esc\x1b[2J.hc"}) write_file(dir.file(name), "");
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(banner() +
                "Patching B.hc..... 0 changes.\n"
                "Patching a.hc..... 0 changes.\n"
                "Patching b.hc..... 0 changes.\n"
                "Patching esc\\x1b[2J.hc..... 0 changes.\n"
                "\n4 total files.\n0 total changes.\n",
            run.out);
}

// A stream whose writes and close fail as the test says, with EIO.
std::FILE* failing_stream(bool writes_fail, bool close_fails) {
  // Owned by the stream: the close callback deletes it, so each stream must be closed exactly
  // once.
  struct Failures {
    bool writes;
    bool close;
  };
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
    // Reports every byte as taken, so in that case only the close can fail.
    if (!static_cast<Failures*>(cookie)->writes) return static_cast<ssize_t>(size);
    errno = EIO;
    return -1;
  };
  io.close = [](void* cookie) {
    const bool fails = static_cast<Failures*>(cookie)->close;
    delete static_cast<Failures*>(cookie);
    errno = EIO;
    return fails ? -1 : 0;
  };
  // fopencookie, a GNU extension, passes the cookie to both callbacks.
  return fopencookie(new Failures{writes_fail, close_fails}, "w", io);
}

// close_output closes out and returns the final status: a failed close raises a clean run to
// kStatusTrouble and leaves a stopped one stopped, but is not reported once an earlier write has
// failed.
TEST(CliTest, AFailingCloseOfStandardOutputIsReported) {
  const struct {
    const char* what;
    bool write_fails;
    bool close_fails;
    int status;  // of the run, before the close
    int after;
    bool reported;
  } cases[] = {
      {"a clean run", false, true, kStatusClean, kStatusTrouble, true},
      {"a run that left a file unchanged", false, true, kStatusTrouble, kStatusTrouble, true},
      {"a run stopped at the key", false, true, kStatusStopped, kStatusStopped, true},
      {"a close that succeeds", false, false, kStatusClean, kStatusClean, false},
      // Reported as a failed write already.
      {"a write that failed before", true, true, kStatusTrouble, kStatusTrouble, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* out = failing_stream(c.write_fails, c.close_fails);
    ASSERT_NE(nullptr, out);
    std::fputs("Exiting.\n", out);
    // The flush drives the write callback now, so with write_fails the stream's error flag is set
    // before close_output sees it.
    std::fflush(out);
    TempDir dir;
    // A real file, so the report can be read back below.
    std::FILE* err = std::fopen(dir.file("err").c_str(), "w");
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(c.after, close_output(out, err, c.status));
    std::fclose(err);
    EXPECT_EQ(c.reported ? "blentwick: standard output: could not close: Input/output error\n" : "",
              read_file(dir.file("err")));
  }
}

TEST(CliTest, AReadOnlyFileEndsWithStatusTwo) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  // With no write permission for anyone, the run leaves a.hc as it was and ends with status 2.
  ASSERT_EQ(0, chmod(dir.file("a.hc").c_str(), 0444));
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  EXPECT_EQ("blentwick: a.hc: could not rewrite: it is read-only\n", run.err);
}

TEST(CliTest, ADirectoryWhereNoFileCanBeMadeOrReplacedStopsTheRunBeforeTheBanner) {
  // Root is needed to run the program as user 4002 and to set the append-only flag.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user, and to set inode flags";
  TempDir programs;
  const std::string program = program_for_others(programs.path());
  const struct {
    const char* what;
    const char* chmod_or_chattr;  // what is done to the directory
    const char* undo;             // so that the directory can go
    std::optional<Identity> as;
    const char* problem;
  } cases[] = {
      {"the user may not write in it", "chmod 0555", "chmod 0755", Identity{4002, 4002},
       "cannot create files in the directory: Permission denied"},
      // A temp.fil named there could not be removed, nor renamed over a file.
      {"append-only", "chattr +a", "chattr -a", std::nullopt,
       "cannot replace files in the directory: it is append-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    // Writable by anyone, so only the directory stops user 4002.
    ASSERT_EQ(0, chmod(dir.file("a.hc").c_str(), 0666));
    // If the command fails, the case is marked failed and skipped, so no run goes over an
    // unchanged directory.
    if (std::system((std::string(c.chmod_or_chattr) + " " + dir.path() + " 2>/dev/null").c_str()) !=
        0) {
      ADD_FAILURE() << "could not " << c.chmod_or_chattr << " the directory";
      continue;
    }
    // No input to read: a run that asked for the key would stop with
    // status 1.
    Finished run =
        run_blentwick({.dir = dir.path(), .input = std::nullopt, .as = c.as, .program = program});
    // Undone before any check, so an append-only directory, whose entries cannot be removed, does
    // not outlive the test.
    EXPECT_EQ(0, std::system((std::string(c.undo) + " " + dir.path()).c_str()));
    EXPECT_EQ(2, exit_code(run.status));
    // Empty output shows the run stopped before its banner, and the listing shows no temp.fil was
    // made.
    EXPECT_EQ("", run.out);
    EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() + ": " +
                  c.problem + "\n",
              run.err);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(CliTest, ASecondRunStopsAtOnceWhileTheFirstWaitsAtItsBannerOrWorks) {
  TempDir dir;
  write_file(dir.file("a.hc"), "a(){b;}");
  // input_later leaves the first run waiting at its key while it holds the directory's lock.
  Process first({.dir = dir.path(), .input_later = true});
  // The banner alone on its output shows it has reached its key.
  wait_until(std::chrono::seconds(20), [&] { return first.out() == banner(); });
  ASSERT_EQ(banner(), first.out());

  // Finishes while the first still waits: the lock is refused rather than waited for.
  Finished second = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(2, exit_code(second.status));
  EXPECT_EQ("", second.out);
  EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() +
                ": could not lock the directory: another blentwick is at work in it\n",
            second.err);
  EXPECT_EQ("a(){b;}", read_file(dir.file("a.hc")));

  // Answering the key lets the first run go on; a single layout of a(){b;} shows the second
  // rewrote nothing.
  first.type("y\n");
  EXPECT_EQ(0, exit_code(first.wait()));
  // Laid out once, not twice.
  EXPECT_EQ("a()\n{b;\n}", read_file(dir.file("a.hc")));
}

TEST(CliTest, TheFoldersNamedAreLaidOutInTurnUnderOneBannerAndOneSummary) {
  TempDir top;
  ASSERT_EQ(0, mkdir(top.file("one").c_str(), 0755));
  ASSERT_EQ(0, mkdir(top.file("two").c_str(), 0755));
  write_file(top.file("one/a.hc"), "a{b}");
  write_file(top.file("two/b.hc"), "x{y}");
  write_file(top.file("two/c.hc"), "done");
  write_file(top.file("here.hc"), "{}");  // the current folder's, not named
  // --diff changes nothing and ends with 1 here; each header names the file by its folder as
  // given, in argument order.
  Finished diff =
      run_blentwick({.dir = top.path(), .input = std::nullopt, .args = {"--diff", "two", "one"}});
  EXPECT_EQ(1, exit_code(diff.status));
  EXPECT_NE(std::string::npos, diff.out.find("--- a/two/b.hc\n+++ b/two/b.hc\n")) << diff.out;
  EXPECT_NE(std::string::npos, diff.out.find("--- a/one/a.hc\n+++ b/one/a.hc\n")) << diff.out;
  EXPECT_LT(diff.out.find("two/b.hc"), diff.out.find("one/a.hc"));
  // one/ with its slash is shown as one/a.hc, not one//a.hc; the diff before left every text old,
  // so both changed files still count 2 changes each.
  Finished run = run_blentwick({.dir = top.path(), .args = {"two", "one/"}});
  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  // In the order given, each file named in its folder as the folder was
  // given; one banner, one key, one summary.
  EXPECT_EQ(banner() +
                "Patching two/b.hc..... 2 changes.\n"
                "Patching two/c.hc..... 0 changes.\n"
                "Patching one/a.hc..... 2 changes.\n"
                "\n3 total files.\n4 total changes.\n",
            run.out);
  EXPECT_EQ("a\n{b\n}", read_file(top.file("one/a.hc")));
  EXPECT_EQ("x\n{y\n}", read_file(top.file("two/b.hc")));
  // here.hc lies in the current folder, which is not taken once folders are named.
  EXPECT_EQ("{}", read_file(top.file("here.hc")));
}

TEST(CliTest, AFolderThatCannotBeTakenStopsTheRunBeforeItsBanner) {
  TempDir top;
  ASSERT_EQ(0, mkdir(top.file("one").c_str(), 0755));
  ASSERT_EQ(0, mkdir(top.file("locked").c_str(), 0755));
  write_file(top.file("one/a.hc"), "a{b}");
  write_file(top.file("file"), "not a folder");
  // Each case names a good folder first, so the later failure must stop the whole run before
  // anything in one is touched.
  const struct {
    std::vector<std::string> args;
    std::string problem;  // after "blentwick: "
  } cases[] = {
      {{"one", "missing"}, "missing: could not open the directory: No such file or directory"},
      {{"one", "file"}, "file: could not open the directory: Not a directory"},
      {{"one", "./one"}, "./one: named twice: the run would lay it out twice"},
      {{"one", "locked"},
       "locked: could not lock the directory: another blentwick is at work in it"},
  };
  // Another run holds the folder "locked", as a first run holds it.
  SystemFileSystem first(top.file("locked"));
  ASSERT_FALSE(first.lock_directory());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    for (const bool diff : {false, true}) {
      std::vector<std::string> args = c.args;
      // --diff changes nothing, yet it still refuses every one of these folders.
      if (diff) args.insert(args.begin(), "--diff");
      Finished run = run_blentwick({.dir = top.path(), .args = args});
      EXPECT_EQ(2, exit_code(run.status));
      EXPECT_EQ("", run.out);
      EXPECT_EQ("blentwick: " + c.problem + "\n", run.err);
      EXPECT_EQ("a{b}", read_file(top.file("one/a.hc")));
    }
  }
}

TEST(CliTest, ClosedOutputPipeIsReportedAndTheFilesAreStillRewritten) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  // Writing to standard output fails with EPIPE, yet the run goes on and rewrites a.hc; the
  // failure only turns the status to 2.
  Finished run = run_blentwick({.dir = dir.path(), .output_to_closed_pipe = true});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ("blentwick: standard output: could not write: Broken pipe\n", run.err);
  EXPECT_EQ("\n{\n}", read_file(dir.file("a.hc")));
}

TEST(CliTest, HelpAndVersionAnswerWithoutTouchingAnything) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Usage: blentwick [--backup[=CONTROL]] [--suffix=SUFFIX] [FOLDER]...\n"},
      {{"-h"}, "Usage: blentwick [--backup[=CONTROL]] [--suffix=SUFFIX] [FOLDER]...\n"},
      {{"--version", "--help"}, "blentwick " + std::string(kVersion) + "\n"},
      {{"--diff", "--help"},
       "Usage: blentwick [--backup[=CONTROL]] [--suffix=SUFFIX] [FOLDER]...\n"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(args.front());
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    // No standard input: a run that went on to ask for its key would end with 1, not 0.
    Finished run = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = args});
    EXPECT_EQ(0, exit_code(run.status));
    // Only the first line is compared: --version wins over a later --help, and --help over an
    // earlier --diff.
    EXPECT_EQ(first_line, run.out.substr(0, run.out.find('\n') + 1));
    EXPECT_EQ("", run.err);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(CliTest, VersionAndHelpInTheUsualForms) {
  TempDir dir;
  Finished version = run_blentwick({.dir = dir.path(), .args = {"--version"}});
  EXPECT_EQ("blentwick " + std::string(kVersion) +
                "\n"
                "Copyright (C) 2026 The Blentwick developers.\n"
                "License MIT: <https://opensource.org/license/mit>.\n"
                "This is free software: you are free to change and redistribute it.\n"
                "There is NO WARRANTY, to the extent permitted by law.\n",
            version.out);
  Finished help = run_blentwick({.dir = dir.path(), .args = {"--help"}});
  // No address to report to while the project has none of its own.
  EXPECT_TRUE(help.out.ends_with("\nMore in the manual (man blentwick) and the README.\n"))
      << help.out;
  // "--" alone is no argument: the run goes on to its banner.
  Finished dashes = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = {"--"}});
  EXPECT_EQ(1, exit_code(dashes.status));
  EXPECT_EQ(banner() + "Exiting.\n", dashes.out);
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    // The output device takes no bytes (ENOSPC), so the text cannot be written and the run reports
    // it and ends with 2.
    Finished full =
        run_blentwick({.dir = dir.path(), .args = {arg}, .output_to_full_device = true});
    EXPECT_EQ(2, exit_code(full.status));
    EXPECT_EQ("blentwick: standard output: could not write: No space left on device\n", full.err);
  }
}

TEST(CliTest, AnyOtherArgumentOrOptionsThatDoNotGoTogetherAreAnErrorAndNothingIsTouched) {
  // A word that is no option names a folder: one that is not there is
  // refused as any folder that cannot be opened.
  const auto not_there = [](const std::string& shown) {
    return shown + ": could not open the directory: No such file or directory";
  };
  const std::string diff = "--diff shows what a run would change, and changes nothing";
  const std::string dash = "- lays out standard input, and touches no file";
  const std::string backup = "--backup keeps the old texts of a run";
  // Each case must end with 2, nothing on standard output and its one complaint: -hX shows an
  // invalid letter is refused even beside -h, and the name with an escape byte is shown escaped as
  // in the listing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"somedir"}, not_there("somedir")},
      {{"--hlep"}, "unrecognized option '--hlep'\nTry 'blentwick --help' for more information."},
      {{"-V"}, "invalid option -- 'V'\nTry 'blentwick --help' for more information."},
      {{"/?"}, not_there("/?")},
      {{"--diff", "somedir"}, not_there("somedir")},
      {{"a\x1b[2Jb"}, not_there("a\\x1b[2Jb")},
      // After "--", nothing is an option.
      {{"--", "--help"}, not_there("--help")},
      {{"--", "--"}, not_there("--")},
      {{"--", "-"}, not_there("-")},
      {{"-", "somedir"},
       "- takes no folder ('somedir'): it lays out standard input, and touches no file (see "
       "--help)"},
      // Two options that do not go together are named in the order given.
      {{"--diff", "-"}, "--diff and - do not go together: " + diff + "; " + dash + " (see --help)"},
      {{"--backup", "--diff"},
       "--backup and --diff do not go together: " + backup + "; " + diff + " (see --help)"},
      {{"-", "--backup"},
       "- and --backup do not go together: " + dash + "; " + backup + " (see --help)"},
      {{"--suffix=.orig", "--diff"},
       "--suffix and --diff do not go together: --suffix names the old texts that a run keeps; " +
           diff + " (see --help)"},
      {{"--diff=yes"}, "option '--diff' takes no argument (see --help)"},
      {{"--diff", "-hX"}, "invalid option -- 'X'\nTry 'blentwick --help' for more information."},
      {{"--diff", "-U"}, "option '-U' requires an argument (see --help)"},
      {{"--backup=sometimes"},
       "invalid argument 'sometimes' for '--backup': valid arguments are 'none', 'off', "
       "'simple', 'never', 'existing', 'nil', 'numbered' and 't' (see --help)"},
      {{"--suffix"}, "option '--suffix' requires an argument (see --help)"},
      {{"-U", "1"}, "-U goes with --diff alone (see --help)"},
      {{"--diff", "--unified=many"}, "invalid context length 'many' (see --help)"},
      {{"--suffix=.hc"},
       "the suffix '.hc' would make each backup a script, which a later run would lay out "
       "(see --help)"},
  };
  for (const auto& [args, complaint] : cases) {
    SCOPED_TRACE(complaint);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    // A newline is given, so a run that wrongly went past its arguments would answer its key and
    // rewrite a.hc, which the checks below would catch.
    Finished run = run_blentwick({.dir = dir.path(), .input = "\n", .args = args});
    EXPECT_EQ(2, exit_code(run.status));
    EXPECT_EQ("", run.out);
    EXPECT_EQ("blentwick: " + complaint + "\n", run.err);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
  // A backup control of the environment that names none is refused as
  // the option's would be.
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  Finished run = run_blentwick(
      {.dir = dir.path(), .args = {"--backup"}, .environment = {{"VERSION_CONTROL", "all"}}});
  EXPECT_EQ(2, exit_code(run.status));
  // Only the start is checked; the list of valid values follows, as for the option.
  EXPECT_TRUE(run.err.starts_with("blentwick: invalid argument 'all' for 'VERSION_CONTROL': "))
      << run.err;
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
}

}  // namespace
}  // namespace blentwick::testing
