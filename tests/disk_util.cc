/*
 * Runs shell commands for tests and mounts scratch file systems. MountedDisk mounts a file system
 * over its own temporary directory, and ImageDisk builds an image on such a tmpfs and loop-mounts
 * it over a second directory. Each records in mounted_ whether every step worked, and unmounts
 * only if it did.
 */
#include "disk_util.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

namespace blentwick::testing {

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::optional<std::string> shell_output(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // A nonzero pclose status, meaning the command failed, discards whatever it printed.
  if (pclose(pipe) != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

MountedDisk::MountedDisk(const char* type, const char* options) {
  // On failure mounted_ stays false, so the destructor leaves the directory alone.
  mounted_ = mount(type, dir_.path().c_str(), type, 0, options) == 0;
}

MountedDisk::~MountedDisk() {
  if (mounted_) umount(dir_.path().c_str());
}

ImageDisk::ImageDisk(const std::string& type, const std::string& size,
                     const std::string& mkfs_options, const char* store_size)
    : store_("tmpfs", store_size) {
  image_ = store_.dir().file("disk.img");
  // The commands are joined by &&, so a failed truncate or mkfs skips the mount, and nothing runs
  // if the tmpfs store did not mount.
  mounted_ = store_.mounted() &&
             shell("truncate -s " + size + " " + image_ + " && mkfs." + type + " -q " +
                   mkfs_options + " " + image_ + " >/dev/null 2>&1 && mount -o loop,noatime " +
                   image_ + " " + dir_.path() + " 2>/dev/null");
}

ImageDisk::~ImageDisk() {
  if (mounted_) shell("umount " + dir_.path() + " 2>/dev/null");
}

}  // namespace blentwick::testing
