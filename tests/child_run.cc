#include "child_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "breaks.h"
#include "process_posix.h"

namespace blentwick::testing {

ChildRun::ChildRun(const TempDir& dir, const std::function<std::unique_ptr<FileSystem>()>& make,
                   const std::function<void()>& prepare, const RunOptions& options) {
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
