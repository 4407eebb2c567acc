// Windows implementation of the platform layer's console: its events and
// the key guard, breaks, console text and the system's words for its
// errors. Files are in platform_win32_files.cc.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "breaks.h"
#include "console.h"
#include "files.h"
#include "keys.h"
#include "names.h"
#include "platform_win32_state.h"
#include "platform_win32_windows.h"
#include "platform_win32_wine.h"

namespace blentwick {
namespace {

using win32_state::as_handle;
using win32_state::remove_scratch_now;
using win32_state::state_lock;
using win32_state::wide;

// The scratch file that bears the name "temp.fil" and is this run's, with
// its handle while it is open, for the console control handler to remove:
// changed only while BreaksHeld lives, which keeps the handler out.
bool scratch_is_claimed = false;
HANDLE claimed_handle = INVALID_HANDLE_VALUE;

// The console input mode that the guard changed, shared with the console
// control handler under the state lock.
bool input_mode_is_changed = false;
HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;

// Ctrl-C, Ctrl-Break, the window closed, the user logging off: "temp.fil"
// goes if it is ours, the console gets its settings back, and the process
// ends as a break would end it. The lock is never released, so the main
// thread stops at its next step on "temp.fil"; the process ends without
// running the C library's exit steps, which could wait for a stream that
// the main thread holds.
// Set by the handler as it comes, before it waits for the state lock.
std::atomic<bool> break_came{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  break_came = true;
  state_lock.lock();
  if (scratch_is_claimed) remove_scratch_now(claimed_handle);
  if (input_mode_is_changed) SetConsoleMode(console_input, saved_input_mode);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// Whether the console shows ASCII alone: under Wine, which writes to a
// Linux terminal in the character set of the Linux locale, where that is
// not UTF-8 (LANG unset, or C): every other character would come out
// replaced or stripped of its high bits.
bool shows_only_ascii() {
  static const bool only_ascii = [] {
    if (!win32_state::under_wine()) return false;
    // The locale as the C library takes it: the first of these that is set.
    for (const wchar_t* variable : {L"LC_ALL", L"LC_CTYPE", L"LANG"}) {
      wchar_t value[256];
      const DWORD length = GetEnvironmentVariableW(variable, value, 256);
      if (length == 0 || length >= 256) continue;
      std::wstring locale(value, length);
      for (wchar_t& c : locale) c = static_cast<wchar_t>(towlower(c));
      return locale.find(L"utf-8") == std::wstring::npos &&
             locale.find(L"utf8") == std::wstring::npos;
    }
    return true;
  }();
  return only_ascii;
}

// Writes UTF-8 text with "\n" line ends to a console as UTF-16 with CR LF,
// which shows every character as it is, whatever its code page; where the
// console shows ASCII alone, any other character as \u{hex}, as names
// show what a terminal must not be given.
bool write_console(HANDLE console, std::string_view text) {
  std::wstring shown;
  const std::wstring characters = wide(text);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const wchar_t c = characters[i];
    if (c == L'\n') shown += L'\r';
    if (c < 0x80 || !shows_only_ascii()) {
      shown += c;
      continue;
    }
    char32_t code = c;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < characters.size() && characters[i + 1] >= 0xDC00 &&
        characters[i + 1] < 0xE000)
      code = 0x10000 + ((c - 0xD800) << 10) + (characters[++i] - 0xDC00);
    wchar_t escaped[16];
    swprintf(escaped, 16, L"\\u{%x}", static_cast<unsigned>(code));
    shown += escaped;
  }
  for (std::size_t at = 0; at < shown.size();) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(shown.size() - at, 16384));
    if (!WriteConsoleW(console, shown.data() + at, piece, &written, nullptr) || written == 0)
      return false;
    at += written;
  }
  return true;
}

}  // namespace

const System kSystem = System::kWindows;

std::string system_reason(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason =
      length > 0 ? win32_state::narrow({text, length}) : "system error " + std::to_string(code);
  LocalFree(text);
  // The system's texts end with a full stop and a line break; these
  // messages, as on other systems, with neither.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason;
}

void use_binary_mode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

std::string shown_name(std::string_view name) {
  // A name that Windows reads as a device's or a stream's has no path of
  // its own to ask for: it is the Linux one already.
  const std::size_t separator = name.find_last_of("\\/");
  if (!win32_state::under_wine() ||
      misread_by_windows(name.substr(separator == std::string_view::npos ? 0 : separator + 1)))
    return std::string(name);
  // The Linux path, which Wine finds by the name it gave.
  const auto path = win32_state::linux_path(wide(name));
  if (!path) return std::string(name);
  std::string last = path->substr(path->rfind('/') + 1);
  return last.empty() ? std::string(name) : last;
}

