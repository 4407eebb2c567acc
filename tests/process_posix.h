// Starts the built blentwick in a directory of the test's choosing, with
// the standard input given, and collects what it printed.
#ifndef BLENTWICK_TESTS_PROCESS_POSIX_H_
#define BLENTWICK_TESTS_PROCESS_POSIX_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace blentwick::testing {

// A user and group to run as, with no supplementary groups; needs root.
struct Identity {
  uid_t uid;
  gid_t gid;
};

struct Launch {
  std::string dir;
  std::optional<std::string> input = "\n";               // nullopt: standard input closed
  std::optional<std::string> input_file = std::nullopt;  // standard input: this file instead
  bool input_later = false;  // standard input: a pipe, open, for Process::type
  std::vector<std::string> args = {};
  // Limits of the process (setrlimit's), as `ulimit` would set them; and
  // soft limits below the hard ones, as `ulimit -S` would.
  std::vector<std::pair<int, rlim_t>> limits = {};
  std::vector<std::pair<int, rlim_t>> soft_limits = {};
  int inherited_descriptors = 0;  // open besides the standard streams, as a parent may leave them
  std::vector<int> ignored_signals = {};  // as a shell's nohup or & would
  bool output_to_closed_pipe = false;     // standard output: a pipe nobody reads
  bool output_to_full_device = false;     // standard output: /dev/full
  std::optional<Identity> as = std::nullopt;
  // As root of a user namespace of its own that maps the first 65536 ids to
  // themselves, as in a rootless container: it may change any file's owner,
  // but holds no privilege outside it. Needs root.
  bool in_user_namespace = false;
  // Another copy of the program to run: one that `as` may reach.
  std::optional<std::string> program = std::nullopt;
  // Variables of its environment, besides the test's own; the backup ones
  // are set only here.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// The built program's path.
std::string program_path();

// A copy of the program (or of `program`) in `dir`, which it opens to
// everyone, for runs as other users: the build's own directory may be
// closed to them. Returns its path.
std::string program_for_others(const std::string& dir, const std::string& program = "");

// In a child process that is to become the program: no core file, in
// `dir`, the program (or `program`) with `args`. Never returns.
[[noreturn]] void exec_program(const std::string& dir, const std::vector<std::string>& args = {},
                               const std::string& program = program_path());

class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends bytes to its standard input, with Launch::input_later.
  void type(const std::string& bytes) const;
  void signal(int signal_number) const;
  // Whether it holds an unnamed file open, as it does while it writes a
  // new text.
  bool holds_unnamed_file() const;
  // Waits for the end and returns the wait status.
  int wait();
  // The same, for `limit` at most: nullopt if it has not ended by then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Peak resident memory in KiB, once it has ended.
  long peak_memory_kib() const { return peak_memory_kib_; }
  // What has been printed so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int keys_fd_ = -1;  // the pipe's end that Process::type writes to
  std::optional<int> status_;
  long peak_memory_kib_ = 0;
};

struct Finished {
  int status;  // as from waitpid
  std::string out;
  std::string err;
  long peak_memory_kib;
};

Finished run_blentwick(const Launch& launch);

// The exit code in a wait status, or -1 when it ended by a signal.
int exit_code(int status);

// How the program's console text ends its lines.
inline constexpr std::string_view kConsoleLineEnd = "\n";

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_PROCESS_POSIX_H_
