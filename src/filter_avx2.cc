// The filter's chunk paths built for processors with AVX2, POPCNT, BMI and
// BMI2 (BLENTWICK_AVX2_FEATURES in CMakeLists.txt, the one list of them):
// 32-byte vectors, and single instructions to count and find bits.
// Compiled with those instructions enabled, and called only once the
// processor has been found to have them all. No BMI2 intrinsic is called,
// but with -mbmi2 the compiler may shift the masks by a variable count with
// SHLX and SHRX, which a processor without BMI2 would fault on: it is
// required all the same.
#include <immintrin.h>

#include "filter_chunks.h"
#include "filter_kernels.h"

namespace blentwick {
namespace {

class Avx2Chunk {
 public:
  explicit Avx2Chunk(const unsigned char* p)
      : a_((prefetch(p), load(p, 0))),
        b_(load(p, 1)),
        open_a_(is(a_, chunks::kOpen)),
        open_b_(is(b_, chunks::kOpen)),
        close_a_(is(a_, chunks::kClose)),
        close_b_(is(b_, chunks::kClose)) {}
  bool has_brace() const {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(open_a_, close_a_), _mm256_or_si256(open_b_, close_b_));
    return _mm256_testz_si256(any, any) == 0;
  }
  void store(char* w) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), a_);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w) + 1, b_);
  }
  chunks::Masks masks() const { return {mask_of(open_a_, open_b_), mask_of(close_a_, close_b_)}; }

  static std::uint64_t ones(std::uint64_t mask) {
    return static_cast<std::uint64_t>(_mm_popcnt_u64(mask));
  }
  static std::size_t lowest(std::uint64_t mask) { return _tzcnt_u64(mask); }

 private:
  // As in the baseline: mapped input is fetched a page ahead.
  static void prefetch(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 4096, _MM_HINT_T0);
  }
  static __m256i load(const unsigned char* p, int i) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p) + i);
  }
  static __m256i is(__m256i v, unsigned char c) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
  }
  static std::uint64_t mask_of(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
  }
  __m256i a_, b_;
  __m256i open_a_, open_b_;
  __m256i close_a_, close_b_;
};

}  // namespace

const unsigned char* patch_chunks_avx2(const unsigned char* p, const unsigned char* end,
                                       Output& out, FilterState& state) {
  return chunks::patch_chunks<Avx2Chunk>(p, end, out, state);
}

const unsigned char* measure_chunks_avx2(const unsigned char* p, const unsigned char* end,
                                         FilterState& state, std::uint64_t& size) {
  return chunks::measure_chunks<Avx2Chunk>(p, end, state, size);
}

}  // namespace blentwick
