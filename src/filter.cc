#include "filter.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blentwick {
namespace {

constexpr unsigned char kOpen = 0x7B;
constexpr unsigned char kClose = 0x7D;
constexpr char kLineBreak = 0x0A;

// Indentation is copied from this run of spaces, a piece at a time, so any
// depth is written without allocating.
constexpr std::size_t kUnitsPerRun = 1024;
constexpr auto kSpaces = [] {
  std::array<char, 3 * kUnitsPerRun> spaces{};
  spaces.fill(' ');
  return spaces;
}();

void indent(std::uint64_t units, Output& out) {
  while (units > kUnitsPerRun) {
    out.append(kSpaces.data(), kSpaces.size());
    units -= kUnitsPerRun;
  }
  out.append(kSpaces.data(), 3 * units);
}

// Runs of ordinary bytes up to this long are copied by a fixed-size copy.
constexpr std::size_t kShortRun = 64;

bool is_brace(unsigned char c) { return c == kOpen || c == kClose; }

// Offset of the first brace in [data, data + size), or size if none.
std::size_t find_brace(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8(static_cast<char>(kOpen));
  const __m128i close = _mm_set1_epi8(static_cast<char>(kClose));
  // Four vectors a round: text without braces is the common case.
  for (; i + 64 <= size; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(data + i);
    __m128i a = _mm_loadu_si128(p);
    __m128i b = _mm_loadu_si128(p + 1);
    __m128i c = _mm_loadu_si128(p + 2);
    __m128i d = _mm_loadu_si128(p + 3);
    __m128i ma = _mm_or_si128(_mm_cmpeq_epi8(a, open), _mm_cmpeq_epi8(a, close));
    __m128i mb = _mm_or_si128(_mm_cmpeq_epi8(b, open), _mm_cmpeq_epi8(b, close));
    __m128i mc = _mm_or_si128(_mm_cmpeq_epi8(c, open), _mm_cmpeq_epi8(c, close));
    __m128i md = _mm_or_si128(_mm_cmpeq_epi8(d, open), _mm_cmpeq_epi8(d, close));
    __m128i any = _mm_or_si128(_mm_or_si128(ma, mb), _mm_or_si128(mc, md));
    if (_mm_movemask_epi8(any) == 0) continue;
    std::uint64_t mask = static_cast<std::uint64_t>(_mm_movemask_epi8(ma)) |
                         static_cast<std::uint64_t>(_mm_movemask_epi8(mb)) << 16 |
                         static_cast<std::uint64_t>(_mm_movemask_epi8(mc)) << 32 |
                         static_cast<std::uint64_t>(_mm_movemask_epi8(md)) << 48;
    return i + static_cast<std::size_t>(__builtin_ctzll(mask));
  }
  for (; i + 16 <= size; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < size && !is_brace(data[i])) ++i;
  return i;
}

// The layout of one byte. Inlined into patchblock, where the state is a
// local copy that the compiler can keep in registers.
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

constexpr std::uint64_t kMostBytes = ~std::uint64_t{0};

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  return a > kMostBytes - b ? kMostBytes : a + b;
}

// Bytes in front of a brace met at depth `ident` (counted after an opening
// brace, before a closing one): the line break and the indentation.
std::uint64_t lead_of_brace(std::int64_t ident) {
  if (ident <= 1) return 1;
  const auto units = static_cast<std::uint64_t>(ident - 1);
  return units > (kMostBytes - 1) / 3 ? kMostBytes : 1 + 3 * units;
}

}  // namespace

void patchbyte(unsigned char data, Output& out, FilterState& state) { patch_one(data, out, state); }

void patchblock(std::span<const unsigned char> data, Output& out, FilterState& state) {
  // A local copy of the state, so that it can live in registers: through a
  // reference, every store into the output's char buffer might change it.
  FilterState local = state;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  while (p != end) {
    // A brace, and the byte after a closing brace, take patchbyte's way.
    if (is_brace(*p) || (local.has_last && local.last == kClose)) {
      patch_one(*p++, out, local);
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::size_t run = find_brace(p, left);
    if (run <= kShortRun && left >= kShortRun && out.capacity() >= kShortRun) {
      // A short run, the usual case in code: one fixed-size copy, cheaper
      // than a call; the bytes past the run are written over later.
      char* w = out.reserve(kShortRun);
      std::memcpy(w, p, kShortRun);
      out.commit(w + run);
    } else {
      out.append(reinterpret_cast<const char*>(p), run);
    }
    p += run;
    local.last = p[-1];
    local.has_last = true;
  }
  state = local;
}

std::uint64_t measureblock(std::span<const unsigned char> data, FilterState& state) {
  FilterState local = state;
  std::uint64_t size = data.size();
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  // The byte after a closing brace ends its line, even across blocks.
  if (p != end && local.has_last && local.last == kClose) size = add_saturated(size, 1);
  for (p += find_brace(p, data.size()); p != end;
       p += find_brace(p, static_cast<std::size_t>(end - p))) {
    ++local.numfile;
    ++local.numtotal;
    if (*p == kOpen) {
      ++local.ident;
      size = add_saturated(size, lead_of_brace(local.ident));
    } else {
      size = add_saturated(size, lead_of_brace(local.ident));
      --local.ident;
      if (p + 1 != end) size = add_saturated(size, 1);
    }
    ++p;
  }
  if (!data.empty()) {
    local.last = data.back();
    local.has_last = true;
  }
  state = local;
  return size;
}

}  // namespace blentwick
