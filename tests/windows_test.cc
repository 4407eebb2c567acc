// The built blentwick.exe, run in scratch directories, on the rules that
// are Windows' own: attributes, console text, wide names, sharing.
#include <gtest/gtest.h>

#include <filesystem>

#include "files.h"
#include "platform_win32_windows.h"
#include "process_win32.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

// UTF-8 bytes through std::u8string into UTF-16, the form the W functions of the Windows API take.
std::wstring wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

constexpr std::string_view kCrLf = "\r\n";

void set_attributes(const std::string& path, DWORD attributes) {
  // A failing ASSERT here returns from this helper only, so the calling test goes on; the code
  // from GetLastError is added to the message.
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), attributes)) << GetLastError();
}

TEST(WindowsTest, CarriageReturnSubstituteAndNulBytesAreKept) {
  using namespace std::string_literals;
  TempDir dir;
  // The s suffix keeps the embedded NUL, where a plain literal would end the string; CR, NUL and
  // 0x1a bytes inside and outside braces must come back exactly where laid_out puts them.
  const std::string text = "a\r\n{\x1a\0b}\r\n\x1a tail"s;
  write_file(dir.file("a.hc"), text);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0u, run.status) << run.err;
  EXPECT_EQ(laid_out(text), read_file(dir.file("a.hc")));
}

TEST(WindowsTest, TheReadOnlyAttributeLeavesAFileUnchanged) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  write_file(dir.file("b.hc"), "{}");
  // Only a.hc is read-only, so status 2 and the message come from it while b.hc is still
  // rewritten.
  set_attributes(dir.file("a.hc"), FILE_ATTRIBUTE_READONLY);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(2u, run.status);
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  EXPECT_EQ("\n{\n}", read_file(dir.file("b.hc")));
  EXPECT_EQ("blentwick: a.hc: could not rewrite: it is read-only\r\n", run.err);
  // Cleared again so the scratch directory can be removed with its files.
  set_attributes(dir.file("a.hc"), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsTest, TheArchiveAndNotIndexedAttributesAreKept) {
  TempDir dir;
  const struct {
    const char* name;
    DWORD attributes;
  } files[] = {
      {"both.hc", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
      {"neither.hc", FILE_ATTRIBUTE_NORMAL},
  };
  // Only these two bits are compared before and after the run, since the other bits read back may
  // differ from those set.
  constexpr DWORD kKept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  for (const auto& file : files) {
    write_file(dir.file(file.name), "{}");
    set_attributes(dir.file(file.name), file.attributes);
    const DWORD set = GetFileAttributesW(wide(dir.file(file.name)).c_str()) & kKept;
    // A file system that does not keep an attribute as given skips the test rather than failing
    // it.
    if (set != (file.attributes & kKept))
      GTEST_SKIP() << "this system keeps no such attributes: " << file.name << " shows " << std::hex
                   << set << " once given " << file.attributes;
  }
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0u, run.status) << run.err;
  for (const auto& file : files) {
    EXPECT_EQ("\n{\n}", read_file(dir.file(file.name))) << file.name;
    EXPECT_EQ(file.attributes & kKept,
              GetFileAttributesW(wide(dir.file(file.name)).c_str()) & kKept)
        << file.name;
  }
}

