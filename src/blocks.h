// Reading a file a block at a time, as the run's count, layout and copies
// and the preview's lines and hunks do: memory stays the same whatever the
// file's size.
#ifndef BLENTWICK_BLOCKS_H_
#define BLENTWICK_BLOCKS_H_

#include <cstdint>
#include <span>

#include "errors.h"
#include "files.h"

namespace blentwick {

class BlockReader {
 public:
  // The bytes of the file open on `file` from `from` to `to`, read into
  // `buffer` (or mapped, where the file system maps large reads). A file
  // that ends before `to` fails at `cut_short`: another program cut it.
  BlockReader(FileSystem& fs, const File& file, std::uint64_t from, std::uint64_t to,
              std::span<char> buffer, Step cut_short)
      : fs_(fs), file_(file), next_(from), to_(to), buffer_(buffer), cut_short_(cut_short) {}

  // The next block, an empty one past `to`, or what failed; good until the
  // next call.
  Result<InputView> next();
  // Where the block last given begins in the file.
  std::uint64_t offset() const { return offset_; }

 private:
  FileSystem& fs_;
  const File& file_;
  std::uint64_t offset_ = 0;
  std::uint64_t next_;
  std::uint64_t to_;
  std::span<char> buffer_;
  Step cut_short_;
};

}  // namespace blentwick

#endif  // BLENTWICK_BLOCKS_H_
