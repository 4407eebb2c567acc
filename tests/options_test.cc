// The options of the built program, as a user would run them: --diff, the
// preview of a run; --backup, a run that keeps each old text; and -, the
// filter on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk_util.h"
#include "process_posix.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

// Scripts of every kind that a diff must carry exactly: CR LF lines, a
// last line without a line end, a brace as the last byte, names with
// spaces, letters outside ASCII and control bytes, blocks many levels
// deep; and files that a run leaves as they are, which a diff does not
// name.
const std::pair<const char*, std::string> kScripts[] = {
    {"a.hc", "main(){print(\"Hello\");if(ready){greet(user);};};\nplain line\n"},
    {"crlf.hc", "f(){\r\n  a;\r\n}\r\nmore\r\nlast}b"},
    {"end brace.hc", "x{y}"},
    {"caf\xc3\xa9.hc", "{}\n\nq{w}\n"},
    {"mid.hc", "one\ntwo\nthree\nfour\nf(){a;}\nsix\nseven\neight\nnine\nten\n"},
    // Changes six lines apart, whose contexts touch, and eight apart, whose
    // do not; the first line and the last.
    {"touching.hc", "a{\n2\n3\n4\n5\n6\n7\nb{\n9\n10\n11\n12\n13\n14\n15\n16\nc}\n"},
    {"tab\tname.hc", "t{u}"},
    {"esc\x1b.hc", "e{f}"},
    {"deep.hc", std::string(40, '{') + "core" + std::string(40, '}') + "\n"},
    {"plain.hc", "no brace\nat all"},
    {"empty.hc", ""},
};

// Copies every file of `from` into `to`.
void copy_files(const std::string& from, const std::string& to) {
  for (const std::string& name : list_dir(from))
    std::filesystem::copy_file(std::filesystem::path(from) / name,
                               std::filesystem::path(to) / name);
}

TEST(OptionsTest, TheDiffAppliedToACopyGivesWhatARunGives) {
  TempDir dir;
  for (const auto& [name, text] : kScripts) write_file(dir.file(name), text);
  write_file(dir.file("read-only.hc"), "a{b}");
  make_read_only(dir.file("read-only.hc"));
  Finished diff = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = {"--diff"}});
  // The read-only file, which a run would refuse, is said, not shown.
  EXPECT_EQ(2, exit_code(diff.status));
  EXPECT_EQ("blentwick: read-only.hc: could not rewrite: it is read-only\n", diff.err);
  // Nothing written, no banner, no key asked for.
  for (const auto& [name, text] : kScripts) EXPECT_TRUE(read_file(dir.file(name)) == text) << name;
  EXPECT_EQ(std::string::npos, diff.out.find("Blentwick"));
  for (const char* unnamed : {"plain.hc", "empty.hc", "read-only.hc"})
    EXPECT_EQ(std::string::npos, diff.out.find(unnamed)) << diff.out;
  // A name with control bytes is quoted, with escapes, as git quotes it:
  // none of them reaches the terminal.
  EXPECT_NE(std::string::npos, diff.out.find("--- \"a/tab\\tname.hc\"\n")) << diff.out;
  EXPECT_NE(std::string::npos, diff.out.find("--- \"a/esc\\033.hc\"\n")) << diff.out;
  EXPECT_EQ(std::string::npos, diff.out.find('\x1b'));

  // Applied by patch and by git, with three lines of context, and with
  // others, each to a copy of its own.
  const struct {
    std::vector<std::string> args;
    const char* apply;
  } appliers[] = {
      {{"--diff"}, "patch -s -p1 -i"},
      {{"--diff"}, "git apply"},
      {{"--diff", "-U", "1"}, "git apply"},
      {{"--diff", "--unified=0"}, "git apply --unidiff-zero"},
      {{"--diff", "-U0"}, "patch -s -p1 -i"},
      {{"--unified", "2", "--diff"}, "patch -s -p1 -i"},
  };
  std::vector<std::unique_ptr<TempDir>> copies;
  for (const auto& applier : appliers) {
    SCOPED_TRACE(applier.args.front() + applier.args.back() + ", " + applier.apply);
    copies.push_back(std::make_unique<TempDir>());
    const TempDir& copy = *copies.back();
    copy_files(dir.path(), copy.path());
    Finished shown =
        run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = applier.args});
    EXPECT_EQ(2, exit_code(shown.status));
    write_file(copy.file("changes.diff"), shown.out);
    EXPECT_TRUE(shell("cd '" + copy.path() + "' && " + applier.apply + " changes.diff 2>&1"))
        << shown.out;
    std::filesystem::remove(copy.file("changes.diff"));
  }
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(2, exit_code(run.status));  // the read-only file
  for (const auto& copy : copies) {
    EXPECT_EQ(list_dir(dir.path()), list_dir(copy->path()));
    for (const std::string& name : list_dir(dir.path()))
      EXPECT_TRUE(read_file(dir.file(name)) == read_file(copy->file(name))) << name;
  }
}