TEST(WindowsTest, HiddenAndSystemFilesAndDirectoriesAreNotMatched) {
  TempDir dir;
  for (const char* name : {"hidden.hc", "system.hc", "plain.hc"}) write_file(dir.file(name), "{}");
  // A directory whose name matches must not be counted either: the run reports 1 total file,
  // plain.hc alone.
  std::filesystem::create_directory(std::filesystem::path(wide(dir.file("folder.hc"))));
  set_attributes(dir.file("hidden.hc"), FILE_ATTRIBUTE_HIDDEN);
  set_attributes(dir.file("system.hc"), FILE_ATTRIBUTE_SYSTEM);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0u, run.status) << run.err;
  EXPECT_EQ(banner(kCrLf) +
                "Patching plain.hc..... 2 changes.\r\n\r\n1 total files.\r\n2 total changes.\r\n",
            run.out);
  EXPECT_EQ("{}", read_file(dir.file("hidden.hc")));
  EXPECT_EQ("{}", read_file(dir.file("system.hc")));
  // Cleared so the removal of the scratch directory is not held up by these attributes.
  set_attributes(dir.file("hidden.hc"), FILE_ATTRIBUTE_NORMAL);
  set_attributes(dir.file("system.hc"), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsTest, SlashQuestionMarkAsksForHelpAndOtherArgumentsAreErrors) {
  TempDir dir;
  write_file(dir.file("a.hc"), "{}");
  // /? must print the usage with CRLF line ends and exit with 0; the help must name Ctrl-Z and
  // hold no "man ".
  Finished help = run_blentwick({.dir = dir.path(), .input = std::nullopt, .args = {"/?"}});
  EXPECT_EQ(0u, help.status);
  EXPECT_TRUE(help.out.starts_with(
      "Usage: blentwick [--backup[=CONTROL]] [--suffix=SUFFIX] [FOLDER]...\r\n"))
      << help.out;
  EXPECT_NE(std::string::npos, help.out.find("blentwick -h | --help | /? | --version\r\n"))
      << help.out;
  EXPECT_NE(std::string::npos, help.out.find("Ctrl-Z")) << help.out;
  // No manual pages on Windows.
  EXPECT_EQ(std::string::npos, help.out.find("man ")) << help.out;
  // Any other word names a folder, which must be there.
  Finished wrong = run_blentwick({.dir = dir.path(), .args = {"somedir"}});
  // A folder that is not there gives status 2 and nothing on standard output, not even the banner,
  // and a.hc in the current folder keeps its bytes.
  EXPECT_EQ(2u, wrong.status);
  EXPECT_EQ("", wrong.out);
  EXPECT_TRUE(wrong.err.starts_with("blentwick: somedir: could not open the directory: "))
      << wrong.err;
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
  // A folder given is laid out, its files named in it.
  std::filesystem::create_directory(std::filesystem::path(wide(dir.file("sub"))));
  // The run names the file by the folder and a backslash; a.hc outside sub stays "{}".
  write_file(dir.file("sub\\b.hc"), "x{y}");
  Finished folder = run_blentwick({.dir = dir.path(), .args = {"sub"}});
  EXPECT_EQ(0u, folder.status) << folder.err;
  EXPECT_NE(std::string::npos, folder.out.find("Patching sub\\b.hc..... 2 changes.\r\n"))
      << folder.out;
  EXPECT_EQ("x\n{y\n}", read_file(dir.file("sub\\b.hc")));
  EXPECT_EQ("{}", read_file(dir.file("a.hc")));
}

TEST(WindowsTest, NamesOutsideAsciiAreRewrittenAndShownInUtf8) {
  TempDir dir;
  // write_file puts these UTF-8 bytes on disk; the expected output holds the same bytes, with CRLF
  // line ends.
  const std::string cafe = "caf\xc3\xa9.hc";
  const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac.hc";
  write_file(dir.file(cafe), "{}");
  write_file(dir.file(nihon), "a{b}");
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0u, run.status) << run.err;
  EXPECT_EQ(banner(kCrLf) + "Patching " + cafe + "..... 2 changes.\r\nPatching " + nihon +
                "..... 2 changes.\r\n\r\n2 total files.\r\n4 total changes.\r\n",
            run.out);
  EXPECT_EQ("\n{\n}", read_file(dir.file(cafe)));
  EXPECT_EQ("a\n{b\n}", read_file(dir.file(nihon)));
}

TEST(WindowsTest, ANameWithALoneSurrogateIsRewrittenAndShownEscaped) {
  TempDir dir;
  // UTF-16 that no UTF-8 can hold: a high surrogate with no low one.
  const std::wstring name = wide(dir.file("a")) + L"\xD800.hc";
  // The W function is called directly, with CREATE_NEW, since this name cannot pass through the
  // UTF-8 helpers.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // NTFS takes any UTF-16; Wine keeps names in UTF-8 on Linux, and refuses.
  if (file == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "this file system takes no such name: error " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "{}", 2, &written, nullptr));
  CloseHandle(file);
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0u, run.status) << run.err;
  // The name is matched in the output as this exact escaped text; the file is then read back by
  // its UTF-16 name for the same reason it was made that way.
  EXPECT_NE(std::string::npos, run.out.find("Patching a\\xed\\xa0\\x80.hc..... 2 changes.\r\n"))
      << run.out;
  file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  // 16 bytes are room enough for the 4-byte "\n{\n}" expected.
  char text[16];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, text, sizeof text, &got, nullptr));
  CloseHandle(file);
  EXPECT_EQ("\n{\n}", std::string(text, got));
}

