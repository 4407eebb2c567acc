// Linux implementation of the platform layer: signals and their handlers,
// breaks, helper threads and the stack, and the set-up of the process; the
// only file that installs signal handlers. The key guard is in
// platform_linux_terminal.cc, the files in platform_linux_files.cc.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "breaks.h"
#include "console.h"
#include "files.h"
#include "platform_linux_state.h"

namespace blentwick {

namespace linux_state {

volatile sig_atomic_t times_continued = 0;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

sigset_t all_signals() {
  sigset_t set;
  sigfillset(&set);
  return set;
}

}  // namespace linux_state

namespace {

using namespace linux_state;

// Whether "temp.fil" is this run's, claimed by its owner, and the folder
// that it is in: a break removes it.
volatile sig_atomic_t scratch_is_claimed = 0;
volatile sig_atomic_t scratch_folder = AT_FDCWD;
// Set once, in set_up_process(): whether standard output is a terminal,
// where the progress line is written again when the process is continued.
bool output_is_terminal = false;
// A copy of the first half of the progress line of the file being worked
// on, shown again when the process is continued; empty when there is none.
// Changed only while BreaksHeld lives.
char progress_reminder[4096];
std::size_t progress_reminder_size = 0;
// Held by BreaksHeld besides the signals of its own thread: the thread that
// serves leases takes it before it acts on a lease signal that a process
// sent, which ends the process, so that it never does so in the middle of a
// replacement. Recursive, as BreaksHeld nests; statically initialised, so
// that no destructor runs while that thread may still want it.
pthread_mutex_t breaks_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The stack that the handlers run on, in the thread that started the
// program: a break that comes as its own stack runs out (a small limit,
// ulimit -s) must still remove temp.fil.
constexpr std::size_t kHandlerStackSize = std::size_t{64} << 10;
alignas(64) char handler_stack[kHandlerStackSize];

// The stack of a thread that helps with the layout: set, not taken from
// the limit of the stack, which may be small.
constexpr std::size_t kHelperStackSize = std::size_t{512} << 10;

// Signals whose default action ends the process, but for SIGKILL, which
// cannot be caught, SIGPIPE and SIGXFSZ, which the program ignores,
// SIGBUS, which may tell of a mapped input lost, and SIGIO, which tells of
// a broken lease; the real-time ones end it too. The C library keeps the
// two below SIGRTMIN for itself: they act as SIGKILL does.
constexpr int kFatalSignals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                 SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM,
                                 SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGSYS};

// Installs `handler` unless the signal was ignored when the program started
// (as nohup or a shell may leave it), which it then stays. Every other
// signal is held back while it runs.
void install_unless_ignored(int signal_number, void (*handler)(int)) {
  struct sigaction previous {};
  sigaction(signal_number, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = all_signals();
  action.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signal_number, &action, nullptr);
}

// Installs a handler that is told where and why the signal came, with every
// other signal held back while it runs.
void install_with_info(int signal_number, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_mask = all_signals();
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | flags;
  sigaction(signal_number, &action, nullptr);
}

// What a break leaves in order before the process ends: the terminal as
// it was, and no "temp.fil" of ours.
void clean_up_for_break() {
  if (guard_is_waiting && may_use_terminal()) tcsetattr(guard_terminal, TCSAFLUSH, &saved_terminal);
  if (scratch_is_claimed) unlinkat(scratch_folder, kScratchName, 0);
}

extern "C" void on_fatal_signal(int signal_number) {
  clean_up_for_break();
  // Die of the same signal, so the parent sees the usual status. It is
  // blocked in here and is delivered, with the default action, on return.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// A break that a process sent while a replacement was under way, and
// which waits for its end: set by the thread that serves leases, and acted
// on by whichever of that thread and the run's own, letting breaks through
// again, comes first.
std::atomic<int> waiting_break{0};
// How deep the run's own thread holds breaks back.
thread_local int breaks_held_depth = 0;

// Ends the process of `signal_number` now, from a thread's ordinary code.
[[noreturn]] void die_of(int signal_number) {
  sigset_t it;
  sigemptyset(&it);
  sigaddset(&it, signal_number);
  on_fatal_signal(signal_number);
  pthread_sigmask(SIG_UNBLOCK, &it, nullptr);
  _exit(128 + signal_number);  // should the signal be held back elsewhere still
}

// A mapped input window could not be read where this thread faulted: the
// rest of it is mapped again as zeros, so that the pass runs to the end of
// the window, and the loss is noted for InputView::lost(), which fails the
// pass. A fault anywhere else is a crash, handled as such.
extern "C" void on_bus_error(int signal_number, siginfo_t* info, void*) {
  // Only the kernel tells of a fault; a SIGBUS that a process sent is a
  // break like any other.
  if (info->si_code <= 0) {
    on_fatal_signal(signal_number);
    return;
  }
  char* const at = static_cast<char*>(info->si_addr);
  char* const begin = mapped_begin;
  const std::size_t size = mapped_size;
  if (begin != nullptr && at >= begin && at < begin + size) {
    char* const lost = at - reinterpret_cast<std::uintptr_t>(at) % page_size;
    // mmap is a plain system call on Linux, safe in a handler there.
    if (mmap(lost, static_cast<std::size_t>(begin + size - lost), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mapped_bytes_lost = 1;
      return;
    }
  }
  on_fatal_signal(signal_number);
}

// Ctrl-Z: the terminal goes back to its own settings while the process is
// stopped, as the shell expects. SIGCONT is held back in here, so on_continue
// runs once this has returned.
extern "C" void on_stop(int signal_number) {
  const int saved_errno = errno;
  if (guard_is_waiting && may_use_terminal()) tcsetattr(guard_terminal, TCSANOW, &saved_terminal);
  signal(signal_number, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal_number);  // stops here until continued
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  install_unless_ignored(signal_number, on_stop);
  errno = saved_errno;
}

// Continued, by `fg` or after any stop: while the guard waits, the terminal
// must be in key mode again, or ESC would wait for Enter and show as ^[. In
// the background it is left alone; reading it stops the process again until
// it is in the foreground.
extern "C" void on_continue(int) {
  const int saved_errno = errno;
  times_continued = times_continued + 1;
  // The shell has written over the screen meanwhile: the warning, or the
  // unfinished progress line, again.
  if (guard_is_waiting && may_use_terminal()) {
    tcsetattr(guard_terminal, TCSANOW, &key_terminal);
    write_all(guard_output, guard_reminder);
  } else if (progress_reminder_size > 0 && in_foreground(STDOUT_FILENO)) {
    write_all(STDOUT_FILENO, {progress_reminder, progress_reminder_size});
  }
  errno = saved_errno;
}

// The stack that the program runs on where the system gives less.
constexpr std::size_t kEnoughStack = std::size_t{1} << 20;

// What with_enough_stack() runs, and what it returned.
struct StackCall {
  const std::function<int()>* body;
  int result;
};

// makecontext() hands over ints: the call's address comes in two halves.
extern "C" void run_stack_call(unsigned high, unsigned low) {
  auto* call = reinterpret_cast<StackCall*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<std::uintptr_t>(high) << 32 | low);
  call->result = (*call->body)();
}

extern "C" void* run_helper(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

namespace linux_state {

int start_thread(pthread_t& thread, void* (*routine)(void*), void* argument, std::size_t stack_size,
                 const sigset_t& held, bool detached) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes)) return failed;
  if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stack_size);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &held, &saved);
  const int failed = pthread_create(&thread, &attributes, routine, argument);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attributes);
  return failed;
}