TEST(OptionsTest, TheDiffTellsByItsStatusWhetherARunWouldChangeAnything) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    int status;
  } cases[] = {
      {"no script", {}, 0},
      {"scripts without braces", {{"a.hc", "a b"}, {"b.hc", ""}}, 0},
      {"a script with a brace", {{"a.hc", "a b"}, {"b.hc", "{}"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, text] : c.files) write_file(dir.file(name), text);
    Finished diff = run_blentwick({.dir = dir.path(), .args = {"--diff"}});
    EXPECT_EQ(c.status, exit_code(diff.status));
    EXPECT_EQ("", diff.err);
    EXPECT_EQ(c.status == 0, diff.out.empty()) << diff.out;
  }
}

TEST(OptionsTest, AScriptTheDiffCannotReadOrARunWouldRefuseIsReportedAndTheOthersShown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kUser = 4005;
  constexpr gid_t kOtherGroup = 4343;
  TempDir programs;
  const std::string program = program_for_others(programs.path());
  TempDir dir;
  ASSERT_EQ(0, chown(dir.path().c_str(), kUser, kUser));
  // Unreadable; shown; not the user's to write; read-only; not the user's,
  // but with no brace, so that a run would not touch it; the user's to
  // write, but another's, on which no lease is to be had; the user's, in a
  // group the user is not in, which a new text could not have.
  const struct {
    const char* name;
    const char* text;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } files[] = {{"a.hc", "x{y}", 0, 0, 0600},
               {"b.hc", "x{y}", kUser, kUser, 0644},
               {"c.hc", "x{y}", 0, 0, 0644},
               {"d.hc", "x{y}", kUser, kUser, 0444},
               {"e.hc", "no brace", 0, 0, 0644},
               {"f.hc", "x{y}", 0, 0, 0666},
               {"g.hc", "x{y}", kUser, kOtherGroup, 0644}};
  for (const auto& file : files) {
    write_file(dir.file(file.name), file.text);
    ASSERT_EQ(0, chown(dir.file(file.name).c_str(), file.owner, file.group));
    ASSERT_EQ(0, chmod(dir.file(file.name).c_str(), file.mode));
  }
  const std::string refusals =
      "blentwick: a.hc: could not open: Permission denied\n"
      "blentwick: c.hc: no permission to write it: left as it is\n"
      "blentwick: d.hc: could not rewrite: it is read-only\n"
      "blentwick: f.hc: could not take a lease on it, as it is not its owner; without one, what "
      "another program writes to it could be lost: left as it is\n"
      "blentwick: g.hc: could not keep its owner and group: Operation not permitted\n";
  Finished diff = run_blentwick(
      {.dir = dir.path(), .args = {"--diff"}, .as = Identity{kUser, kUser}, .program = program});
  EXPECT_EQ(2, exit_code(diff.status));
  EXPECT_EQ(refusals, diff.err);
  EXPECT_EQ(
      "--- a/b.hc\n+++ b/b.hc\n@@ -1 +1,3 @@\n-x{y}\n\\ No newline at end of file\n+x\n+{y\n+}\n"
      "\\ No newline at end of file\n",
      diff.out);
  // The run refuses the same files, in the same words, and lays out the one
  // shown.
  Finished run =
      run_blentwick({.dir = dir.path(), .as = Identity{kUser, kUser}, .program = program});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ(refusals, run.err);
  EXPECT_EQ("x\n{y\n}", read_file(dir.file("b.hc")));
}