TEST(WindowsTest, ASecondRunInAFolderStopsBeforeTheBanner) {
  // Entered, so the bare names below resolve inside the scratch directory.
  TempDir dir(true);
  write_file("a.hc", "{}");
  // Held as a first run holds it, from before its banner to its end.
  SystemFileSystem first;
  // The test goes on only when lock_directory returns false; first lives until the test ends,
  // across the whole run.
  ASSERT_FALSE(first.lock_directory());
  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(2u, run.status);
  EXPECT_EQ("", run.out);
  // The message names the directory by its last component only.
  EXPECT_EQ("blentwick: " + std::filesystem::path(dir.path()).filename().string() +
                ": could not lock the directory: another blentwick is at work in it\r\n",
            run.err);
  EXPECT_EQ("{}", read_file("a.hc"));
}

TEST(WindowsTest, AFileAnotherProgramHoldsOpenForWritingOrUnsharedIsLeftAlone) {
  const struct {
    const char* what;
    DWORD access;
    DWORD sharing;
  } holders[] = {
      {"a writer that lets others read and write", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE},
      // Would let the run read it, and rename over it, but for the run's
      // own sharing, which keeps writers out while it reads.
      {"a writer that lets others do anything", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"a reader that shares nothing", GENERIC_READ, 0},
      // Lets the run read, but keeps the name from being renamed over.
      {"a reader that shares reading", GENERIC_READ, FILE_SHARE_READ},
  };
  // Each holder gets a fresh directory, so one case's handle or leftovers cannot reach the next;
  // SCOPED_TRACE labels any failure with holder.what.
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.what);
    TempDir dir;
    write_file(dir.file("a.hc"), "{}");
    write_file(dir.file("b.hc"), "{}");
    HANDLE held = CreateFileW(wide(dir.file("a.hc")).c_str(), holder.access, holder.sharing,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    Finished run = run_blentwick({.dir = dir.path()});
    // Closed before the checks, so read_file can open a.hc even after the reader that shares
    // nothing.
    CloseHandle(held);
    EXPECT_EQ(2u, run.status);
    EXPECT_EQ("{}", read_file(dir.file("a.hc")));
    EXPECT_EQ("\n{\n}", read_file(dir.file("b.hc")));
    EXPECT_EQ("blentwick: a.hc: in use by another program; left as it is\r\n", run.err);
    // Exactly the two files remain, so the run left no other file in the directory.
    EXPECT_EQ((std::vector<std::string>{"a.hc", "b.hc"}), list_dir(dir.path()));
  }
}

TEST(WindowsTest, TheOptionsPassEveryByteAsItIs) {
  using namespace std::string_literals;
  TempDir dir;
  // The filter: no byte of its streams translated.
  const std::string input = "a{b}\r\n\x1a z\n"s;
  // "-" runs the filter from standard input to standard output; laid_out gives the exact bytes
  // expected, CR and 0x1a included.
  Finished dash = run_blentwick({.dir = dir.path(), .input = input, .args = {"-"}});
  EXPECT_EQ(0u, dash.status) << dash.err;
  EXPECT_EQ(laid_out(input), dash.out);
  // The preview: the diff's own lines end as diff ends them.
  write_file(dir.file("a.hc"), "x{y}\r\n");
  Finished diff = run_blentwick({.dir = dir.path(), .args = {"--diff"}});
  // Status 1 goes with a preview that shows changes; the old line keeps its CR, and the new text,
  // laid_out of "x{y}\r\n" or "x\n{y\n}\r\n\n", appears as four added lines.
  EXPECT_EQ(1u, diff.status) << diff.err;
  EXPECT_EQ("--- a/a.hc\n+++ b/a.hc\n@@ -1 +1,4 @@\n-x{y}\r\n+x\n+{y\n+}\r\n+\n", diff.out);
  // The backup: the old file itself, under another name.
  Finished run = run_blentwick({.dir = dir.path(), .args = {"--backup"}});
  EXPECT_EQ(0u, run.status) << run.err;
  EXPECT_EQ("x\n{y\n}\r\n\n", read_file(dir.file("a.hc")));
  EXPECT_EQ("x{y}\r\n", read_file(dir.file("a.hc~")));
}

}  // namespace
}  // namespace blentwick::testing
