// Files past the 2 GiB and 4 GiB marks. Slow and disk-hungry, so labelled
// "large" and skipped in the default test run: the preset that runs it,
// ctest --preset large, says so in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "process_posix.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

// Fills a zeroed buffer of `size` bytes from offset `at` with pread; a short or failed read fails
// the expectation, and the unread bytes stay zero.
std::string read_at(int fd, off_t at, std::size_t size) {
  std::string bytes(size, '\0');
  EXPECT_EQ(static_cast<ssize_t>(size), pread(fd, bytes.data(), size, at));
  return bytes;
}

TEST(LargeFileTest, SparseFilePastFourGibibytesIsRewrittenWhole) {
  // Only a run under an environment that sets BLENTWICK_TEST_LARGE goes past this point.
  if (std::getenv("BLENTWICK_TEST_LARGE") == nullptr)
    GTEST_SKIP() << "left out of the default run (some 5 GB of disk and 25 s): "
                    "run it with ctest --preset large";
  TempDir dir;
  const std::string head = "f(){if(a){";
  const std::string tail = "b;}}\n";
  // 4 GiB plus 12345, so every byte of the tail lies past the 2^32 mark.
  const off_t zeros = (off_t{4} << 30) + 12345;
  {
    int fd = open(dir.file("big.hc").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
    // Writing the tail beyond the end leaves a hole between head and tail that reads back as
    // zeros.
    off_t tail_at = static_cast<off_t>(head.size()) + zeros;
    ASSERT_EQ(static_cast<ssize_t>(tail.size()), pwrite(fd, tail.data(), tail.size(), tail_at));
    close(fd);
  }
  const std::string head_out = laid_out(head);
  // Lays the text out with a zero byte between head and tail, then drops head_out and the one byte
  // after it, leaving the tail's own laid-out form.
  const std::string tail_out = laid_out(head + '\0' + tail).substr(head_out.size() + 1);

  Finished run = run_blentwick({.dir = dir.path()});
  ASSERT_EQ(0, WEXITSTATUS(run.status)) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("Patching big.hc..... 4 changes.\n"));
  // The peak stays within 8 MiB (8 * 1024 KiB), a tiny fraction of a file over 4 GiB.
  EXPECT_LE(run.peak_memory_kib, 8 * 1024);

  int fd = open(dir.file("big.hc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t size = lseek(fd, 0, SEEK_END);
  // The zero run must come through at its full length, between the laid-out head and tail.
  ASSERT_EQ(static_cast<off_t>(head_out.size() + tail_out.size()) + zeros, size);
  EXPECT_EQ(head_out, read_at(fd, 0, head_out.size()));
  EXPECT_EQ(tail_out, read_at(fd, size - static_cast<off_t>(tail_out.size()), tail_out.size()));
  std::vector<char> block(1 << 20);
  const std::vector<char> nothing(1 << 20, '\0');
  // Checks the zero run in 1 MiB blocks; want takes the smaller of 1 MiB and what remains, so the
  // last block is the 12345-byte remainder.
  for (off_t at = static_cast<off_t>(head_out.size());
       at < static_cast<off_t>(head_out.size()) + zeros;) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(
        static_cast<off_t>(block.size()), static_cast<off_t>(head_out.size()) + zeros - at));
    ASSERT_EQ(static_cast<ssize_t>(want), pread(fd, block.data(), want, at));
    ASSERT_EQ(0, std::memcmp(block.data(), nothing.data(), want)) << "at " << at;
    at += static_cast<off_t>(want);
  }
  close(fd);
}

}  // namespace
}  // namespace blentwick::testing
