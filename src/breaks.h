// The process and its breaks: what a break (a signal, a console event)
// leaves behind, the instant that holds breaks back, helper threads, and
// what is written again when the process is continued. The other half of
// the platform layer, platform_linux_signals.cc and
// platform_win32_console.cc, implements it with console.h.
#ifndef BLENTWICK_BREAKS_H_
#define BLENTWICK_BREAKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "files.h"

namespace blentwick {

// Runs `body` on the thread that started the program with a stack of at
// least 1 MiB: on one of its own where the system gives less (ulimit -s),
// so that no call runs out of it. Returns what `body` returns.
int with_enough_stack(const std::function<int()>& body);

// Sets the process up for a run, to its end: a break while it exits is
// handled too. A break (Ctrl-C, a fatal signal, the console window closed)
// restores the terminal and removes the claimed scratch file, then ends the
// process as the break would, on a stack of its own; breaks that were
// ignored when the program started stay ignored. A closed standard output
// and a file-size limit become failed writes. On Linux, leases are served
// on a thread of their own, and where none is to be had (a limit of
// processes or of memory) the run cannot go on: that error comes back;
// Ctrl-Z gives the terminal back while stopped, and continuing takes the
// guard's key mode up again.
Status set_up_process();

// Holds back, while it lives, every break that would end the process
// (signals, console events): the few steps that give the new text its
// name and put it in place happen as a whole, and a break takes effect
// after them. Made on the thread that started the program, where breaks
// land: threads from helper_thread() hold them back, and the platform's
// own threads wait for it before they act on one. The platform layer holds
// breaks back the same way while a change and the state that its handler
// reads go together; it nests.
class BreaksHeld {
 public:
  BreaksHeld();
  ~BreaksHeld();
  BreaksHeld(const BreaksHeld&) = delete;
  BreaksHeld& operator=(const BreaksHeld&) = delete;

 private:
  // Room for what the system must put back afterwards.
  alignas(8) unsigned char saved_[128];
};

// Whether a break waits to take effect, held back by BreaksHeld: a wait
// that it would cut short ends, keeping what it can first.
bool break_waiting();

// A thread that helps with the run's work, with every asynchronous signal
// held back, so that a break lands on the thread that started it, which
// BreaksHeld can hold it back on. Starting one never throws: where the
// system has no thread to give (a limit of processes, or of memory), none
// starts, and the work is not done. Joined when it goes.
class HelperThread {
 public:
  explicit HelperThread(std::function<void()> work);
  ~HelperThread();
  HelperThread(HelperThread&& other) noexcept
      : work_(std::move(other.work_)), native_(std::exchange(other.native_, std::nullopt)) {}
  HelperThread& operator=(HelperThread&&) = delete;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  bool started() const { return native_.has_value(); }

 private:
  std::unique_ptr<std::function<void()>> work_;  // where the thread finds it
  std::optional<std::uintptr_t> native_;         // the system's own, once started
};

// The scratch file that bears the name "temp.fil" and is this run's, for a
// break to remove before the process ends: its owner (new_text.h) claims
// it from the moment it bears the name to its rename or removal, with
// breaks held back at each change. One at a time; what the platform needs
// of `scratch` (its handle on Windows) is copied, as the owner moves it.
void claim_scratch(const Scratch& scratch);
void release_scratch();

// Whether standard output is a terminal, whose text is written again when
// the process is continued after a stop: the shell has written over the
// screen meanwhile.
bool reminders_wanted();
// While `text` is not empty, it is written again to standard output when
// the process is continued after a stop, where reminders_wanted(): a copy
// of it. Holds the first half of a progress line whose file is being
// worked on; empty for none. Set with breaks held back, together with the
// text on the screen.
void remind_on_continue(std::string_view text);

}  // namespace blentwick

#endif  // BLENTWICK_BREAKS_H_
