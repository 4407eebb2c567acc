// Windows implementation of the platform layer, its second half: open
// files, the folder, and every file operation of a rewrite. Names are UTF-8
// everywhere else and UTF-16 here, converted at every call; files are
// handled as raw bytes through handles. The console is in
// platform_win32_console.cc.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library may have said it already
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "names.h"
#include "platform.h"
#include "platform_win32_state.h"

namespace blentwick {

namespace win32_state {

StateLock state_lock;
bool scratch_is_ours = false;
HANDLE scratch_handle = INVALID_HANDLE_VALUE;

std::string narrow(std::wstring_view wide) {
  return utf8_from_utf16({reinterpret_cast<const char16_t*>(wide.data()), wide.size()});
}

std::wstring wide(std::string_view utf8) {
  const std::u16string name = utf16_from_utf8(utf8);
  return {reinterpret_cast<const wchar_t*>(name.data()), name.size()};
}

// "temp.fil", as the system's calls take it.
const std::wstring kWideScratchName = wide(kScratchName);

void remove_scratch_now(HANDLE handle) {
  if (handle != INVALID_HANDLE_VALUE) {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone);
  } else {
    DeleteFileW(kWideScratchName.c_str());
  }
}

}  // namespace win32_state

namespace {

using win32_state::as_handle;
using win32_state::kWideScratchName;
using win32_state::narrow;
using win32_state::remove_scratch_now;
using win32_state::scratch_handle;
using win32_state::scratch_is_ours;
using win32_state::wide;

HANDLE handle_of(const File& file) { return as_handle(file.native()); }

int last_error() { return static_cast<int>(GetLastError()); }

std::int64_t nanoseconds(LARGE_INTEGER file_time) {
  return file_time.QuadPart * 100;  // in units of 100 ns
}

// A security descriptor whose access control list lets in only the user
// this process runs as, and inherits nothing; nullptr on failure. Freed
// with LocalFree.
PSECURITY_DESCRIPTOR user_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const BOOL known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  wchar_t* user = nullptr;
  if (!known || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user))
    return nullptr;
  const std::wstring text = std::wstring(L"D:P(A;;FA;;;") + user + L")";
  LocalFree(user);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return nullptr;
  return descriptor;
}

Result<FileInfo> info_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION file;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &file) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return Error{Step::kStat, last_error()};
  FileInfo info;
  info.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                 (file.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                           FILE_ATTRIBUTE_DEVICE)) == 0;
  // The read-only attribute: the file is not to be changed.
  info.read_only = (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.size = std::uint64_t{file.nFileSizeHigh} << 32 | file.nFileSizeLow;
  info.links = file.nNumberOfLinks;
  info.stamp = {file.dwVolumeSerialNumber,
                std::uint64_t{file.nFileIndexHigh} << 32 | file.nFileIndexLow, info.size,
                nanoseconds(basic.LastWriteTime), nanoseconds(basic.ChangeTime)};
  return info;
}

}  // namespace

std::string system_reason(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? narrow({text, length}) : "system error " + std::to_string(code);
  LocalFree(text);
  // The system's texts end with a full stop and a line break; these
  // messages, as on other systems, with neither.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) CloseHandle(handle_of(*this));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ != -1) CloseHandle(handle_of(*this));
}

int File::close() {
  const std::intptr_t native = std::exchange(native_, -1);
  return native == -1 || CloseHandle(as_handle(native)) ? 0 : last_error();
}

InputView& InputView::operator=(InputView&& other) noexcept {
  bytes_ = std::exchange(other.bytes_, {});
  mapped_ = std::exchange(other.mapped_, false);
  return *this;
}

// Inputs are read into the caller's buffer here, never mapped: no byte of
// them can be lost after the read.
InputView::~InputView() = default;

Status InputView::lost() const { return std::nullopt; }

Result<File> SystemFileSystem::lock_directory() {
  // The directory's identity names a mutex that every run in it asks for.
  HANDLE dir = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return Error{Step::kOpenDirectory, last_error()};
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(dir, &info) != 0;
  const int error = last_error();
  CloseHandle(dir);
  if (!known) return Error{Step::kOpenDirectory, error};
  const std::wstring name = L"Global\\blentwick-" + std::to_wstring(info.dwVolumeSerialNumber) +
                            L"-" + std::to_wstring(info.nFileIndexHigh) + L"-" +
                            std::to_wstring(info.nFileIndexLow);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // No lock to be had: the run goes on unlocked.
  if (mutex == nullptr) return File();
  // Only blentwick asks for a mutex of that name.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return Error{Step::kDirectoryInUse};
  }
  return File(reinterpret_cast<std::intptr_t>(mutex));
}

