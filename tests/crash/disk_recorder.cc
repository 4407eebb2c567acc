// A disk whose every write and flush is recorded, in the order the kernel
// made them, so that a test can rebuild what a power cut at any point would
// have left on it. A FUSE file system of one file, "disk", whose bytes are
// those of a backing file; a loop device stands on it.
//
//   blentwick_disk_recorder BACKING LOG MOUNTPOINT [FUSE OPTIONS]
//
// Each entry of the log: a kind ('W' bytes written, 'Z' a range zeroed,
// 'F' a flush), then the offset and the length, little-endian 64-bit
// numbers, then for 'W' the bytes. An entry is in the log before the
// kernel learns that its operation is done.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

int backing = -1;
int log_fd = -1;
std::mutex log_lock;

bool is_disk(const char* path) { return std::strcmp(path, "/disk") == 0; }

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends an entry; false if the log could not take it, which fails the
// operation: a record with a gap would mislead.
bool note(char kind, std::uint64_t offset, std::uint64_t length, const char* bytes = nullptr) {
  const std::lock_guard<std::mutex> locked(log_lock);
  return write_all(log_fd, &kind, 1) && write_all(log_fd, &offset, sizeof offset) &&
         write_all(log_fd, &length, sizeof length) &&
         (bytes == nullptr || write_all(log_fd, bytes, length));
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_disk(path)) return -ENOENT;
  struct stat real {};
  if (fstat(backing, &real) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = real.st_size;
  return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", "disk"})
    fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int on_open(const char* path, fuse_file_info*) { return is_disk(path) ? 0 : -ENOENT; }

int on_read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  const ssize_t n = pread(backing, buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_write(const char*, const char* bytes, std::size_t size, off_t offset, fuse_file_info*) {
  if (!note('W', static_cast<std::uint64_t>(offset), size, bytes)) return -EIO;
  const ssize_t n = pwrite(backing, bytes, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_fsync(const char*, int, fuse_file_info*) { return note('F', 0, 0) ? 0 : -EIO; }

// A loop device zeroes or discards ranges this way; either reads as zeros
// afterwards, here.
int on_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info*) {
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;
  if (!note('Z', static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)))
    return -EIO;
  return fallocate(backing, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0
             ? 0
             : -errno;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) return 2;
  backing = open(argv[1], O_RDWR | O_CLOEXEC);
  log_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (backing < 0 || log_fd < 0) return 1;
  fuse_operations operations{};
  operations.getattr = on_getattr;
  operations.readdir = on_readdir;
  operations.open = on_open;
  operations.read = on_read;
  operations.write = on_write;
  operations.fsync = on_fsync;
  operations.fallocate = on_fallocate;
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &operations, nullptr);
}
