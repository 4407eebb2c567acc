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

// The descriptors that hold a lease, noted when it is taken and forgotten
// before they are closed, for the thread that serves leases, which gives
// up every lease being broken when the kernel tells of a break: its SIGIO
// names no descriptor.
void note_lease(int fd);
void forget_lease(int fd);
void give_up_broken_leases();
// Every signal there is.
sigset_t all_signals();

}  // namespace blentwick::linux_state

#endif  // BLENTWICK_PLATFORM_LINUX_STATE_H_
