// Sizes in bytes, which add up to the largest count and stop there: a sum
// that wrapped would let a text that cannot fit seem small.
#ifndef BLENTWICK_SIZES_H_
#define BLENTWICK_SIZES_H_

#include <cstdint>

namespace blentwick {

// The largest count of bytes: a size that reached it may be larger still.
inline constexpr std::uint64_t kMostBytes = ~std::uint64_t{0};

constexpr std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  return a > kMostBytes - b ? kMostBytes : a + b;
}

}  // namespace blentwick

#endif  // BLENTWICK_SIZES_H_
