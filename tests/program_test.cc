// The built program, run in scratch directories, on the rules that every
// system shares: the same cases on each, with its console's line ends.
// What is one system's own is in cli_test.cc and windows_test.cc.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The harness that starts the program on the system the tests are built
// for, process_posix.h or process_win32.h, as CMake chooses.
#include BLENTWICK_PROCESS_H
#include "test_util.h"

namespace blentwick::testing {
namespace {

std::string lines(std::string_view text) { return with_line_ends(text, kConsoleLineEnd); }

TEST(ProgramTest, WorkedExample) {
  TempDir dir;
  for (const ScriptFile& file : kWorkedExample) write_file(dir.file(file.name), file.before);
  Finished run = run_blentwick({.dir = dir.path(), .input = "k"});
  EXPECT_EQ(0, exit_code(run.status));
  EXPECT_EQ(banner(kConsoleLineEnd) + lines(kWorkedExampleLines), run.out);
  EXPECT_EQ("", run.err);
  // The files themselves are bytes: line feeds alone, nothing translated.
  for (const ScriptFile& file : kWorkedExample)
    EXPECT_EQ(file.after, read_file(dir.file(file.name))) << file.name;
  EXPECT_EQ((std::vector<std::string>{"A.HC", "B.HC"}), list_dir(dir.path()));
}

TEST(ProgramTest, ALargeFileLaidOutInPiecesOnEveryCoreIsLaidOutAsAWhole) {
  const std::string text = script_across_windows();
  TempDir dir;
  write_file(dir.file("big.hc"), text);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  EXPECT_TRUE(read_file(dir.file("big.hc")) == laid_out(text));
}

TEST(ProgramTest, NoConsentTouchesNothing) {
  const std::pair<const char*, std::optional<std::string>> answers[] = {
      {"ESC", "\x1b"},
      {"ESC then more", "\x1bq"},
      {"end of input", ""},
      {"closed input, or the null device", std::nullopt}};
  for (const auto& [what, input] : answers) {
    SCOPED_TRACE(what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    Finished run = run_blentwick({.dir = dir.path(), .input = input});
    EXPECT_EQ(1, exit_code(run.status));
    EXPECT_EQ(banner(kConsoleLineEnd) + lines("Exiting.\n"), run.out);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(ProgramTest, WithNoTerminalAKeyWithItsLineEndGoesOnAndATextIsRefused) {
  // Standard input as cron, a service or a script gives it, with no
  // terminal to ask; a text is what `blentwick < main.hc` gives, meant for
  // `blentwick -`.
  const struct {
    const char* what;
    std::string input;
    bool goes_on;
  } cases[] = {
      {"echo |", "\n", true},
      {"echo y |", "y\n", true},
      {"yes |", "y\ny\ny\ny\n", true},
      {"echo. | in cmd", "\r\n", true},
      {"a text", "main(){go;}\n", false},
      {"a word", "ok\n", false},
      {"an empty line, then a text", "\nmain(){go;}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    Finished run = run_blentwick({.dir = dir.path(), .input = c.input});
    EXPECT_EQ(c.goes_on ? 0 : 2, exit_code(run.status));
    EXPECT_EQ(c.goes_on ? "\n{\n}" : "{}", read_file(dir.file("a.hc")));
    if (!c.goes_on) {
      EXPECT_EQ(banner(kConsoleLineEnd), run.out);
      EXPECT_EQ(lines("blentwick: standard input holds a text, not a key: to lay out a text, run "
                      "'blentwick -'; nothing was touched\n"),
                run.err);
      EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
    }
  }
}

TEST(ProgramTest, ALeftoverScratchFileStopsTheRunBeforeTheBanner) {
  // temp.fil~ is a name of a run with a backup alone.
  const struct {
    const char* left;
    std::vector<std::string> args;
  } cases[] = {{"temp.fil", {}}, {"temp.fil", {"--backup"}}, {"temp.fil~", {"--backup"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + (c.args.empty() ? "" : " " + c.args[0]));
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    write_file(dir.file(c.left), "left by a killed run");
    // No key is read: with no input it would say stop.
    Finished run = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = c.args});
    EXPECT_EQ(2, exit_code(run.status));
    EXPECT_EQ("", run.out);
    EXPECT_EQ(lines("blentwick: " + std::string(c.left) +
                    ": already exists; an interrupted run may have left it, holding the new "
                    "text of a script, or the old text of one with what another program wrote "
                    "to it: look at it, move it away and run again\n"),
              run.err);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ("left by a killed run", read_file(dir.file(c.left)));
  }
}

}  // namespace
}  // namespace blentwick::testing
