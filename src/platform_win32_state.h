// The state that the two halves of the Windows platform layer share with
// the console control handler, which Windows runs on a thread of its own
// at Ctrl-C, Ctrl-Break or the closing of the window, and the conversions
// both need. For platform_win32_*.cc alone, which include windows.h.
#ifndef BLENTWICK_PLATFORM_WIN32_STATE_H_
#define BLENTWICK_PLATFORM_WIN32_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform_win32_windows.h"

namespace blentwick::win32_state {

// Keeps the console control handler out while the main thread changes the
// claimed scratch file or the console's input mode, and while BreaksHeld
// lives, and so never lets it remove "temp.fil" in the middle of the
// replace; once the
// handler has it, it ends the process without letting go. The main thread
// may take it again while it holds it; BreaksHeld takes it.
class StateLock {
 public:
  StateLock() { InitializeCriticalSection(&section_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};
extern StateLock state_lock;

// A handle travels as an integer in File and in the C library's tables.
inline HANDLE as_handle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
}

// The calling thread's last error, as Error takes it.
inline int last_error() { return static_cast<int>(GetLastError()); }

// Names are UTF-8 everywhere else and UTF-16 here (wchar_t is 16 bits on
// Windows), converted by the rules of names.h.
std::string narrow(std::wstring_view wide);
std::wstring wide(std::string_view utf8);

// Marks the scratch file, open through `handle`, to go when the handle is
// closed.
void remove_scratch_now(HANDLE handle);

// Whether the program runs under Wine, whose console reads a Linux
// terminal and whose files are Linux files.
bool under_wine();

}  // namespace blentwick::win32_state

#endif  // BLENTWICK_PLATFORM_WIN32_STATE_H_