Result<std::vector<DirectoryEntry>> SystemFileSystem::list_files() {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(L"*", FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> files;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return files;
    return Error{Step::kOpenDirectory, last_error()};
  }
  // Plain files only: no directories, links, junctions or devices.
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  constexpr DWORD kOutOfSight = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  do {
    if ((entry.dwFileAttributes & kNotPlain) == 0)
      files.push_back({narrow(entry.cFileName), (entry.dwFileAttributes & kOutOfSight) != 0});
  } while (FindNextFileW(find, &entry));
  const int error = last_error();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return Error{Step::kReadDirectory, error};
  return files;
}

// Windows cannot tell beforehand without making a file: each file that
// cannot be rewritten says so.
Status SystemFileSystem::can_create_files() { return std::nullopt; }

Result<bool> SystemFileSystem::exists(const std::string& name) {
  if (GetFileAttributesW(wide(name).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const int error = last_error();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return Error{Step::kLookFor, error};
}

Result<File> SystemFileSystem::open_input(const std::string& name) {
  // Others may go on reading it and renaming it, but not write to it while
  // it is rewritten: a file open for writing elsewhere is refused, and no
  // other program can open it for writing until it is let go. A link is
  // opened as itself, not followed.
  HANDLE file =
      CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return Error{Step::kInUse};
    return Error{Step::kOpen, last_error()};
  }
  return File(reinterpret_cast<std::intptr_t>(file));
}

// The sharing mode of open_input() keeps writers out instead.
Result<bool> SystemFileSystem::lease(const File&) { return false; }

bool SystemFileSystem::lease_broken(const File&) { return false; }

Result<FileInfo> SystemFileSystem::stat(const File& file) { return info_of(handle_of(file)); }

Result<FileStamp> SystemFileSystem::stat_name(const std::string& name) {
  HANDLE file =
      CreateFileW(wide(name).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kStat, last_error()};
  auto info = info_of(file);
  CloseHandle(file);
  if (!info.ok()) return info.error();
  return info.value().stamp;
}

Result<InputView> SystemFileSystem::read_at(const File& file, std::uint64_t offset,
                                            std::size_t size, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buffer.data() + got, wanted, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return Error{Step::kRead, last_error()};
    }
    if (n == 0) break;
    got += n;
  }
  return InputView({buffer.data(), got});
}

Result<std::optional<std::uint64_t>> SystemFileSystem::free_space() {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(L".", &available, nullptr, nullptr))
    return Error{Step::kFindFreeSpace, last_error()};
  return std::optional<std::uint64_t>(available.QuadPart);
}

// No unnamed files on Windows: "temp.fil" itself, always.
Result<Scratch> SystemFileSystem::create_scratch(const File& input) {
  return create_named_scratch(input);
}

Result<Scratch> SystemFileSystem::create_named_scratch(const File&) {
  // Until name_scratch() gives it the file's own, an access control list
  // that lets in only this process's user; with no sharing, no other
  // program may open it while this one has it open.
  PSECURITY_DESCRIPTOR owner_only = user_only_descriptor();
  if (owner_only == nullptr) return Error{Step::kCreate, last_error(), true};
  SECURITY_ATTRIBUTES security{sizeof security, owner_only, FALSE};
  BreaksHeld held;
  // CREATE_NEW: an existing "temp.fil", or a link of that name, is never
  // emptied or followed. DELETE: so that it can be removed through the
  // handle while it is open. FILE_READ_ATTRIBUTES: so that stat() knows it.
  HANDLE file =
      CreateFileW(kWideScratchName.c_str(),
                  GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE | READ_CONTROL | WRITE_DAC, 0,
                  &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const int error = last_error();
  LocalFree(owner_only);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kCreate, error, true};
  scratch_is_ours = true;
  scratch_handle = file;
  return Scratch{File(reinterpret_cast<std::intptr_t>(file)), true};
}

