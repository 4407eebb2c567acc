/*
 * Runs the program in a forked child, on a file system the test makes, and lets the test hold it
 * at chosen points through two pipes. The Handshake must exist before the fork so that both
 * processes share its pipes. The parent reaps the child in wait, or kills and reaps it when the
 * ChildRun goes.
 */
#include "child_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "breaks.h"
#include "process_posix.h"

namespace blentwick::testing {

Handshake::Handshake() {
  if (pipe(reached_) != 0 || pipe(go_on_) != 0) throw std::runtime_error("no pipe for a handshake");
}

Handshake::~Handshake() {
  for (int fd : {reached_[0], reached_[1], go_on_[0], go_on_[1]}) close(fd);
}

void Handshake::wait_for_test() const {
  char byte = 0;
  // Any failure here means the test side is gone, so the child ends at once.
  if (write(reached_[1], "!", 1) != 1 || read(go_on_[0], &byte, 1) != 1) _exit(125);
}

bool Handshake::reached() const {
  pollfd ready{reached_[0], POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, 20000) == 1 && read(reached_[0], &byte, 1) == 1;
}

void Handshake::go_on() const {
  if (write(go_on_[1], "!", 1) != 1) throw std::runtime_error("the run has gone");
}

ChildRun::ChildRun(const TempDir& dir, const std::function<std::unique_ptr<FileSystem>()>& make,
                   const std::function<void()>& prepare, const RunOptions& options) {
  // Only the child enters the block below; a failed fork leaves pid_ at -1.
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    prepare();
    if (set_up_process()) _exit(124);
    std::unique_ptr<FileSystem> fs = make();
    std::FILE* out = std::fopen(logs_.file("out").c_str(), "w");
    std::FILE* err = std::fopen(logs_.file("err").c_str(), "w");
    GoingOn guard;
    const Folder here{"", *fs};
    const int status = run({&here, 1}, guard, out, err, options);
    std::fclose(out);
    std::fclose(err);
    // Skips destructors and exit handlers, so the child tears down none of the test's objects it
    // copied.
    _exit(status);
  }
}

ChildRun::~ChildRun() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

int ChildRun::wait() {
  if (!status_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
  return exit_code(*status_);
}

int ChildRun::signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

}  // namespace blentwick::testing
