#include "filter.h"

#include <bit>
#include <cstring>

#include "filter_chunks.h"

#if defined(__SSE2__) || defined(_M_X64)
#define BLENTWICK_SSE2 1
#include <emmintrin.h>
#endif

namespace blentwick {
namespace {

using chunks::kChunk;
using chunks::kClose;
using chunks::kLineBreak;
using chunks::kOpen;
using chunks::Masks;

bool is_brace(unsigned char c) { return c == kOpen || c == kClose; }

// Indentation is copied from the spaces of the lead template, a piece at a
// time, so any depth is written without allocating.
constexpr const char* kSpaces = chunks::kLead.bytes + 1;
constexpr std::size_t kUnitsPerRun = (sizeof chunks::kLead.bytes - 1) / 3;

void indent(std::uint64_t units, Output& out) {
  while (units > kUnitsPerRun) {
    out.append(kSpaces, 3 * kUnitsPerRun);
    units -= kUnitsPerRun;
  }
  out.append(kSpaces, 3 * units);
}

// Set bits of a mask. The baseline processor may have no instruction for
// it, and a call per mask costs more than these few steps.
std::uint64_t count_ones(std::uint64_t x) {
  x -= x >> 1 & 0x5555555555555555;
  x = (x & 0x3333333333333333) + (x >> 2 & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return x * 0x0101010101010101 >> 56;
}

#if defined(BLENTWICK_SSE2)
// One chunk with the baseline's vectors, loaded once: tested for braces,
// stored as it is, or turned into masks. Written out vector by vector, so
// that all of it stays in registers.
class Chunk {
 public:
  explicit Chunk(const unsigned char* p)
      : a_((prefetch(p), load(p, 0))),
        b_(load(p, 1)),
        c_(load(p, 2)),
        d_(load(p, 3)),
        open_a_(is(a_, kOpen)),
        open_b_(is(b_, kOpen)),
        open_c_(is(c_, kOpen)),
        open_d_(is(d_, kOpen)),
        close_a_(is(a_, kClose)),
        close_b_(is(b_, kClose)),
        close_c_(is(c_, kClose)),
        close_d_(is(d_, kClose)) {}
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
  Masks masks() const {
    return {mask_of(open_a_, open_b_, open_c_, open_d_),
            mask_of(close_a_, close_b_, close_c_, close_d_)};
  }

  static std::uint64_t ones(std::uint64_t mask) { return count_ones(mask); }
  static std::size_t lowest(std::uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
  }

 private:
  // Input mapped from the page cache is rarely in the processor's caches,
  // and its hardware prefetch stops at every page: asking a page ahead keeps
  // the loads from waiting on memory.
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
#else
// The same, a byte at a time, where there is no SSE2.
class Chunk {
 public:
  explicit Chunk(const unsigned char* p) : p_(p) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      masks_.open |= std::uint64_t{p[i] == kOpen} << i;
      masks_.close |= std::uint64_t{p[i] == kClose} << i;
    }
  }
  bool has_brace() const { return (masks_.open | masks_.close) != 0; }
  void store(char* w) const { std::memcpy(w, p_, kChunk); }
  Masks masks() const { return masks_; }

  static std::uint64_t ones(std::uint64_t mask) { return count_ones(mask); }
  static std::size_t lowest(std::uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
  }

 private:
  const unsigned char* p_;
  Masks masks_{0, 0};
};
#endif

// Offset of the first brace in [data, data + size), or size if none.
std::size_t find_brace(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + kChunk <= size; i += kChunk) {
    Chunk chunk(data + i);
    if (!chunk.has_brace()) continue;
    Masks m = chunk.masks();
    return i + Chunk::lowest(m.open | m.close);
  }
  while (i < size && !is_brace(data[i])) ++i;
  return i;
}

// The layout of one byte. Inlined where the state is a local copy that the
// compiler can keep in registers.
[[gnu::always_inline]] inline void patch_one(unsigned char data, Output& out, FilterState& state) {
  if (data == kOpen) ++state.ident;
  if (is_brace(data)) {
    ++state.numfile;
    ++state.numtotal;
    out.put(kLineBreak);
    if (state.ident > 1) indent(static_cast<std::uint64_t>(state.ident - 1), out);
  }
  out.put(static_cast<char>(data));
  if (data == kClose) --state.ident;
  if (state.has_last && state.last == kClose) out.put(kLineBreak);
  state.last = data;
  state.has_last = true;
}

// patchblock for any input and any output buffer: runs of ordinary bytes
// are copied whole, each brace and each byte after a closing brace takes
// patch_one's way.
void patch_plainly(const unsigned char* p, const unsigned char* end, Output& out,
                   FilterState& state) {
  while (p != end) {
    if (is_brace(*p) || (state.has_last && state.last == kClose)) {
      patch_one(*p++, out, state);
      continue;
    }
    const std::size_t run = find_brace(p, static_cast<std::size_t>(end - p));
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    state.last = p[-1];
    state.has_last = true;
  }
}

// Bytes in front of a brace met at depth `ident` (counted after an opening
// brace, before a closing one): the line break and the indentation.
std::uint64_t lead_of_brace(std::int64_t ident) {
  if (ident <= 1) return 1;
  const auto units = static_cast<std::uint64_t>(ident - 1);
  return units > (chunks::kMostBytes - 1) / 3 ? chunks::kMostBytes : 1 + 3 * units;
}

// measureblock for any input, brace by brace.
std::uint64_t measure_plainly(const unsigned char* p, const unsigned char* end,
                              FilterState& state) {
  using chunks::add_saturated;
  std::uint64_t size = static_cast<std::uint64_t>(end - p);
  // The byte after a closing brace ends its line, even across blocks.
  if (p != end && state.has_last && state.last == kClose) size = add_saturated(size, 1);
  for (p += find_brace(p, static_cast<std::size_t>(end - p)); p != end;
       p += find_brace(p, static_cast<std::size_t>(end - p))) {
    ++state.numfile;
    ++state.numtotal;
    if (*p == kOpen) {
      ++state.ident;
      size = add_saturated(size, lead_of_brace(state.ident));
    } else {
      size = add_saturated(size, lead_of_brace(state.ident));
      --state.ident;
      if (p + 1 != end) size = add_saturated(size, 1);
    }
    ++p;
  }
  return size;
}

}  // namespace