TEST(OptionsTest, WhereARunWouldStopBeforeItsBannerSoDoesThePreview) {
  const struct {
    const char* what;
    const char* shell;  // run in the directory, to set it up
    bool as_another_user;
    const char* problem;  // after "blentwick: "
  } cases[] = {
      {"a temp.fil left by an earlier run", "echo left >temp.fil", false,
       "temp.fil: already exists; an interrupted run may have left it, holding the new text of "
       "a script, or the old text of one with what another program wrote to it: look at it, "
       "move it away and run again"},
      {"a folder the user may not write", "chmod 0755 .", true,
       "DIR: cannot create files in the directory: Permission denied"},
  };
  TempDir programs;
  const std::string program = program_for_others(programs.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_another_user && geteuid() != 0) continue;
    TempDir dir;
    write_file(dir.file("a.hc"), "x{y}");
    ASSERT_TRUE(shell("cd '" + dir.path() + "' && " + c.shell));
    std::string problem = c.problem;
    if (problem.starts_with("DIR"))
      problem.replace(0, 3, std::filesystem::path(dir.path()).filename().string());
    const std::optional<Identity> as =
        c.as_another_user ? std::optional<Identity>(Identity{4005, 4005}) : std::nullopt;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--diff"}, std::vector<std::string>{}}) {
      Finished run = run_blentwick({.dir = dir.path(), .args = args, .as = as, .program = program});
      EXPECT_EQ(2, exit_code(run.status));
      EXPECT_EQ("", run.out);
      EXPECT_EQ("blentwick: " + problem + "\n", run.err);
      EXPECT_EQ("x{y}", read_file(dir.file("a.hc")));
    }
  }
}

TEST(OptionsTest, ABackupKeepsEachRewrittenFilesOldTextBesideItAndOverwritesNothing) {
  TempDir dir;
  // The old text, with its rights and times.
  write_file(dir.file("a.hc"), "a{b}");
  ASSERT_EQ(0, chmod(dir.file("a.hc").c_str(), 0640));
  ASSERT_TRUE(shell("touch -d '2020-01-01 12:00' '" + dir.file("a.hc") + "'"));
  const struct stat before = stat_of(dir.file("a.hc"));
  // Files that keep their text, and get no backup.
  write_file(dir.file("plain.hc"), "no brace");
  write_file(dir.file("read-only.hc"), "x{y}");
  make_read_only(dir.file("read-only.hc"));
  // Where NAME~ stands, a file of the user's own or a folder, the old text
  // takes the first numbered name.
  write_file(dir.file("b.hc"), "b{c}");
  std::filesystem::create_directory(dir.file("b.hc~"));
  write_file(dir.file("d.hc"), "d{e}");
  write_file(dir.file("d.hc~"), "the user's own");
  // A backup that is another name of its file already: it stays so, and
  // is no other name that keeps the old text.
  write_file(dir.file("c.hc"), "c{d}");
  ASSERT_EQ(0, link(dir.file("c.hc").c_str(), dir.file("c.hc~").c_str()));
  const struct stat linked = stat_of(dir.file("c.hc"));
  // A backup that cannot be made: NAME~ taken, and no longer name fits.
  const std::string longest = std::string(251, 'e') + ".hc";
  write_file(dir.file(longest), "e{f}");
  write_file(dir.file(longest + "~"), "taken");

  Finished run = run_blentwick({.dir = dir.path(), .args = {"--backup"}});

  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ(banner() +
                "Patching a.hc..... 2 changes.\n"
                "Patching b.hc..... 2 changes, old text kept as b.hc.~1~.\n"
                "Patching c.hc..... 2 changes.\n"
                "Patching d.hc..... 2 changes, old text kept as d.hc.~1~.\n"
                "Patching " +
                longest +
                "..... left unchanged.\n"
                "Patching plain.hc..... 0 changes.\n"
                "Patching read-only.hc..... left unchanged.\n"
                "\n7 total files.\n8 total changes.\n2 files left unchanged.\n",
            run.out);
  EXPECT_EQ("blentwick: " + longest +
                ": could not keep its old text as its backup; left as it is: File name too long\n"
                "blentwick: read-only.hc: could not rewrite: it is read-only\n",
            run.err);
  EXPECT_EQ("a\n{b\n}", read_file(dir.file("a.hc")));
  EXPECT_EQ("a{b}", read_file(dir.file("a.hc~")));
  const struct stat kept = stat_of(dir.file("a.hc~"));
  EXPECT_EQ(before.st_ino, kept.st_ino);  // the old file itself: no byte copied
  EXPECT_EQ(before.st_mode, kept.st_mode);
  EXPECT_EQ(before.st_uid, kept.st_uid);
  EXPECT_EQ(before.st_mtim.tv_sec, kept.st_mtim.tv_sec);
  EXPECT_EQ("b{c}", read_file(dir.file("b.hc.~1~")));
  EXPECT_EQ("d{e}", read_file(dir.file("d.hc.~1~")));
  EXPECT_EQ("the user's own", read_file(dir.file("d.hc~")));
  EXPECT_EQ("c\n{d\n}", read_file(dir.file("c.hc")));
  EXPECT_EQ(linked.st_ino, stat_of(dir.file("c.hc~")).st_ino);
  EXPECT_EQ("e{f}", read_file(dir.file(longest)));
  // Nothing of the run's own is left.
  EXPECT_EQ((std::vector<std::string>{"a.hc", "a.hc~", "b.hc", "b.hc.~1~", "b.hc~", "c.hc", "c.hc~",
                                      "d.hc", "d.hc.~1~", "d.hc~", longest, longest + "~",
                                      "plain.hc", "read-only.hc"}),
            list_dir(dir.path()));

  // Run again, after an edit that runs a block into a.hc: the first run's
  // backup stands, and the edited text takes the next name. A later run
  // takes no backup for a script.
  write_file(dir.file("a.hc"), read_file(dir.file("a.hc")) + "g(){h;}");
  Finished again = run_blentwick({.dir = dir.path(), .args = {"--backup"}});
  EXPECT_EQ(std::string::npos, again.out.find("a.hc~")) << again.out;
  EXPECT_NE(std::string::npos,
            again.out.find("Patching a.hc..... 4 changes, old text kept as a.hc.~1~.\n"))
      << again.out;
  EXPECT_NE(std::string::npos, again.out.find("Patching b.hc..... already laid out.\n"));
  EXPECT_EQ("a{b}", read_file(dir.file("a.hc~")));
  EXPECT_EQ("a\n{b\n}g(){h;}", read_file(dir.file("a.hc.~1~")));
  EXPECT_EQ("b{c}", read_file(dir.file("b.hc.~1~")));
  EXPECT_FALSE(exists(dir.file("b.hc.~2~")));
}

