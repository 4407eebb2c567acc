// The run, in a child process of the test's own, on a file system with a
// seam: with the program's handlers and threads, as main sets them up, and
// a key that goes on.
#ifndef BLENTWICK_TESTS_CHILD_RUN_H_
#define BLENTWICK_TESTS_CHILD_RUN_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "files.h"
#include "test_util.h"

namespace blentwick::testing {

// A point where a run in a child process waits for the test: the run says
// that it has reached it, and waits until the test lets it go on. Made
// before the child, so that both hold it.
class Handshake {
 public:
  Handshake();
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // In the run: says that it is there, and waits for the test; the child
  // ends with status 125 where that cannot be.
  void wait_for_test() const;
  // In the test: whether the run has reached the point, within 20 s.
  [[nodiscard]] bool reached() const;
  // In the test: lets the run go on.
  void go_on() const;

 private:
  int reached_[2];
  int go_on_[2];
};

class ChildRun {
 public:
  // A run in `dir`, on the file system that `make` gives, once `prepare`
  // has set the child up as a shell or a limit may have.
  ChildRun(
      const TempDir& dir, const std::function<std::unique_ptr<FileSystem>()>& make,
      const std::function<void()>& prepare = [] {}, const RunOptions& options = {});
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for its end: its exit code, or -1 where a signal ended it.
  int wait();
  // Once it has ended: the signal that ended it, or 0.
  int signal() const;
  // What it has written so far.
  std::string out() const { return written(logs_.file("out")); }
  std::string err() const { return written(logs_.file("err")); }

 private:
  // What the file at `path` holds, or nothing before it is made.
  static std::string written(const std::string& path) {
    return exists(path) ? read_file(path) : std::string();
  }
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_CHILD_RUN_H_
