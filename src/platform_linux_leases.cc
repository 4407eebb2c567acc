// Linux implementation of the platform layer: the read leases that hold
// an input against other programs' writes, and the thread that serves
// their breaks. The only file that takes, asks after or gives up a lease.
//
// Another program that opens an input for writing, or truncates it, breaks
// the read lease on it, and waits until it is given up. The kernel tells
// of a break by SIGIO, which names no descriptor: every lease held is
// looked at, and those being broken are given up at once, on a thread that
// does nothing else and never waits for a disk, whatever the run's own
// thread is doing (a sync may take seconds). The run then finds its lease
// gone and leaves the file alone.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "files.h"
#include "platform_linux_state.h"

namespace blentwick {

namespace linux_state {
namespace {

// Held while a descriptor is noted, forgotten or looked at: one in the set
// is open and names the file it was leased on.
std::mutex leases_lock;
std::unordered_set<int> leased_descriptors;

// Whether SIGIO was ignored when the program started: one that a user
// sends is ignored still. Set before the thread starts.
bool sent_sigio_ignored = false;

// The thread that serves breaks needs little.
constexpr std::size_t kServingStack = std::size_t{64} << 10;

void give_up_broken_leases() {
  const std::lock_guard<std::mutex> locked(leases_lock);
  for (int fd : leased_descriptors) lease_holds(fd);
}

sigset_t lease_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGIO);
  return set;
}

// While a break that a process sent waits for a replacement to end, the
// kernel's breaks are served.
void serve_for_a_while() {
  const sigset_t wanted = lease_signal();
  const timespec a_while{0, 10'000'000};
  siginfo_t next;
  if (sigtimedwait(&wanted, &next, &a_while) > 0) give_up_broken_leases();
}

extern "C" void* serve_lease_breaks(void*) {
  const sigset_t wanted = lease_signal();
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&wanted, &info) < 0) continue;
    // SIGIO does not queue: one from the kernel that comes while a sent
    // one is pending merges into it. So every SIGIO is taken for a break
    // first, whoever sent it.
    give_up_broken_leases();
    if (info.si_code > 0 || sent_sigio_ignored) continue;
    die_once_breaks_allow(info.si_signo, serve_for_a_while);
  }
}

}  // namespace

int take_lease(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  const std::lock_guard<std::mutex> locked(leases_lock);
  leased_descriptors.insert(fd);
  return 0;
}

int take_lease_again(int fd) { return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno; }

bool lease_holds(int fd) {
  // One being broken reads as the lease it is broken to, none: it is given
  // up, so that the program that breaks it need not wait.
  const int lease = fcntl(fd, F_GETLEASE);
  if (lease == F_UNLCK) fcntl(fd, F_SETLEASE, F_UNLCK);
  return lease == F_RDLCK;
}

void forget_lease(int fd) {
  const std::lock_guard<std::mutex> locked(leases_lock);
  leased_descriptors.erase(fd);
}

int start_serving_leases(bool sigio_ignored) {
  sent_sigio_ignored = sigio_ignored;
  // It waits for SIGIO alone: no other signal may land on it.
  pthread_t thread;
  return start_thread(thread, serve_lease_breaks, nullptr, kServingStack, all_signals(), true);
}

}  // namespace linux_state

Input& Input::operator=(Input&& other) noexcept {
  if (this != &other) {
    if (leased) linux_state::forget_lease(static_cast<int>(file.native()));
    file = std::move(other.file);
    leased = std::exchange(other.leased, false);
    unheld = other.unheld;
  }
  return *this;
}

Input::~Input() {
  if (leased) linux_state::forget_lease(static_cast<int>(file.native()));
}

}  // namespace blentwick
