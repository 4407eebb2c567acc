// Helpers shared by the tests: a scratch directory to work in and whole-file
// reads and writes.
#ifndef BLENTWICK_TESTS_TEST_UTIL_H_
#define BLENTWICK_TESTS_TEST_UTIL_H_

#include <string>
#include <vector>

namespace blentwick::testing {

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

// The brace layout of `text`, worked out the plain way, as a second opinion
// on the program's output.
std::string laid_out(const std::string& text);

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_TEST_UTIL_H_
