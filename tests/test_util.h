// Helpers shared by the tests: a scratch directory to work in and whole-file
// reads and writes.
#ifndef BLENTWICK_TESTS_TEST_UTIL_H_
#define BLENTWICK_TESTS_TEST_UTIL_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "files.h"

namespace blentwick::testing {

// Asks `done` until it says yes, for `limit` at most, calling `meanwhile`
// (or sleeping a little) between two asks; whether it said yes.
bool wait_until(std::chrono::steady_clock::duration limit, const std::function<bool()>& done,
                const std::function<void()>& meanwhile = {});

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds on
// destruction. With enter, the process works in it until then.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;  // the working directory to return to, if entered
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Takes write permission away from everyone (on Windows: the read-only
// attribute).
void make_read_only(const std::string& path);
// Names in the directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

// A stream that takes what a test's code prints, in a file of its own. Not
// tmpfile(): on Windows that makes its file at the root of the drive, where
// a user may not write and which every test process shares.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* stream() const { return file_; }
  // What was written so far.
  std::string so_far();
  // All that was written, once: the stream is closed.
  std::string text();

 private:
  TempDir dir_;
  std::FILE* file_;
};

// A key guard whose key always goes on.
class GoingOn : public KeyGuard {
 public:
  void begin(std::string_view) override {}
  void show(std::string_view) override {}
  KeyAnswer read_key() override { return KeyAnswer::go_on; }
  void end() override {}
};

// What a run in this process printed after its banner, and returned.
struct Printed {
  int status;
  std::string out;
  std::string err;
};
// The run as main drives it, in this process and its current directory,
// with a key that goes on; standard output going to `out`, or when there is
// none to a file of the test's own.
Printed run_in_process(FileSystem& fs, std::FILE* out = nullptr);

// The brace layout of `text`, worked out the plain way, as a second opinion
// on the program's output.
std::string laid_out(const std::string& text);

// The start-up banner, as the tool prints it, with the console's line end.
std::string banner(std::string_view line_end = "\n");
// `text` with each "\n" turned into `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end);

// A script of about `size` bytes: a first line that names `seed`, then
// run-together code with nested blocks.
std::string script(std::size_t size, int seed);
// The name of the script numbered `number`, in byte order with the rest:
// s100.hc, s101.hc, ...
std::string script_name(int number);

// Nine windows of 1 MiB, which a run lays out in pieces on every core at
// once. Each ends in a closing brace and the next begins with an opening
// one; blocks opened in one window close in the next, and one window takes
// the depth below zero for a while.
std::string script_across_windows();

// The worked example: A.HC, with four braces, before B.HC, with none.
struct ScriptFile {
  const char* name;
  const char* before;
  const char* after;
};
inline constexpr ScriptFile kWorkedExample[] = {
    {"A.HC", "x{y{z}w}v", "x\n{y\n   {z\n   }w\n\n}v\n"},
    {"B.HC", "no braces\r\n", "no braces\r\n"},
};
// What a run over it shows after the banner.
inline constexpr const char* kWorkedExampleLines =
    "Patching A.HC..... 4 changes.\n"
    "Patching B.HC..... 0 changes.\n"
    "\n"
    "2 total files.\n"
    "4 total changes.\n";

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_TEST_UTIL_H_