TEST(OptionsTest, EachBackupControlChoosesItsNameAndOnlySimpleTakesTheNameOfAFile) {
  // a.hc, beside a.hc~ and a.hc.~2~ of the user's own.
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* backup;  // where the old text goes; "" for nowhere
    const char* line;    // a.hc's, after its first half
  } cases[] = {
      {{"--backup"}, {}, "a.hc.~3~", "2 changes, old text kept as a.hc.~3~."},
      {{"--backup=numbered"}, {}, "a.hc.~3~", "2 changes, old text kept as a.hc.~3~."},
      {{"--backup=t"}, {}, "a.hc.~3~", "2 changes, old text kept as a.hc.~3~."},
      {{"--backup=existing"}, {}, "a.hc.~3~", "2 changes, old text kept as a.hc.~3~."},
      {{"--backup=nil"}, {}, "a.hc.~3~", "2 changes, old text kept as a.hc.~3~."},
      {{"--backup=simple"}, {}, "a.hc~", "2 changes."},
      {{"--backup=never"}, {}, "a.hc~", "2 changes."},
      {{"--backup=none"}, {}, "", "2 changes."},
      {{"--backup=off"}, {}, "", "2 changes."},
      {{"--backup"}, {{"VERSION_CONTROL", "simple"}}, "a.hc~", "2 changes."},
      {{"--backup=t"},
       {{"VERSION_CONTROL", "never"}},
       "a.hc.~3~",
       "2 changes, old text kept as a.hc.~3~."},
      {{"--backup", "--suffix=.orig"}, {}, "a.hc.orig", "2 changes, old text kept as a.hc.orig."},
      {{"--suffix", ".orig"}, {}, "a.hc.orig", "2 changes, old text kept as a.hc.orig."},
      {{"--backup"},
       {{"SIMPLE_BACKUP_SUFFIX", ".bak"}},
       "a.hc.bak",
       "2 changes, old text kept as a.hc.bak."},
      {{"--suffix=.orig"},
       {{"SIMPLE_BACKUP_SUFFIX", ".bak"}},
       "a.hc.orig",
       "2 changes, old text kept as a.hc.orig."},
      // A suffix the Unix tools would not take gives way to "~".
      {{"--backup=simple", "--suffix="}, {}, "a.hc~", "2 changes."},
      {{"--backup=simple", "--suffix=/tmp"}, {}, "a.hc~", "2 changes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "") +
                 (c.environment.empty() ? "" : " " + c.environment.front().first));
    TempDir dir;
    write_file(dir.file("a.hc"), "a{b}");
    write_file(dir.file("a.hc~"), "the user's own");
    write_file(dir.file("a.hc.~2~"), "an older backup");
    Finished run = run_blentwick({.dir = dir.path(), .args = c.args, .environment = c.environment});
    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    EXPECT_EQ(banner() + "Patching a.hc..... " + c.line + "\n\n1 total files.\n2 total changes.\n",
              run.out);
    EXPECT_EQ("a\n{b\n}", read_file(dir.file("a.hc")));
    if (*c.backup != '\0') {
      EXPECT_EQ("a{b}", read_file(dir.file(c.backup)));
    }
    if (std::string(c.backup) != "a.hc~") {
      EXPECT_EQ("the user's own", read_file(dir.file("a.hc~")));
    }
    EXPECT_EQ("an older backup", read_file(dir.file("a.hc.~2~")));
    std::vector<std::string> names = {"a.hc", "a.hc.~2~", "a.hc~"};
    if (*c.backup != '\0' && std::string(c.backup) != "a.hc~") names.push_back(c.backup);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, list_dir(dir.path()));
  }
}