Output::Room Output::renew(char* cursor, std::size_t bytes) {
  if (cursor != nullptr) used_ = static_cast<std::size_t>(cursor - buffer_.data());
  if (bytes > buffer_.size() - used_) flush();
  return {buffer_.data() + used_, buffer_.data() + buffer_.size()};
}

Output::Room write_deep_lead(Output& out, char* cursor, std::uint64_t units, std::size_t room) {
  out.renew(cursor, 0);
  out.put(kLineBreak);
  indent(units, out);
  return out.renew(nullptr, room);
}

VectorLevel best_vector_level() {
#if defined(BLENTWICK_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
    return VectorLevel::avx2;
#endif
  return VectorLevel::baseline;
}

void patchblock_at(VectorLevel level, std::span<const unsigned char> data, Output& out,
                   FilterState& state) {
  // A local copy of the state, so that it can live in registers: through a
  // reference, every store into the output's char buffer might change it.
  FilterState local = state;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  if (out.capacity() >= chunks::kDirectBuffer) {
#if defined(BLENTWICK_AVX2)
    if (level == VectorLevel::avx2) p = patch_chunks_avx2(p, end, out, local);
#endif
    if (level == VectorLevel::baseline) p = chunks::patch_chunks<Chunk>(p, end, out, local);
  }
  patch_plainly(p, end, out, local);
  state = local;
}

std::uint64_t measureblock_at(VectorLevel level, std::span<const unsigned char> data,
                              FilterState& state) {
  FilterState local = state;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  std::uint64_t size = 0;
#if defined(BLENTWICK_AVX2)
  if (level == VectorLevel::avx2) p = measure_chunks_avx2(p, end, local, size);
#endif
  if (level == VectorLevel::baseline) p = chunks::measure_chunks<Chunk>(p, end, local, size);
  size = chunks::add_saturated(size, measure_plainly(p, end, local));
  if (!data.empty()) {
    local.last = data.back();
    local.has_last = true;
  }
  state = local;
  return size;
}

void patchbyte(unsigned char data, Output& out, FilterState& state) { patch_one(data, out, state); }

// The processor does not change while the program runs: asked once.
void patchblock(std::span<const unsigned char> data, Output& out, FilterState& state) {
  static const VectorLevel level = best_vector_level();
  patchblock_at(level, data, out, state);
}

std::uint64_t measureblock(std::span<const unsigned char> data, FilterState& state) {
  static const VectorLevel level = best_vector_level();
  return measureblock_at(level, data, state);
}

}  // namespace blentwick
