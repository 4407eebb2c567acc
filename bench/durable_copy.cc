// The yardsticks for many small files: a durable copy of one file, COUNT
// times, as f0.hc ... in the current directory, over the files of those
// names if there are any. Each copy is written to a scratch file and
// renamed into place, and the directory is flushed at the end, as
// blentwick does. Each copy is flushed with fsync before its rename; or,
// with --one-sync, none is, and one sync of the file system makes all of
// them durable before the renames: the least any such rewrite can do.
//
// Usage: blentwick_durable_copy FILE COUNT [--one-sync]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool one_sync = argc == 4 && std::string(argv[3]) == "--one-sync";
  std::vector<char> bytes(1 << 20);
  int in = open(argv[1], O_RDONLY);
  ssize_t size = in < 0 ? -1 : read(in, bytes.data(), bytes.size());
  if (size < 0) return 1;
  const int count = std::stoi(argv[2]);
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return 1;
  std::vector<std::string> copies;
  for (int i = 0; i < count; ++i) {
    const std::string copy = "copy" + std::to_string(i) + ".tmp";
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0 || write(out, bytes.data(), static_cast<std::size_t>(size)) != size ||
        (!one_sync && fsync(out) != 0) || close(out) != 0)
      return 1;
    copies.push_back(copy);
    if (!one_sync && std::rename(copy.c_str(), ("f" + std::to_string(i) + ".hc").c_str()) != 0)
      return 1;
  }
  if (one_sync) {
    if (syncfs(dir) != 0) return 1;
    for (int i = 0; i < count; ++i)
      if (std::rename(copies[static_cast<std::size_t>(i)].c_str(),
                      ("f" + std::to_string(i) + ".hc").c_str()) != 0)
        return 1;
  }
  return fsync(dir) == 0 ? 0 : 1;
}
