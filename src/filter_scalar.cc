// The filter's chunk paths in plain C++, for any processor: built in every
// build, so that it is proved on every processor the tests run on.
#include <bit>
#include <cstring>

#include "filter_chunks.h"
#include "filter_kernels.h"

namespace blentwick {
namespace {

// One chunk, a byte at a time: the masks are made as it is loaded.
class ScalarChunk {
 public:
  explicit ScalarChunk(const unsigned char* p) : p_(p) {
    for (std::size_t i = 0; i < chunks::kChunk; ++i) {
      masks_.open |= std::uint64_t{p[i] == chunks::kOpen} << i;
      masks_.close |= std::uint64_t{p[i] == chunks::kClose} << i;
    }
  }
  bool has_brace() const { return (masks_.open | masks_.close) != 0; }
  void store(char* w) const { std::memcpy(w, p_, chunks::kChunk); }
  chunks::Masks masks() const { return masks_; }

  static std::uint64_t ones(std::uint64_t mask) { return chunks::count_ones(mask); }
  static std::size_t lowest(std::uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
  }

 private:
  const unsigned char* p_;
  chunks::Masks masks_{0, 0};
};
}  // namespace

const unsigned char* patch_chunks_scalar(const unsigned char* p, const unsigned char* end,
                                         Output& out, FilterState& state) {
  return chunks::patch_chunks<ScalarChunk>(p, end, out, state);
}

const unsigned char* measure_chunks_scalar(const unsigned char* p, const unsigned char* end,
                                           FilterState& state, std::uint64_t& size) {
  return chunks::measure_chunks<ScalarChunk>(p, end, state, size);
}

}  // namespace blentwick