TEST(OptionsTest, DashLaysOutStandardInputOntoStandardOutputAndTouchesNoFile) {
  using namespace std::string_literals;
  const std::string inputs[] = {
      "", "a{b}c", "x\r\n{\x1a\0b}\r\n\xff tail"s, "}", std::string(300, '{'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    Finished run = run_blentwick({.dir = dir.path(), .input = input, .args = {"-"}});
    EXPECT_EQ(0, exit_code(run.status));
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(laid_out(input) == run.out);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
  }
}

TEST(OptionsTest, DashKeepsItsMemoryWhateverTheInputsSize) {
  // (Not under the sanitizers, whose shadow memory and quarantine of freed
  // blocks stand above any bound of the program's own: their preset
  // leaves it out.)
  TempDir dir;
  // The input in a file, so that the test holds none of it as it starts
  // the program, which takes its memory as it starts.
  write_file(dir.file("input"), script(std::size_t{64} << 20, 9));
  Finished run = run_blentwick({.dir = dir.path(), .input_file = dir.file("input"), .args = {"-"}});
  EXPECT_EQ(0, exit_code(run.status));
  EXPECT_LT(run.peak_memory_kib, 32 << 10);
  EXPECT_TRUE(laid_out(read_file(dir.file("input"))) == run.out);
}

TEST(OptionsTest, ShortOfMemoryTheFilterAndThePreviewSaySoAndTouchNothing) {
  // (Not under the sanitizers, as above.) The smallest bound on the
  // program's memory at which it starts and answers: the filter wants
  // more than that for its blocks, and the preview a little more.
  TempDir dir;
  write_file(dir.file("a.hc"), "a{b}");
  rlim_t floor = 0;
  for (rlim_t kib = 4096; kib < 16384 && floor == 0; kib += 32) {
    Finished run = run_blentwick(
        {.dir = dir.path(), .args = {"--version"}, .limits = {{RLIMIT_AS, kib << 10}}});
    if (exit_code(run.status) == 0) floor = kib;
  }
  ASSERT_NE(0u, floor) << "the program never started under a bound of 16 MiB";
  for (const char* option : {"-", "--diff"}) {
    SCOPED_TRACE(option);
    Finished run = run_blentwick({.dir = dir.path(),
                                  .input = "a{b}",
                                  .args = {option},
                                  .limits = {{RLIMIT_AS, floor << 10}}});
    EXPECT_EQ(2, exit_code(run.status)) << run.err;
    EXPECT_EQ("blentwick: not enough memory to go on\n", run.err);
    EXPECT_EQ("a{b}", read_file(dir.file("a.hc")));
  }
}

TEST(OptionsTest, DashReportsAStreamThatFails) {
  TempDir dir;
  Finished full = run_blentwick(
      {.dir = dir.path(), .input = "a{b}", .args = {"-"}, .output_to_full_device = true});
  EXPECT_EQ(2, exit_code(full.status));
  EXPECT_EQ("blentwick: standard output: could not write: No space left on device\n", full.err);
  // An input that never ends is read no further once the output fails.
  Process endless(
      {.dir = dir.path(), .input_file = "/dev/zero", .args = {"-"}, .output_to_full_device = true});
  const std::optional<int> status = endless.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "still reading after 20 s";
  EXPECT_EQ(2, exit_code(*status));
  EXPECT_EQ("blentwick: standard output: could not write: No space left on device\n",
            endless.err());
  Finished closed = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = {"-"}});
  EXPECT_EQ(2, exit_code(closed.status));
  EXPECT_EQ("blentwick: standard input: could not read: Bad file descriptor\n", closed.err);
}

}  // namespace
}  // namespace blentwick::testing
