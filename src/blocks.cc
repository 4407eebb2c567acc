/*
 * Reads a file's range a block at a time, each read capped by the buffer's size and by what
 * remains before `to`.
 */
#include "blocks.h"

#include <algorithm>

namespace blentwick {

Result<InputView> BlockReader::next() {
  offset_ = next_;
  if (next_ >= to_) return InputView();
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), to_ - next_));
  auto got = fs_.read_at(file_, next_, wanted, buffer_);
  if (!got.ok()) return got.error();
  // An empty read before `to` means the file ended early, so it fails at the cut-short step
  // instead of looping forever.
  if (got.value().bytes().empty()) return Error{cut_short_};
  next_ += got.value().bytes().size();
  return got;
}

}  // namespace blentwick
