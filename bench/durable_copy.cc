// The yardstick for many small files: a durable copy of one file, COUNT
// times, as f0.hc ... in the current directory, over the files of those
// names if there are any. Each copy is written to a scratch file, flushed
// with fsync and renamed into place; the directory is flushed at the end, as
// blentwick does. Usage: blentwick_durable_copy FILE COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<char> bytes(1 << 20);
  int in = open(argv[1], O_RDONLY);
  ssize_t size = in < 0 ? -1 : read(in, bytes.data(), bytes.size());
  if (size < 0) return 1;
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    int out = open("copy.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0 || write(out, bytes.data(), static_cast<std::size_t>(size)) != size ||
        fsync(out) != 0 || close(out) != 0)
      return 1;
    std::string name = std::string("f").append(std::to_string(i)).append(".hc");
    if (std::rename("copy.tmp", name.c_str()) != 0) return 1;
  }
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  return dir >= 0 && fsync(dir) == 0 ? 0 : 1;
}
