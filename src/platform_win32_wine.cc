// Windows implementation, under Wine alone, of what Linux shows of the
// files: see platform_win32_wine.h.
#include "platform_win32_wine.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "names.h"
#include "platform_win32_state.h"

namespace blentwick::win32_state {

namespace {

// How long Linux is given to answer: its programs start at once, but a
// loaded machine may keep them waiting.
constexpr ULONGLONG kAnswerWithinMs = 10000;

// Wine's own conversions between its Windows paths and Linux ones; each
// result is on the process's heap.
using UnixFileName = char*(CDECL*)(const wchar_t*);
using DosFileName = wchar_t*(CDECL*)(const char*);

template <class Function>
Function wine_call(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// `argument` quoted for a command line, as the C library and Wine split
// one: backslashes are plain but before a quote, which they escape.
std::wstring quoted(std::wstring_view argument) {
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text.push_back(c);
  }
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

// Removes the file at `path` when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { DeleteFileW(path_.c_str()); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

Result<std::string> read_whole(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kLinuxUnseen, last_error()};
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// Runs the shell script `script` with two arguments: the Linux path of a
// file that holds `request`, and that of the answer, which the script
// writes whole, as "$2.part" renamed. Returns the answer.
Result<std::string> ask_linux(const wchar_t* script, std::string_view request) {
  const auto dos_file_name = wine_call<DosFileName>("wine_get_dos_file_name");
  if (dos_file_name == nullptr) return Error{Step::kLinuxUnseen, ERROR_NOT_SUPPORTED};
  wchar_t* dos_shell = dos_file_name("/bin/sh");
  if (dos_shell == nullptr) return Error{Step::kLinuxUnseen, ERROR_FILE_NOT_FOUND};
  const std::wstring shell = dos_shell;
  HeapFree(GetProcessHeap(), 0, dos_shell);

  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"bwk", 0, name) == 0)
    return Error{Step::kLinuxUnseen, last_error()};
  const TemporaryFile asked(name);
  const TemporaryFile answer(asked.path() + L".answer");
  HANDLE file = CreateFileW(asked.path().c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kLinuxUnseen, last_error()};
  DWORD written = 0;
  const bool wrote =
      WriteFile(file, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) &&
      written == request.size();
  CloseHandle(file);
  if (!wrote) return Error{Step::kLinuxUnseen, last_error()};
  const auto asked_on_linux = linux_path(asked.path());
  if (!asked_on_linux) return Error{Step::kLinuxUnseen, ERROR_PATH_NOT_FOUND};

  std::wstring command = quoted(shell) + L" -c " + quoted(script) + L" sh " +
                         quoted(wide(*asked_on_linux)) + L" " +
                         quoted(wide(*asked_on_linux + ".answer"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &started))
    return Error{Step::kLinuxUnseen, last_error()};
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // Wine starts a Linux program and does not wait for it: the answer
  // tells when it is done.
  const ULONGLONG asked_at = GetTickCount64();
  for (DWORD pause = 1; GetFileAttributesW(answer.path().c_str()) == INVALID_FILE_ATTRIBUTES;
       pause = std::min<DWORD>(pause * 2, 20)) {
    if (GetTickCount64() - asked_at > kAnswerWithinMs)
      return Error{Step::kLinuxUnseen, ERROR_TIMEOUT};
    Sleep(pause);
  }
  return read_whole(answer.path());
}

// The number that `text` starts with, and the rest after one space.
std::optional<std::uint32_t> take_number(std::string_view& text, int base) {
  std::uint32_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failed != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return value;
}

}  // namespace

