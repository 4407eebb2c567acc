// What the parts of the Linux platform layer share: the state that the
// signal handlers read, which they may do between any two instructions,
// and the calls by which the files, the leases and the breaks reach each
// other. Each flag is set only after what it guards is ready, and changed
// only while BreaksHeld lives. For platform_linux_*.cc alone.
#ifndef BLENTWICK_PLATFORM_LINUX_STATE_H_
#define BLENTWICK_PLATFORM_LINUX_STATE_H_

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace blentwick::linux_state

#endif  // BLENTWICK_PLATFORM_LINUX_STATE_H_
