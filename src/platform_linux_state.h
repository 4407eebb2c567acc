// The state that the two halves of the Linux platform layer share with
// the signal handlers, which may run between any two instructions. Each
// flag is set only after what it guards is ready, and changed only while
// BreaksHeld lives. For platform_linux_*.cc alone.
#ifndef BLENTWICK_PLATFORM_LINUX_STATE_H_
#define BLENTWICK_PLATFORM_LINUX_STATE_H_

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

// The signal that tells of a broken lease: real-time, so that every break
// is queued with the descriptor it concerns, and none merges with another.
// Where the process's queue of signals is full, the kernel sends SIGIO
// instead, which names no descriptor.
int lease_signal();

// The descriptors that hold a lease, noted when it is taken and forgotten
// before they are closed, for the thread that serves leases. The lease of
// `fd` given up if it is being broken; and every such lease, for a break
// whose descriptor is not known.
void note_lease(int fd);
void forget_lease(int fd);
void give_up_if_broken(int fd);
void give_up_broken_leases();
// Every signal there is.
sigset_t all_signals();

}  // namespace blentwick::linux_state

#endif  // BLENTWICK_PLATFORM_LINUX_STATE_H_