Status SystemFileSystem::reserve(const Scratch& scratch, std::uint64_t size) {
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle_of(scratch.file), FileAllocationInfo, &room, sizeof room))
    return std::nullopt;
  const int error = last_error();
  // Only a lack of room is an error; a file system that cannot reserve it
  // ahead takes the checked writes instead.
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
    return Error{Step::kReserve, error, true};
  return std::nullopt;
}

Result<std::size_t> SystemFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                               std::span<const char> bytes) {
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!WriteFile(handle_of(scratch.file), bytes.data(), wanted, &n, &at))
    return Error{Step::kWrite, last_error(), true};
  // A write that takes nothing would never finish; call it a full disk.
  if (n == 0) return Error{Step::kWrite, ERROR_DISK_FULL, true};
  return static_cast<std::size_t>(n);
}

void SystemFileSystem::start_writeback(const Scratch&) {}

Status SystemFileSystem::keep_metadata(const File& input, const Scratch& scratch) {
  // The attributes that a plain file may carry (a read-only, hidden or
  // system file is never rewritten); the times stay the scratch file's.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle_of(input), FileBasicInfo, &basic, sizeof basic))
    return Error{Step::kStat, last_error()};
  constexpr DWORD kKept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO attributes{};
  attributes.FileAttributes = basic.FileAttributes & kKept;
  if (attributes.FileAttributes == 0) attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle_of(scratch.file), FileBasicInfo, &attributes,
                                  sizeof attributes))
    return Error{Step::kKeepAttributes, last_error()};
  return std::nullopt;
}

Status SystemFileSystem::sync(const Scratch& scratch) {
  if (!FlushFileBuffers(handle_of(scratch.file))) return Error{Step::kSync, last_error(), true};
  return std::nullopt;
}

// Windows flushes a whole volume only for administrators: each new text is
// synced alone. (Every one is named from the start here, so each is put in
// place alone too.)
bool SystemFileSystem::sync_file_system(const File&) { return false; }

Status SystemFileSystem::name_scratch(const File& input, Scratch& scratch) {
  // The access control list: the file's own entries, and inheritance from
  // the directory on or off as it was.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD failed = GetSecurityInfo(handle_of(input), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (failed == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    failed = SetSecurityInfo(handle_of(scratch.file), SE_FILE_OBJECT, which, nullptr, nullptr, dacl,
                             nullptr);
    LocalFree(descriptor);
  }
  if (failed != ERROR_SUCCESS) return Error{Step::kKeepAccessControlList, static_cast<int>(failed)};
  return std::nullopt;
}

Status SystemFileSystem::replace(Scratch& scratch, File& input, const std::string& name) {
  BreaksHeld held;
  // Windows renames over no file that is open, and moves no file that is
  // open without sharing: both are let go of first.
  input = File();
  scratch_handle = INVALID_HANDLE_VALUE;
  if (const int failed = scratch.file.close()) return Error{Step::kClose, failed, true};
  // One atomic rename over the file, flushed before it returns. It keeps
  // what "temp.fil" was given, which keep_metadata took from the file.
  const std::wstring target = wide(name);
  if (!MoveFileExW(kWideScratchName.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int error = last_error();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      // Another program that holds the file open without letting it be
      // deleted keeps it from being renamed over: a sharing violation
      // says so when the file is asked for with the right to delete it.
      HANDLE held = CreateFileW(target.c_str(), DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      const bool in_use = held == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      if (in_use) return Error{Step::kInUse};
    }
    return Error{Step::kRename, error, true};
  }
  scratch_is_ours = false;
  return std::nullopt;
}

void SystemFileSystem::discard(Scratch& scratch) {
  BreaksHeld held;
  if (scratch_is_ours) {
    const DWORD saved_error = GetLastError();
    remove_scratch_now(scratch_handle);
    SetLastError(saved_error);
    scratch_is_ours = false;
  }
  scratch_handle = INVALID_HANDLE_VALUE;
  scratch.file = File();
  scratch.named = false;
}

// The renames were written through when they were made.
Status SystemFileSystem::sync_directory(const File&) { return std::nullopt; }

// Handles are not counted against a limit that a process would meet.
std::size_t SystemFileSystem::most_open_files() { return static_cast<std::size_t>(-1); }

}  // namespace blentwick