void die_once_breaks_allow(int signal_number, void (*meanwhile)()) {
  // The run's own thread takes it up as it lets breaks through again, if
  // it comes first.
  waiting_break = signal_number;
  while (pthread_mutex_trylock(&breaks_lock) != 0) meanwhile();
  die_of(signal_number);
}

}  // namespace linux_state

BreaksHeld::BreaksHeld() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t all = all_signals();
  pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(saved_));
  pthread_mutex_lock(&breaks_lock);
  ++breaks_held_depth;
}

BreaksHeld::~BreaksHeld() {
  --breaks_held_depth;
  pthread_mutex_unlock(&breaks_lock);
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
  if (breaks_held_depth == 0 && waiting_break != 0) die_of(waiting_break);
}

bool break_waiting() {
  if (waiting_break != 0) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kFatalSignals)
    if (sigismember(&pending, s) == 1) return true;
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    if (sigismember(&pending, s) == 1) return true;
  return false;
}

HelperThread::HelperThread(std::function<void()> work)
    : work_(std::make_unique<std::function<void()>>(std::move(work))) {
  // SIGBUS stays open, as a fault in a mapped input raises it in the
  // thread that reads.
  sigset_t quiet = all_signals();
  sigdelset(&quiet, SIGBUS);
  pthread_t thread;
  if (start_thread(thread, run_helper, work_.get(), kHelperStackSize, quiet, false) == 0)
    native_ = static_cast<std::uintptr_t>(thread);
}