Result<LinuxFiles> linux_files(const std::vector<std::string>& paths) {
  // A line of the ids, then a line for each path: its owner, group and
  // octal mode, then "+" where `ls` shows an ACL.
  static const wchar_t* const kScript =
      L"LC_ALL=C; export LC_ALL; { echo \"$(id -u) $(id -g)\" &&"
      L" xargs -0 -r -n 1 sh -c 'echo \"$(stat -c \"%u %g %a\" -- \"$0\")"
      L" $(ls -ldb -- \"$0\" | cut -c 11)\"' <\"$1\" && echo end; } >\"$2.part\" 2>/dev/null;"
      L" mv -f -- \"$2.part\" \"$2\"";
  std::string request;
  for (const std::string& path : paths) request.append(path).push_back('\0');
  auto answer = ask_linux(kScript, request);
  if (!answer.ok()) return answer.error();
  std::string_view text = answer.value();
  const auto next_line = [&text]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  const Error unreadable{Step::kLinuxUnseen, ERROR_INVALID_DATA};
  LinuxFiles seen;
  auto ids = next_line();
  if (!ids) return unreadable;
  const auto user = take_number(*ids, 10);
  const auto group = take_number(*ids, 10);
  if (!user || !group) return unreadable;
  seen.user = *user;
  seen.group = *group;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto line = next_line();
    if (!line) return unreadable;
    const auto owner = take_number(*line, 10);
    const auto file_group = take_number(*line, 10);
    const auto mode = take_number(*line, 8);
    if (!owner || !file_group || !mode) return unreadable;
    seen.files.push_back({*owner, *file_group, *mode, *line == "+"});
  }
  if (next_line() != "end") return unreadable;
  return seen;
}

Result<std::vector<std::string>> linux_names(const std::string& path) {
  // Each name, then a zero byte; then a line that says the list is whole.
  static const wchar_t* const kScript =
      L"{ xargs -0 -r -n 1 sh -c 'find \"$0\" -mindepth 1 -maxdepth 1 -xtype f -printf \"%f\\\\0\"'"
      L" <\"$1\" && echo end; } >\"$2.part\" 2>/dev/null; mv -f -- \"$2.part\" \"$2\"";
  auto answer = ask_linux(kScript, path + '\0');
  if (!answer.ok()) return answer.error();
  std::string_view text = answer.value();
  if (!text.ends_with("end\n")) return Error{Step::kLinuxUnseen, ERROR_INVALID_DATA};
  text.remove_suffix(4);
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return Error{Step::kLinuxUnseen, ERROR_INVALID_DATA};
    names.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return names;
}

Status match_linux_names(std::vector<DirectoryEntry>& files, const std::wstring& folder) {
  const auto folder_on_linux = linux_path(folder.empty() ? std::wstring(L".") : folder);
  if (!folder_on_linux) return Error{Step::kReadDirectory, ERROR_PATH_NOT_FOUND};
  auto listed = linux_names(*folder_on_linux);
  if (!listed.ok()) return Error{Step::kReadDirectory, listed.error().code};
  const std::set<std::string> on_linux(listed.value().begin(), listed.value().end());
  std::set<std::string> answered;
  std::erase_if(files, [&](const DirectoryEntry& file) {
    // Such a name is the Linux one; Wine would read it otherwise.
    if (file.unreachable) {
      answered.insert(file.name);
      return false;
    }
    const auto path = linux_path(folder + wide(file.name));
    const std::string name = path ? path->substr(path->rfind('/') + 1) : std::string();
    if (on_linux.count(name) == 0) return true;
    answered.insert(name);
    return false;
  });
  for (const std::string& name : on_linux)
    if (answered.count(name) == 0 && is_script_name(name))
      files.push_back({name, false, false, Error{Step::kNameUnseen}});
  return std::nullopt;
}

std::optional<std::string> linux_path(const std::wstring& path) {
  const auto unix_file_name = wine_call<UnixFileName>("wine_get_unix_file_name");
  char* found = unix_file_name != nullptr ? unix_file_name(path.c_str()) : nullptr;
  if (found == nullptr) return std::nullopt;
  std::string linux_path(found);
  HeapFree(GetProcessHeap(), 0, found);
  return linux_path;
}

std::optional<std::string> linux_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return linux_path(path);
    }
    path.resize(length + 1);
  }
}

}  // namespace blentwick::win32_state
