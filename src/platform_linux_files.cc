// Linux implementation of the file system: open files, the folder, and
// every file operation of a rewrite but those on what a file is besides its
// bytes (platform_linux_metadata.cc); the only file that touches the
// directory API.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "breaks.h"
#include "files.h"
#include "platform_linux_state.h"
#include "system_files.h"

namespace blentwick {

namespace linux_state {

thread_local char* volatile mapped_begin = nullptr;
thread_local volatile std::size_t mapped_size = 0;
thread_local volatile sig_atomic_t mapped_bytes_lost = 0;
const std::uintptr_t page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

}  // namespace linux_state

namespace {

using namespace linux_state;

// New texts smaller than this are not reserved ahead: a full disk fails
// their writes as cleanly, and as soon.
constexpr std::uint64_t kReserveFrom = std::uint64_t{1} << 20;

// Inputs this large are mapped rather than read: below it a copy costs less
// than setting up the mapping.
constexpr std::size_t kMapAtLeast = std::size_t{64} << 10;

// Marks a failure that a lack of descriptors, inodes or room caused:
// finishing the batch that waits gives some back.
Error shortage_or(Error error) {
  error.short_of_resources =
      error.code == EMFILE || error.code == ENFILE || error.code == ENOSPC || error.code == EDQUOT;
  return error;
}

// Marks a failure to name a file that a name too long, or taken, caused:
// another name may do.
Error name_problem_or(Error error) {
  error.name_too_long = error.code == ENAMETOOLONG;
  error.name_taken = error.code == EEXIST;
  return error;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

std::string system_reason(int code) { return std::strerror(code); }

InputView& InputView::operator=(InputView&& other) noexcept {
  if (this != &other) {
    InputView gone(std::move(*this));
    bytes_ = std::exchange(other.bytes_, {});
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

InputView::~InputView() {
  if (!mapped_) return;
  // Back to the page where the mapping began.
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(bytes_.data()) % page_size;
  mapped_begin = nullptr;
  mapped_size = 0;
  munmap(const_cast<char*>(bytes_.data() - into_page), bytes_.size() + into_page);
}

Status InputView::lost() const {
  if (!mapped_ || mapped_bytes_lost == 0) return std::nullopt;
  mapped_bytes_lost = 0;
  return Error{Step::kRead, EIO};
}

namespace {

// Closes `fd`: 0, or errno.
int close_descriptor(int fd) {
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_descriptor(fd_of(*this));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() { close_descriptor(fd_of(*this)); }

int File::close() { return close_descriptor(static_cast<int>(std::exchange(native_, -1))); }

SystemFileSystem::SystemFileSystem(const std::string& folder) {
  File opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int error = opened.native() < 0 ? errno : 0;
  folder_ = std::make_unique<Folder>(Folder{std::move(opened), error});
}

SystemFileSystem::~SystemFileSystem() = default;

Status SystemFileSystem::lock_directory() {
  if (folder_->error != 0) return Error{Step::kOpenDirectory, folder_->error};
  if (flock(folder_->at(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return Error{Step::kDirectoryInUse};
  // Locked, or on a file system without locks, where the run goes on
  // unlocked. Files must be made there, with the process's effective ids,
  // its capabilities and the ACL, as creating one would be judged (a
  // read-only mount says so too), and removed: an append-only directory
  // takes new files but lets none be replaced or removed, and a
  // "temp.fil" named there would stay.
  if (faccessat(folder_->at(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return Error{Step::kCreateFiles, errno};
  int flags = 0;
  if (ioctl(folder_->at(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0)
    return Error{Step::kAppendOnly};
  return std::nullopt;
}

Result<std::vector<DirectoryEntry>> SystemFileSystem::list_files() {
  if (folder_->error != 0) return Error{Step::kOpenDirectory, folder_->error};
  // From the start: a description of its own, which the listing owns.
  const int listed = ::openat(folder_->at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    const Error failed{Step::kOpenDirectory, errno};
    if (listed >= 0) ::close(listed);
    return failed;
  }
  std::vector<DirectoryEntry> files;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // A file system that does not say: ask the entry itself.
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        failure = errno;
        break;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_REG || type == DT_LNK) files.push_back({entry->d_name, false, type == DT_LNK});
  }
  closedir(dir);
  if (failure != 0) return Error{Step::kReadDirectory, failure};
  return files;
}

Result<std::optional<FileStamp>> SystemFileSystem::look_up(const std::string& name) {
  struct stat st;
  if (fstatat(folder_->at(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::optional<FileStamp>(stamp_of(st));
  if (errno == ENOENT) return std::optional<FileStamp>();
  return name_problem_or(Error{Step::kLookFor, errno});
}

Result<Input> SystemFileSystem::open_input(const std::string& name) {
  auto opened = open_to_read(name);
  if (!opened.ok()) return shortage_or(opened.error());
  Input input(std::move(opened.value()));
  const int refused = take_lease(fd_of(input.file));
  if (refused == 0)
    input.leased = true;
  else if (refused == EAGAIN)
    return Error{Step::kInUse};
  else
    input.unheld = refused == EACCES ? Error{Step::kLeaseNotOwner} : Error{Step::kLease, refused};
  return input;
}

Result<File> SystemFileSystem::open_to_read(const std::string& name) {
  // O_NONBLOCK: should the name have become a FIFO since the walk, the open
  // must not hang; it has no effect on a regular file.
  File file(::openat(folder_->at(), name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.native() < 0) return Error{Step::kOpen, errno};
  return file;
}

bool SystemFileSystem::still_ours(const Input& input) {
  // A lease being broken is given up here too, should the thread that
  // serves breaks not have done so yet.
  return !input.leased || lease_holds(fd_of(input.file));
}

bool SystemFileSystem::hold_again(Input& input) {
  return !input.leased || take_lease_again(fd_of(input.file)) != EAGAIN;
}

Result<FileInfo> SystemFileSystem::stat(const File& file) {
  struct stat st;
  if (fstat(fd_of(file), &st) != 0) return Error{Step::kStat, errno};
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  // No write permission for the owner: the file is not to be changed, even
  // by a process that could.
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.stamp = stamp_of(st);
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.mode = st.st_mode;
  return info;
}

Result<InputView> SystemFileSystem::read_at(const File& file, std::uint64_t offset,
                                            std::size_t size, std::span<char> buffer) {
  if (size >= kMapAtLeast) {
    // Mapped: no copy into the buffer, which matters since every file is
    // passed over twice. Pages come in as they are touched, read ahead;
    // MAP_POPULATE would wait on a failing disk for ever. The mapping
    // starts on a page.
    const std::uint64_t start = offset / page_size * page_size;
    const auto length = static_cast<std::size_t>(offset - start) + size;
    void* base =
        mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_of(file), static_cast<off_t>(start));
    if (base != MAP_FAILED) {
      madvise(base, length, MADV_SEQUENTIAL);
      mapped_begin = static_cast<char*>(base);
      mapped_size = length;
      mapped_bytes_lost = 0;
      // Reading ahead for the next window begins while this one is used.
      posix_fadvise(fd_of(file), static_cast<off_t>(offset + size), static_cast<off_t>(size),
                    POSIX_FADV_WILLNEED);
      return InputView({static_cast<const char*>(base) + (offset - start), size}, true);
    }
    // A file that cannot be mapped is read instead.
  }
  std::size_t got = 0;
  while (got < size) {
    ssize_t n =
        pread(fd_of(file), buffer.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{Step::kRead, errno};
    }
    got += static_cast<std::size_t>(n);
  }
  return InputView({buffer.data(), got});
}

Result<std::optional<std::uint64_t>> SystemFileSystem::free_space() {
  struct statvfs fs;
  if (fstatvfs(folder_->at(), &fs) != 0) return Error{Step::kFindFreeSpace, errno};
  // A file system that keeps no count of blocks (ramfs) takes what memory
  // allows.
  if (fs.f_blocks == 0) return std::optional<std::uint64_t>();
  // f_bavail leaves out the blocks kept for root: a rewrite should not eat
  // that reserve.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
}

namespace {

// Takes the room for `size` bytes of the scratch file before they are
// written, where the file system can.
Status reserve(const Scratch& scratch, std::uint64_t size) {
  if (size < kReserveFrom) return std::nullopt;
  // KEEP_SIZE: the file's size grows only with what is written, so a
  // scratch file left by a crash holds no tail of zeros.
  int failed = fallocate(fd_of(scratch.file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  if (failed == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return std::nullopt;
  return shortage_or(Error{Step::kReserve, errno});
}

}  // namespace

Result<std::optional<Scratch>> SystemFileSystem::create_unnamed(const File& input,
                                                                const FileInfo& info,
                                                                std::uint64_t size) {
  // Unnamed, in the directory's own file system so that the rename stays
  // atomic: no other program can open it, and it goes with the process. So
  // it may have the file's permissions from the start (but for set-id bits,
  // which keep_metadata gives), and seldom needs them set again.
  Scratch scratch{
      File(::openat(folder_->at(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, info.mode & 0777)),
      {},
      folder_->at()};
  if (scratch.file.native() < 0) {
    // File systems that cannot make unnamed files say so in one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<Scratch>();
    return shortage_or(Error{Step::kCreate, errno});
  }
  if (Status failed = copy_inode_flags(fd_of(input), fd_of(scratch.file))) return *failed;
  auto made = stat(scratch.file);
  if (!made.ok()) return made.error();
  scratch.info = made.value();
  if (Status failed = reserve(scratch, size)) return *failed;
  return std::optional<Scratch>(std::move(scratch));
}

Result<Scratch> SystemFileSystem::create_named(const File& input, std::uint64_t size) {
  // O_EXCL: an existing "temp.fil", or a link of that name, is never
  // emptied or followed.
  Scratch scratch{File(::openat(folder_->at(), kScratchName,
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)),
                  {},
                  folder_->at()};
  if (scratch.file.native() < 0) return shortage_or(Error{Step::kCreate, errno});
  // No one but the owner may open it while it holds any of the new text:
  // what the directory's default ACL gave it goes before the first byte.
  Status failed = make_private(fd_of(scratch.file));
  if (!failed) failed = copy_inode_flags(fd_of(input), fd_of(scratch.file));
  if (!failed) {
    auto made = stat(scratch.file);
    if (made.ok())
      scratch.info = made.value();
    else
      failed = made.error();
  }
  if (!failed) failed = reserve(scratch, size);
  if (failed) {
    discard(scratch, true);
    return *failed;
  }
  return scratch;
}

Result<std::size_t> SystemFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                               std::span<const char> bytes) {
  for (;;) {
    ssize_t n = pwrite(fd_of(scratch.file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n > 0) return static_cast<std::size_t>(n);
    // A write that takes nothing would never finish; call it a full disk.
    if (n == 0) return shortage_or(Error{Step::kWrite, ENOSPC});
    if (errno != EINTR) return shortage_or(Error{Step::kWrite, errno});
  }
}

void SystemFileSystem::start_writeback(const Scratch& scratch) {
  sync_file_range(fd_of(scratch.file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status SystemFileSystem::sync_all() {
  // One sync of the file system, which waits for every write to it to
  // reach the disk, as fsync would for each file, and reports write-back
  // errors since the directory was opened (Linux 5.8 and later).
  if (syncfs(folder_->at()) != 0) return Error{Step::kSync, errno};
  return std::nullopt;
}

Status SystemFileSystem::sync(const Scratch& scratch) {
  if (fsync(fd_of(scratch.file)) != 0) return Error{Step::kSync, errno};
  return std::nullopt;
}

namespace {

// Gives the unnamed file open on `fd` the name `name`, failing if anything
// bears it: by the descriptor itself where the process may, else through
// /proc. An unnamed file opened without O_EXCL may be given a name once.
// 0, or -1 with errno.
int name_unnamed(int fd, int folder, const char* name) {
  int linked = linkat(fd, "", folder, name, AT_EMPTY_PATH);
  if (linked != 0 && errno == ENOENT) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    linked = linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW);
  }
  return linked;
}

// Renames "temp.fil" to `name`, failing if anything bears it: in one step
// where the file system can; elsewhere (some FUSE file systems) by a link
// that fails so, then the removal of "temp.fil". 0, or -1 with errno.
int rename_scratch_to_free_name(int folder, const char* name) {
  if (renameat2(folder, kScratchName, folder, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (linkat(folder, kScratchName, folder, name, 0) != 0) return -1;
  unlinkat(folder, kScratchName, 0);
  return 0;
}

}  // namespace

Status SystemFileSystem::name_scratch(Scratch& scratch) {
  if (name_unnamed(fd_of(scratch.file), folder_->at(), kScratchName) != 0)
    return Error{Step::kName, errno};
  return std::nullopt;
}

Status SystemFileSystem::keep_as(Scratch& scratch, bool named, const std::string& name) {
  const int kept = named ? rename_scratch_to_free_name(folder_->at(), name.c_str())
                         : name_unnamed(fd_of(scratch.file), folder_->at(), name.c_str());
  if (kept != 0) return name_problem_or(Error{Step::kNameCopy, errno});
  // Synced before it was named, as a new text is.
  scratch.file = File();
  return std::nullopt;
}

Result<bool> SystemFileSystem::link(const std::string& name, const std::string& as) {
  if (linkat(folder_->at(), name.c_str(), folder_->at(), as.c_str(), 0) == 0) return true;
  if (errno == EEXIST) return false;
  return Error{Step::kKeepOldText, errno};
}

Status SystemFileSystem::rename_over(const std::string& from, const std::string& to) {
  if (renameat(folder_->at(), from.c_str(), folder_->at(), to.c_str()) != 0)
    return Error{Step::kKeepOldText, errno};
  return std::nullopt;
}

void SystemFileSystem::remove(const std::string& name) { unlinkat(folder_->at(), name.c_str(), 0); }

Status SystemFileSystem::replace(Scratch& scratch, Input&, const std::string& name) {
  if (renameat(folder_->at(), kScratchName, folder_->at(), name.c_str()) != 0)
    return Error{Step::kRename, errno};
  // The new text was synced before it was named: closing it now loses
  // nothing, whatever close says. The input stays open, with its lease.
  scratch.file = File();
  return std::nullopt;
}

void SystemFileSystem::discard(Scratch& scratch, bool named) {
  if (named) {
    const int saved_errno = errno;
    unlinkat(folder_->at(), kScratchName, 0);
    errno = saved_errno;
  }
  scratch.file = File();
}

Status SystemFileSystem::sync_directory() {
  if (fsync(folder_->at()) != 0) return Error{Step::kSyncDirectory, errno};
  return std::nullopt;
}

std::size_t most_open_files() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t free_descriptors() {
  const std::size_t most = most_open_files();
  // Those open now, as the process's own list shows them, less the one
  // that reads it; where there is none, each is asked after.
  std::size_t open = 0;
  if (DIR* descriptors = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(descriptors))
      if (entry->d_name[0] != '.') ++open;
    closedir(descriptors);
    open = open > 0 ? open - 1 : 0;
  } else {
    for (std::size_t fd = 0; fd < std::min<std::size_t>(most, 65536); ++fd)
      if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  return most > open ? most - open : 0;
}

}  // namespace blentwick
