// File systems of a test's own: mounted over a fresh directory, made with
// the system's tools; and what the disk shows of a file. Linux only; most
// need root.
#ifndef BLENTWICK_TESTS_DISK_UTIL_H_
#define BLENTWICK_TESTS_DISK_UTIL_H_

#include <sys/stat.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace blentwick::testing {

// Runs a command of the shell; whether it succeeded.
bool shell(const std::string& command);
// The same, and what it printed on standard output, without the last line
// end; nullopt if it failed.
std::optional<std::string> shell_output(const std::string& command);

// The status of the file at `path`, not through a link; one that cannot
// be had fails the test.
struct stat stat_of(const std::string& path);

// A file system of its own, mounted over a fresh directory for the test's
// lifetime.
class MountedDisk {
 public:
  MountedDisk(const char* type, const char* options);
  ~MountedDisk();
  MountedDisk(const MountedDisk&) = delete;
  MountedDisk& operator=(const MountedDisk&) = delete;
  bool mounted() const { return mounted_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// A file system made with mkfs.TYPE and `mkfs_options` on an image of
// `size` bytes (truncate's sizes: 16M), mounted through a loop device
// over a fresh directory. The image lies, sparse, on a tmpfs of
// `store_size` of its own, which can be filled. Needs root.
class ImageDisk {
 public:
  ImageDisk(const std::string& type, const std::string& size, const std::string& mkfs_options = "",
            const char* store_size = "size=64m");
  ~ImageDisk();
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;
  bool mounted() const { return mounted_; }
  const TempDir& dir() const { return dir_; }
  const std::string& image() const { return image_; }
  const TempDir& store() const { return store_.dir(); }

 private:
  MountedDisk store_;
  TempDir dir_;
  std::string image_;
  bool mounted_ = false;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_DISK_UTIL_H_