HelperThread::~HelperThread() {
  if (native_) pthread_join(static_cast<pthread_t>(*native_), nullptr);
}

const System kSystem = System::kPosix;

std::string shown_name(std::string_view name) { return std::string(name); }

void use_binary_mode(std::FILE*) {}

bool write_text(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

int with_enough_stack(const std::function<int()>& body) {
  rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY ||
      stack.rlim_cur >= kEnoughStack)
    return body();
  // A page below it that no one may touch: running past the end faults
  // there, and does not write over what lies below.
  const std::size_t size = kEnoughStack + page_size;
  void* memory =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return body();  // what the system gives, then
  mprotect(memory, page_size, PROT_NONE);
  StackCall call{&body, 0};
  const auto address = reinterpret_cast<std::uintptr_t>(&call);
  ucontext_t caller;
  ucontext_t own;
  getcontext(&own);
  own.uc_stack.ss_sp = static_cast<char*>(memory) + page_size;
  own.uc_stack.ss_size = kEnoughStack;
  own.uc_link = &caller;
  makecontext(&own, reinterpret_cast<void (*)()>(run_stack_call), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
  swapcontext(&caller, &own);
  munmap(memory, size);
  return call.result;
}

Status set_up_process() {
  output_is_terminal = isatty(STDOUT_FILENO) != 0;
  const stack_t handlers{handler_stack, 0, sizeof handler_stack};
  sigaltstack(&handlers, nullptr);
  // Old texts are held open until the run ends: as many as the system
  // lets the process hold. Nothing here waits on descriptors with select().
  rlimit open_files;
  if (getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < open_files.rlim_max) {
    open_files.rlim_cur = open_files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &open_files);
  }
  for (int s : kFatalSignals) install_unless_ignored(s, on_fatal_signal);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install_unless_ignored(s, on_fatal_signal);
  install_with_info(SIGBUS, on_bus_error, 0);
  install_unless_ignored(SIGTSTP, on_stop);
  install_unless_ignored(SIGCONT, on_continue);
  // A closed pipe on standard output must not kill the run mid-file, nor a
  // file-size limit: each becomes a failed write, reported as such.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // SIGIO is held back in every thread but the one that waits for it, and
  // must not be ignored, or breaks would be lost.
  sigset_t lease;
  sigemptyset(&lease);
  sigaddset(&lease, SIGIO);
  pthread_sigmask(SIG_BLOCK, &lease, nullptr);
  const bool sigio_was_ignored = signal(SIGIO, SIG_DFL) == SIG_IGN;
  // Without that thread a program that opens a script for writing would
  // wait for the run (a sync may take seconds): no run, then.
  if (const int failed = start_serving_leases(sigio_was_ignored))
    return Error{Step::kServeLeases, failed};
  return std::nullopt;
}

void claim_scratch(const Scratch& scratch) {
  scratch_folder = static_cast<int>(scratch.folder);
  scratch_is_claimed = 1;
}

void release_scratch() { scratch_is_claimed = 0; }

bool reminders_wanted() { return output_is_terminal; }

void remind_on_continue(std::string_view text) {
  if (!output_is_terminal) return;
  progress_reminder_size = std::min(text.size(), sizeof progress_reminder);
  std::copy_n(text.begin(), progress_reminder_size, progress_reminder);
}

}  // namespace blentwick
