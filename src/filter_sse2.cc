// The filter's chunk paths built for SSE2, which every x86-64 processor
// has: 16-byte vectors, four to a chunk.
#include <emmintrin.h>

#include <bit>

#include "filter_chunks.h"
#include "filter_kernels.h"

namespace blentwick {
namespace {

// One chunk in four 16-byte vectors, loaded once: tested for braces,
// stored as it is, or turned into masks. Written out vector by vector, so
// that all of it stays in registers.
class Sse2Chunk {
 public:
  explicit Sse2Chunk(const unsigned char* p)
      : a_((prefetch(p), load(p, 0))),
        b_(load(p, 1)),
        c_(load(p, 2)),
        d_(load(p, 3)),
        open_a_(is(a_, chunks::kOpen)),
        open_b_(is(b_, chunks::kOpen)),
        open_c_(is(c_, chunks::kOpen)),
        open_d_(is(d_, chunks::kOpen)),
        close_a_(is(a_, chunks::kClose)),
        close_b_(is(b_, chunks::kClose)),
        close_c_(is(c_, chunks::kClose)),
        close_d_(is(d_, chunks::kClose)) {}
  bool has_brace() const {
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(open_a_, close_a_), _mm_or_si128(open_b_, close_b_)),
        _mm_or_si128(_mm_or_si128(open_c_, close_c_), _mm_or_si128(open_d_, close_d_)));
    return _mm_movemask_epi8(any) != 0;
  }
  void store(char* w) const {
    auto* out = reinterpret_cast<__m128i*>(w);
    _mm_storeu_si128(out, a_);
    _mm_storeu_si128(out + 1, b_);
    _mm_storeu_si128(out + 2, c_);
    _mm_storeu_si128(out + 3, d_);
  }
  chunks::Masks masks() const {
    return {mask_of(open_a_, open_b_, open_c_, open_d_),
            mask_of(close_a_, close_b_, close_c_, close_d_)};
  }

  static std::uint64_t ones(std::uint64_t mask) { return chunks::count_ones(mask); }
  static std::size_t lowest(std::uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
  }

 private:
  // Input just read from the page cache may not be in the processor's
  // caches, and its hardware prefetch stops at every page: asking a page
  // ahead keeps the loads from waiting on memory.
  static void prefetch(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 4096, _MM_HINT_T0);
  }
  static __m128i load(const unsigned char* p, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
  }
  static __m128i is(__m128i v, unsigned char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
  }
  static std::uint64_t bits(__m128i v) { return static_cast<std::uint16_t>(_mm_movemask_epi8(v)); }
  static std::uint64_t mask_of(__m128i a, __m128i b, __m128i c, __m128i d) {
    return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
  }
  __m128i a_, b_, c_, d_;
  __m128i open_a_, open_b_, open_c_, open_d_;
  __m128i close_a_, close_b_, close_c_, close_d_;
};

}  // namespace

const unsigned char* patch_chunks_sse2(const unsigned char* p, const unsigned char* end,
                                       Output& out, FilterState& state) {
  return chunks::patch_chunks<Sse2Chunk>(p, end, out, state);
}

const unsigned char* measure_chunks_sse2(const unsigned char* p, const unsigned char* end,
                                         FilterState& state, std::uint64_t& size) {
  return chunks::measure_chunks<Sse2Chunk>(p, end, state, size);
}

}  // namespace blentwick
