// What the parts of the Linux platform layer share: the state that the
// signal handlers read, which they may do between any two instructions,
// and the calls by which the files, the leases and the breaks reach each
// other. Each flag is set only after what it guards is ready, and changed
// only while BreaksHeld lives. For platform_linux_*.cc alone.
#ifndef BLENTWICK_PLATFORM_LINUX_STATE_H_
#define BLENTWICK_PLATFORM_LINUX_STATE_H_

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "system_files.h"

namespace blentwick::linux_state {

// The input window that this thread has mapped, if any, and whether
// reading it has faulted: a disk that fails under it, or a file cut short,
// makes the lost pages raise SIGBUS, which the handler turns into zeros and
// this flag. Static thread-local storage, safe to reach in a handler.
extern thread_local char* volatile mapped_begin;
extern thread_local volatile std::size_t mapped_size;
extern thread_local volatile sig_atomic_t mapped_bytes_lost;
// Read once, before any handler runs: sysconf may not be called in one.
extern const std::uintptr_t page_size;

// The key guard's (platform_linux_terminal.cc), which the handlers of job
// control and of breaks read: whether it waits for the key; the terminal's
// own settings and the key mode, in force while it waits in the
// foreground; the terminal the key is read from; the reminder shown again
// when the process is continued as it waits, and where (standard output
// where that is the terminal, else a descriptor of the terminal that the
// guard holds while it lives).
extern volatile sig_atomic_t guard_is_waiting;
extern termios saved_terminal;
extern termios key_terminal;
extern volatile sig_atomic_t guard_terminal;
extern std::string_view guard_reminder;
extern int guard_output;
// How many times the process has been continued after a stop; set by the
// handler of SIGCONT.
extern volatile sig_atomic_t times_continued;

// Whether this process is in the foreground of `terminal`, its controlling
// terminal; false for any other terminal, which has no foreground for it.
bool in_foreground(int terminal);
// Whether this process may read or set the key's terminal now: from the
// background of its controlling terminal the attempt would stop it. Any
// other terminal (one a harness handed it, or any at all after setsid) may
// be used at once. Safe in a handler.
bool may_use_terminal();
// Writes all of `text` to `fd`, in a handler too; errors are let go.
void write_all(int fd, std::string_view text);

// Every signal there is.
sigset_t all_signals();

// Starts a thread that runs `routine(argument)` on a stack of `stack_size`
// bytes, set rather than taken from the limit of the stack, which may be
// small (ulimit -s), with the signals of `held` held back from its first
// instruction (a new thread starts with the mask of the thread that made
// it); `detached`, or to be joined. 0, or the error code: never throws.
int start_thread(pthread_t& thread, void* (*routine)(void*), void* argument, std::size_t stack_size,
                 const sigset_t& held, bool detached);

// Read leases (platform_linux_leases.cc). Takes one on the input open on
// `fd`: 0, or errno (EAGAIN while another process has the file open for
// writing, or mapped so).
int take_lease(int fd);
// Takes it again once it was broken: 0, or errno.
int take_lease_again(int fd);
// Whether the lease on `fd` still holds; one being broken is given up.
bool lease_holds(int fd);
// Forgets the lease on `fd`, before it is closed.
void forget_lease(int fd);
// Starts the thread that gives up every lease being broken at once, so
// that the program that breaks it never waits for the run. A SIGIO that a
// process sends ends the run, unless it was ignored at the start
// (`sigio_ignored`), once no replacement is under way. 0, or the error
// code of a thread that could not start.
int start_serving_leases(bool sigio_ignored);

// Ends the process of `signal_number`, a break that a process sent, as
// soon as no replacement is under way (BreaksHeld); calls `meanwhile` again
// and again until then. From a thread of the platform's own.
[[noreturn]] void die_once_breaks_allow(int signal_number, void (*meanwhile)());

// Takes from the scratch file open on `scratch` whatever the folder's
// default ACL gave it, leaving it to its owner alone
// (platform_linux_metadata.cc).
Status make_private(int scratch);
// Gives the scratch file open on `scratch`, before its first byte, the
// inode flags, project id and extent size hints of the input open on
// `input`, and checks that it has them (platform_linux_metadata.cc).
Status copy_inode_flags(int input, int scratch);

// What the process is, for whether a lease may be had and a new text may
// keep a file's owner and group: its effective user, its groups and its
// effective capabilities, in its user namespace (platform_linux_metadata.cc).
struct ProcessRights {
  uid_t user = 0;
  std::vector<gid_t> groups;       // the effective group, and the others
  std::uint64_t capabilities = 0;  // a bit for each that it holds
  static ProcessRights of_this_process();
  bool holds(int capability) const { return ((capabilities >> capability) & 1) != 0; }
  bool in_group(gid_t group) const {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }
};

// The descriptor that `file` owns.
inline int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace blentwick::linux_state

namespace blentwick {

// The folder open, each name taken in it by the calls that end in "at";
// or why it could not be opened.
struct SystemFileSystem::Folder {
  File file;
  int error;
  // Asked once, when first wanted: they do not change while a run works.
  std::optional<linux_state::ProcessRights> process;
  int at() const { return linux_state::fd_of(file); }
  const linux_state::ProcessRights& process_rights() {
    if (!process) process = linux_state::ProcessRights::of_this_process();
    return *process;
  }
};

}  // namespace blentwick

#endif  // BLENTWICK_PLATFORM_LINUX_STATE_H_
