/*
 * Starts the program as a forked child whose standard streams are memory files or pipes, with the
 * identity, limits, signals and environment a Launch asks for, then reaps it and reads back what
 * it printed. The constructor builds the descriptors and forks; the child rewires streams 0 to 2,
 * closes the rest, takes its user and only then its limits before exec_program. wait and wait_for
 * share status_ and peak_memory_kib_, so the child is reaped once, and the destructor kills and
 * reaps one never waited on.
 */
#include "process_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "test_util.h"

namespace blentwick::testing {
namespace {

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

// Uses pread from offset 0 because the child writes through a descriptor sharing this file's
// offset; read would move that offset and make the child write past its earlier text.
std::string contents(int fd) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

Process::Process(const Launch& launch) {
  out_fd_ = memory_file("stdout");
  err_fd_ = memory_file("stderr");
  int in_fd = -1;
  if (launch.input_later) {
    int keys[2];
    if (pipe2(keys, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    in_fd = keys[0];
    keys_fd_ = keys[1];
  } else if (launch.input_file) {
    in_fd = open(launch.input_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) throw std::runtime_error("could not open the input file");
  } else if (launch.input) {
    // The child's descriptor 0 shares this offset, so it is rewound after filling or the child
    // would read nothing.
    in_fd = memory_file("stdin");
    if (write(in_fd, launch.input->data(), launch.input->size()) !=
        static_cast<ssize_t>(launch.input->size()))
      throw std::runtime_error("could not fill standard input");
    lseek(in_fd, 0, SEEK_SET);
  }
  int pipe_ends[2] = {-1, -1};
  // With the read end closed, the child's writes to standard output fail with EPIPE or raise
  // SIGPIPE.
  if (launch.output_to_closed_pipe) {
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    close(pipe_ends[0]);
  }

  // The child tells, then waits to be told: its namespace is made, then
  // mapped.
  int made[2] = {-1, -1}, mapped[2] = {-1, -1};
  // The child reports on made after unshare, and the parent answers on mapped once it has written
  // the id maps, which only a process outside the new namespace may write.
  if (launch.in_user_namespace && (pipe2(made, O_CLOEXEC) != 0 || pipe2(mapped, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // With no controlling terminal, as under cron or CI: standard input
    // gives the key, and a test run at a terminal never waits for one.
    setsid();
    if (launch.in_user_namespace) {
      char byte = 0;
      // Any failure here exits with 125; the codes from 120 to 127 tell which step of the child's
      // setup failed.
      if (unshare(CLONE_NEWUSER) != 0 || write(made[1], "!", 1) != 1 ||
          read(mapped[0], &byte, 1) != 1 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
        _exit(125);
    }
    // With no input asked for, descriptor 0 is left closed rather than empty.
    if (in_fd >= 0)
      dup2(in_fd, 0);
    else
      close(0);
    dup2(launch.output_to_closed_pipe ? pipe_ends[1] : out_fd_, 1);
    if (launch.output_to_full_device) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) != 1) _exit(122);
    }
    dup2(err_fd_, 2);
    // The program starts with the standard streams alone, whatever the test
    // runner left open, and then the descriptors a test asks it to inherit.
    close_range(3, ~0U, 0);
    for (int i = 0; i < launch.inherited_descriptors; ++i)
      if (open("/dev/null", O_RDONLY) < 0) _exit(121);
    if (launch.as) {
      // Groups are dropped before the user ids, since a process that is no longer root may not
      // change them.
      if (setgroups(0, nullptr) != 0 ||
          setresgid(launch.as->gid, launch.as->gid, launch.as->gid) != 0 ||
          setresuid(launch.as->uid, launch.as->uid, launch.as->uid) != 0)
        _exit(125);
    }
    // Once the user is set: a limit of processes would otherwise be
    // judged against root's.
    for (const auto& [resource, value] : launch.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(120);
    }
    for (const auto& [resource, value] : launch.soft_limits) {
      rlimit limit{};
      // Only the soft value changes; the hard limit read here is kept.
      if (getrlimit(resource, &limit) != 0) _exit(120);
      limit.rlim_cur = value;
      if (setrlimit(resource, &limit) != 0) _exit(120);
    }
    for (int s : launch.ignored_signals) ::signal(s, SIG_IGN);
    unsetenv("VERSION_CONTROL");
    unsetenv("SIMPLE_BACKUP_SUFFIX");
    for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
    exec_program(launch.dir, launch.args, launch.program.value_or(program_path()));
  }
  if (in_fd >= 0) close(in_fd);
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (launch.in_user_namespace) {
    // The parent's copy of the write end is closed first so that read returns end-of-file if the
    // child exits before writing, instead of blocking.
    close(made[1]);
    close(mapped[0]);
    char byte = 0;
    const std::string proc = "/proc/" + std::to_string(pid_);
    if (read(made[0], &byte, 1) == 1) {
      std::ofstream(proc + "/uid_map") << "0 0 65536\n";
      std::ofstream(proc + "/gid_map") << "0 0 65536\n";
      [[maybe_unused]] const ssize_t told = write(mapped[1], "!", 1);
    }
    close(made[0]);
    close(mapped[1]);
  }
}

Process::~Process() {
  // A child still running is killed and reaped so that none is left as a zombie or running after
  // the test.
  if (!status_) {
    signal(SIGKILL);
    wait();
  }
  close(out_fd_);
  close(err_fd_);
  if (keys_fd_ >= 0) close(keys_fd_);
}

void Process::type(const std::string& bytes) const {
  if (write(keys_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("could not type");
}

void Process::signal(int signal_number) const { kill(pid_, signal_number); }

bool Process::holds_unnamed_file() const {
  // An unnamed file shows in /proc as "/dir/#inode (deleted)".
  std::error_code gone;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", gone)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
    if (target.find("/#") != std::string::npos && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

int Process::wait() {
  if (!status_) {
    int status = 0;
    rusage usage{};
    // Retries until wait4 succeeds, as when a signal interrupts it.
    while (wait4(pid_, &status, 0, &usage) < 0) {
    }
    status_ = status;
    // On Linux ru_maxrss is already in KiB.
    peak_memory_kib_ = usage.ru_maxrss;
  }
  return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  wait_until(
      limit,
      [&] {
        int status = 0;
        rusage usage{};
        // With WNOHANG, wait4 returns 0 while the child runs, so the wait goes on in 1 ms sleeps
        // until limit.
        if (status_ || wait4(pid_, &status, WNOHANG, &usage) != pid_) return status_.has_value();
        status_ = status;
        peak_memory_kib_ = usage.ru_maxrss;
        return true;
      },
      [] { usleep(1000); });
  return status_;
}

std::string Process::out() const { return contents(out_fd_); }
std::string Process::err() const { return contents(err_fd_); }

void exec_program(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& program) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  rlimit no_core{0, 0};  // SIGQUIT would leave a core file in the test's directory
  setrlimit(RLIMIT_CORE, &no_core);
  if (chdir(dir.c_str()) != 0) _exit(126);
  execv(argv[0], argv.data());
  // Reached only when execv fails.
  _exit(127);
}

Finished run_blentwick(const Launch& launch) {
  Process process(launch);
  int status = process.wait();
  return {status, process.out(), process.err(), process.peak_memory_kib()};
}

std::string program_path() { return BLENTWICK_BINARY; }

std::string program_for_others(const std::string& dir, const std::string& original) {
  // An empty original means the built program.
  const std::string from = original.empty() ? program_path() : original;
  std::string program = dir + "/" + std::filesystem::path(from).filename().string();
  std::filesystem::copy_file(from, program, std::filesystem::copy_options::overwrite_existing);
  if (chmod(dir.c_str(), 0755) != 0 || chmod(program.c_str(), 0755) != 0)
    throw std::runtime_error("could not open the program to others");
  return program;
}

// A status from a child killed by SIGKILL, for example, gives -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace blentwick::testing
