// Windows implementation of the file system: open files, the folder, and
// every file operation of a rewrite but the rights of a file
// (platform_win32_rights.cc). Names are UTF-8 everywhere else and UTF-16
// here, converted at every call; files are handled as raw bytes through
// handles. The console is in platform_win32_console.cc.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "breaks.h"
#include "files.h"
#include "names.h"
#include "platform_win32_rights.h"
#include "platform_win32_state.h"
#include "platform_win32_windows.h"
#include "platform_win32_wine.h"
#include "system_files.h"

namespace blentwick {

namespace win32_state {

StateLock state_lock;

std::string narrow(std::wstring_view wide) {
  return utf8_from_utf16({reinterpret_cast<const char16_t*>(wide.data()), wide.size()});
}

std::wstring wide(std::string_view utf8) {
  const std::u16string name = utf16_from_utf8(utf8);
  return {reinterpret_cast<const wchar_t*>(name.data()), name.size()};
}

bool under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

void remove_scratch_now(HANDLE handle) {
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone);
}

}  // namespace win32_state

namespace {

using win32_state::as_handle;
using win32_state::last_error;
using win32_state::match_linux_names;
using win32_state::may_write_file;
using win32_state::narrow;
using win32_state::remove_scratch_now;
using win32_state::rights_model;
using win32_state::RightsModel;
using win32_state::under_wine;
using win32_state::wide;

HANDLE handle_of(const File& file) { return as_handle(file.native()); }

// Marks a failure to name a file that a name too long, or taken, caused:
// another name may do.
Error name_problem_or(Error error) {
  error.name_too_long = error.code == ERROR_FILENAME_EXCED_RANGE;
  error.name_taken = error.code == ERROR_ALREADY_EXISTS || error.code == ERROR_FILE_EXISTS;
  return error;
}

std::int64_t nanoseconds(LARGE_INTEGER file_time) {
  return file_time.QuadPart * 100;  // in units of 100 ns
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

// Its sharing holds it: nothing to forget.
Input& Input::operator=(Input&& other) noexcept {
  if (this != &other) {
    file = std::move(other.file);
    leased = std::exchange(other.leased, false);
    unheld = other.unheld;
  }
  return *this;
}

Input::~Input() = default;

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

// The folder, by the path that every name of it is joined to, and the
// lock on it, while it is held; or why it cannot be used.
struct SystemFileSystem::Folder {
  std::wstring prefix;  // the folder's path and a separator; empty for the current one
  int error;
  File lock;
  // The path of the file `name` of the folder.
  std::wstring path(std::string_view name) const { return prefix + wide(name); }
};

SystemFileSystem::SystemFileSystem(const std::string& folder) {
  const DWORD attributes = GetFileAttributesW(wide(folder).c_str());
  int error = 0;
  if (attributes == INVALID_FILE_ATTRIBUTES)
    error = last_error();
  else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    error = ERROR_DIRECTORY;
  std::wstring prefix = folder == "." ? std::wstring() : wide(folder);
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  folder_ = std::make_unique<Folder>(Folder{std::move(prefix), error, File()});
}

SystemFileSystem::~SystemFileSystem() = default;

Status SystemFileSystem::lock_directory() {
  if (folder_->error != 0) return Error{Step::kOpenDirectory, folder_->error};
  // The directory's identity names a mutex that every run in it asks for.
  HANDLE dir = CreateFileW(folder_->path(".").c_str(), FILE_READ_ATTRIBUTES,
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
  // Only blentwick asks for a mutex of that name.
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return Error{Step::kDirectoryInUse};
  }
  // No lock to be had: the run goes on unlocked.
  folder_->lock = File(mutex != nullptr ? reinterpret_cast<std::intptr_t>(mutex) : -1);
  // Windows tells whether files can be made, and removed, only by making
  // one, which goes when its handle is closed, however the process ends.
  // Under Wine a Linux folder may be append-only (chattr +a), which lets
  // files be made but none removed, and which no Windows call shows: the
  // file made to find out then stays. So it is a hidden one of its own,
  // which no run takes for a script or for temp.fil, and a later run opens
  // it again rather than make another.
  const std::wstring probe = folder_->path(".blentwick-probe");
  HANDLE file = CreateFileW(probe.c_str(), DELETE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kCreateFiles, last_error()};
  CloseHandle(file);
  if (GetFileAttributesW(probe.c_str()) != INVALID_FILE_ATTRIBUTES) return Error{Step::kAppendOnly};
  return std::nullopt;
}

Result<std::vector<DirectoryEntry>> SystemFileSystem::list_files() {
  WIN32_FIND_DATAW entry;
  if (folder_->error != 0) return Error{Step::kOpenDirectory, folder_->error};
  HANDLE find = FindFirstFileExW(folder_->path("*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> files;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return files;
    return Error{Step::kOpenDirectory, last_error()};
  }
  // Plain files, and links to files: no directories, junctions or devices.
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  constexpr DWORD kOutOfSight = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  do {
    if ((entry.dwFileAttributes & kNotPlain) != 0) continue;
    DirectoryEntry file{narrow(entry.cFileName), (entry.dwFileAttributes & kOutOfSight) != 0,
                        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    // Opened by that name, it would be a device, or a stream of another
    // file (a Linux name under Wine, or one made past Windows' checks).
    if (misread_by_windows(file.name)) file.unreachable = Error{Step::kNameMisread};
    files.push_back(std::move(file));
  } while (FindNextFileW(find, &entry));
  const int error = last_error();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return Error{Step::kReadDirectory, error};
  if (under_wine()) {
    if (Status failed = match_linux_names(files, folder_->path(""))) return *failed;
  }
  return files;
}

Result<std::optional<FileStamp>> SystemFileSystem::look_up(const std::string& name) {
  HANDLE file =
      CreateFileW(folder_->path(name).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const int error = last_error();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::optional<FileStamp>();
    return name_problem_or(Error{Step::kLookFor, error});
  }
  auto info = info_of(file);
  CloseHandle(file);
  if (!info.ok()) return info.error();
  return std::optional<FileStamp>(info.value().stamp);
}

Result<Input> SystemFileSystem::open_input(const std::string& name) {
  // Others may go on reading it and renaming it, but not write to it while
  // it is rewritten: a file open for writing elsewhere is refused, and no
  // other program can open it for writing until it is let go. That keeps
  // it ours: Windows has no lease. A link is opened as itself, not followed.
  HANDLE file = CreateFileW(folder_->path(name).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return Error{Step::kInUse};
    return Error{Step::kOpen, last_error()};
  }
  return Input(File(reinterpret_cast<std::intptr_t>(file)));
}

Result<File> SystemFileSystem::open_to_read(const std::string& name) {
  HANDLE file =
      CreateFileW(folder_->path(name).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{Step::kOpen, last_error()};
  return File(reinterpret_cast<std::intptr_t>(file));
}

// Its sharing keeps other programs from writing to it while it is open.
bool SystemFileSystem::still_ours(const Input&) { return true; }

bool SystemFileSystem::hold_again(Input&) { return true; }

Result<FileInfo> SystemFileSystem::stat(const File& file) { return info_of(handle_of(file)); }

// An input is held by its sharing, which keeps every other writer out.
Status SystemFileSystem::may_hold(const Input&, const FileInfo&) { return std::nullopt; }

Status SystemFileSystem::may_keep_owner(const Input& input, const FileInfo&) {
  return rights_model().may_keep(handle_of(input.file));
}

Status SystemFileSystem::may_write(const Input& input, const FileInfo&, const std::string&) {
  return may_write_file(handle_of(input.file));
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
  if (!GetDiskFreeSpaceExW(folder_->path(".").c_str(), &available, nullptr, nullptr))
    return Error{Step::kFindFreeSpace, last_error()};
  return std::optional<std::uint64_t>(available.QuadPart);
}

// No unnamed files on Windows: "temp.fil" itself, always.
Result<std::optional<Scratch>> SystemFileSystem::create_unnamed(const File&, const FileInfo&,
                                                                std::uint64_t) {
  return std::optional<Scratch>();
}

namespace {

// Takes the room for `size` bytes of the scratch file before they are
// written: only a lack of room is an error; a file system that cannot
// reserve it ahead takes the checked writes instead.
Status reserve(const Scratch& scratch, std::uint64_t size) {
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle_of(scratch.file), FileAllocationInfo, &room, sizeof room))
    return std::nullopt;
  const int error = last_error();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
    return Error{Step::kReserve, error};
  return std::nullopt;
}

}  // namespace

Result<Scratch> SystemFileSystem::create_named(const File& input, std::uint64_t size) {
  const RightsModel& rights = rights_model();
  // CREATE_NEW: an existing "temp.fil", or a link of that name, is never
  // emptied or followed. No sharing: no other program may open it while
  // it is open here. DELETE: so that it can be removed through the handle
  // while it is open. FILE_READ_ATTRIBUTES: so that stat() knows it.
  auto file = rights.create_scratch(
      folder_->path(kScratchName),
      GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (!file.ok()) return file.error();
  Scratch scratch{File(reinterpret_cast<std::intptr_t>(file.value()))};
  // The file's rights before its first byte, or it is left alone.
  auto made = info_of(file.value());
  Status failed;
  if (made.ok())
    scratch.info = made.value();
  else
    failed = made.error();
  if (!failed) failed = rights.give_before_writing(handle_of(input), file.value());
  if (!failed) failed = reserve(scratch, size);
  if (failed) {
    discard(scratch, true);
    return *failed;
  }
  return scratch;
}

Result<std::size_t> SystemFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                               std::span<const char> bytes) {
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!WriteFile(handle_of(scratch.file), bytes.data(), wanted, &n, &at))
    return Error{Step::kWrite, last_error()};
  // A write that takes nothing would never finish; call it a full disk.
  if (n == 0) return Error{Step::kWrite, ERROR_DISK_FULL};
  return static_cast<std::size_t>(n);
}

void SystemFileSystem::start_writeback(const Scratch&) {}

Status SystemFileSystem::keep_metadata(const File& input, const FileInfo&, const Scratch& scratch) {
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
  return rights_model().give_after_writing(handle_of(input), handle_of(scratch.file));
}

Status SystemFileSystem::sync(const Scratch& scratch) {
  if (!FlushFileBuffers(handle_of(scratch.file))) return Error{Step::kSync, last_error()};
  return std::nullopt;
}

// Windows flushes a whole volume only for administrators: each new text
// is flushed alone.
Status SystemFileSystem::sync_all() { return Error{Step::kSync, ERROR_NOT_SUPPORTED}; }

// Every new text is named from the start here: none is left to name.
Status SystemFileSystem::name_scratch(Scratch&) { return Error{Step::kName, ERROR_NOT_SUPPORTED}; }

Status SystemFileSystem::replace(Scratch& scratch, Input& input, const std::string& name) {
  // Windows renames over no file that is open, and moves no file that is
  // open without sharing: both are let go of first.
  input = Input();
  if (const int failed = scratch.file.close()) return Error{Step::kClose, failed};
  // One atomic rename over the file, flushed before it returns. It keeps
  // what "temp.fil" was given, the file's rights and attributes. (Wine
  // flushes no rename: a test under it cannot show the write-through.)
  const std::wstring target = folder_->path(name);
  if (!MoveFileExW(folder_->path(kScratchName).c_str(), target.c_str(),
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
    return Error{Step::kRename, error};
  }
  return std::nullopt;
}

Result<bool> SystemFileSystem::link(const std::string& name, const std::string& as) {
  // Where the file system has them (NTFS): the file itself, its rights,
  // attributes and times, and not a byte copied.
  if (CreateHardLinkW(folder_->path(as).c_str(), folder_->path(name).c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return Error{Step::kKeepOldText, last_error()};
}

Status SystemFileSystem::rename_over(const std::string& from, const std::string& to) {
  if (!MoveFileExW(folder_->path(from).c_str(), folder_->path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Error{Step::kKeepOldText, last_error()};
  return std::nullopt;
}

void SystemFileSystem::remove(const std::string& name) { DeleteFileW(folder_->path(name).c_str()); }

Status SystemFileSystem::keep_as(Scratch& scratch, bool, const std::string& name) {
  // Closed first, as for replace(); without MOVEFILE_REPLACE_EXISTING, the
  // move fails where anything bears the name.
  if (const int failed = scratch.file.close()) return Error{Step::kClose, failed};
  if (!MoveFileExW(folder_->path(kScratchName).c_str(), folder_->path(name).c_str(),
                   MOVEFILE_WRITE_THROUGH))
    return name_problem_or(Error{Step::kNameCopy, last_error()});
  return std::nullopt;
}

// Every new text is "temp.fil" here: removed by its handle while that is
// open, else by its name.
void SystemFileSystem::discard(Scratch& scratch, bool) {
  const DWORD saved_error = GetLastError();
  if (scratch.file.native() != -1)
    remove_scratch_now(handle_of(scratch.file));
  else
    DeleteFileW(folder_->path(kScratchName).c_str());
  SetLastError(saved_error);
  scratch.file = File();
}

Status SystemFileSystem::sync_directory() { return std::nullopt; }

// Handles are not counted against a limit that a process would meet.
std::size_t most_open_files() { return static_cast<std::size_t>(-1); }
std::size_t free_descriptors() { return static_cast<std::size_t>(-1); }

}  // namespace blentwick