bool write_text(std::FILE* stream, std::string_view text) {
  const HANDLE handle = as_handle(_get_osfhandle(_fileno(stream)));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    // A file or a pipe: UTF-8 bytes, with CR LF from the stream's text mode.
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
  }
  if (std::fflush(stream) != 0) return false;
  if (write_console(handle, text)) return true;
  errno = EIO;
  return false;
}

BreaksHeld::BreaksHeld() { state_lock.lock(); }

bool break_waiting() { return break_came; }

BreaksHeld::~BreaksHeld() { state_lock.unlock(); }

namespace {

DWORD WINAPI run_helper(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return 0;
}

}  // namespace

// Console events come on a thread of Windows' own, never on a helper.
HelperThread::HelperThread(std::function<void()> work)
    : work_(std::make_unique<std::function<void()>>(std::move(work))) {
  HANDLE thread = CreateThread(nullptr, 0, run_helper, work_.get(), 0, nullptr);
  if (thread != nullptr) native_ = reinterpret_cast<std::uintptr_t>(thread);
}

HelperThread::~HelperThread() {
  if (!native_) return;
  const HANDLE thread = as_handle(static_cast<std::intptr_t>(*native_));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// The stack of a Windows program's first thread is set when it is linked.
int with_enough_stack(const std::function<int()>& body) { return body(); }

Status set_up_process() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return std::nullopt;
}

// No job control on Windows: nothing to remind of.
void TerminalKeyGuard::begin(std::string_view) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (!GetConsoleMode(input, &mode)) {
    // Standard input holds what another program gave (a text, as a pipe
    // gives it): the key is the user's, from the console, if the process
    // has one. Wine's console gives such a process no key from the
    // terminal, ever: there, standard input gives it, as with no console.
    if (win32_state::under_wine()) return;
    opened_terminal_ = File(reinterpret_cast<std::intptr_t>(
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr)));
    input = as_handle(opened_terminal_.native());
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  }
  BreaksHeld held;
  // What was typed ahead, or pasted with the command, goes: only a key
  // pressed from the banner on counts.
  FlushConsoleInputBuffer(input);
  // No echo and no Enter; Ctrl-C stays a break, whose handler puts the mode
  // back.
  const DWORD keys =
      (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(input, keys)) return;
  console_input = input;
  saved_input_mode = mode;
  input_mode_is_changed = true;
}

void TerminalKeyGuard::end() {
  BreaksHeld held;
  if (input_mode_is_changed) {
    // Whatever of a key is left unread goes, not to the shell.
    FlushConsoleInputBuffer(console_input);
    SetConsoleMode(console_input, saved_input_mode);
    input_mode_is_changed = false;
  }
  opened_terminal_ = File();
}

void TerminalKeyGuard::show(std::string_view text) {
  DWORD mode;
  if (!input_mode_is_changed || GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return;
  // Standard output goes elsewhere: the console's own screen buffer.
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  write_console(screen, text);
  CloseHandle(screen);
}

// A replace closes the handle just before its rename, with breaks held
// back: the handler never sees a handle that was closed.
void claim_scratch(const Scratch& scratch) {
  scratch_is_claimed = true;
  claimed_handle = as_handle(scratch.file.native());
}

void release_scratch() {
  scratch_is_claimed = false;
  claimed_handle = INVALID_HANDLE_VALUE;
}

// No job control on Windows: nothing is written over.
bool reminders_wanted() { return false; }

void remind_on_continue(std::string_view) {}

KeyAnswer TerminalKeyGuard::read_key() {
  if (!input_mode_is_changed) {
    // A console that could not be set up gives no key.
    if (opened_terminal_.native() != -1) return KeyAnswer::stop;
    // No console at all: standard input gives the key, a byte and a line
    // end.
    const HANDLE piped = GetStdHandle(STD_INPUT_HANDLE);
    std::string bytes;
    for (;;) {
      unsigned char byte = 0;
      DWORD got = 0;
      const bool read = ReadFile(piped, &byte, 1, &got, nullptr) && got == 1;
      if (read) bytes += static_cast<char>(byte);
      if (auto answer = judge_piped_key(bytes, !read)) return *answer;
    }
  }
  // Wine's console reads a terminal: it takes ESC and the key after it for
  // that key with Alt. Stopped with Ctrl-Z and continued, Wine leaves the
  // terminal as the shell set it, waiting for a whole line, so that ESC and
  // Enter come together, as Alt-Enter.
  const bool console_reads_a_terminal = win32_state::under_wine();
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(console_input, &record, 1, &got) || got == 0) return KeyAnswer::stop;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    const bool alt = (key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    if (auto answer = judge_console_key(
            {key.wVirtualKeyCode,
             static_cast<char32_t>(static_cast<std::uint16_t>(key.uChar.UnicodeChar)), alt},
            console_reads_a_terminal))
      return *answer;
  }
}

}  // namespace blentwick
