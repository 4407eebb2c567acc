// The filter's fast paths, over whole 64-byte chunks: patchblock and
// measureblock hand their input here first. Written once as templates on a
// Chunk type, which loads a chunk and finds its braces with the
// instructions of one processor, and built once per instruction set, each
// in a kernel file of its own (filter_kernels.h).
//
// Each kernel is compiled with its own instructions, so this header gives
// everything internal linkage, and the code in it calls no inline function
// that another kernel could share: the linker must never take an AVX2 copy
// of a function for another kernel. Output is reached only through its
// out-of-line renew(), and bit counts through the Chunk type.
#ifndef BLENTWICK_FILTER_CHUNKS_H_
#define BLENTWICK_FILTER_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "filter.h"
#include "sizes.h"

namespace blentwick {

// A brace so deep that its indentation does not fit the template: written
// through `out` from `cursor` on, with a line break in front; returns the
// room to go on with, at least `room` bytes. In filter.cc.
Output::Room write_deep_lead(Output& out, char* cursor, std::uint64_t units, std::size_t room);

namespace {
namespace chunks {

constexpr unsigned char kOpen = 0x7B;
constexpr unsigned char kClose = 0x7D;
constexpr char kLineBreak = 0x0A;

// The input is looked at 64 bytes at a time: a chunk, whose braces become
// the bits of two masks, bit i for the chunk's byte i.
constexpr std::size_t kChunk = 64;

struct Masks {
  std::uint64_t open;
  std::uint64_t close;
};

// Up to this many units a brace's indentation is written by fixed-size
// copies straight into the buffer; deeper ones through write_deep_lead.
constexpr std::uint64_t kDirectUnits = 400;

// What stands in front of a brace: the line break and the indentation, to
// be copied whole chunks at a time; the brace and whatever follows are
// written over the rest. Past the first chunk it is only spaces.
constexpr std::size_t kLeadRoom =
    (1 + kIndentWidth * kDirectUnits + 2 + kChunk - 1) / kChunk * kChunk;
struct Lead {
  char bytes[kLeadRoom];
};
constexpr Lead kLead = [] {
  Lead lead{};
  for (char& c : lead.bytes) c = ' ';
  lead.bytes[0] = kLineBreak;
  return lead;
}();

// Room that a brace may need past the cursor: the fixed-size copy of the
// bytes before it and the copy of its lead, the byte after it with a line
// break each, and the fixed-size copy that may end its chunk.
constexpr std::size_t kEventRoom = kChunk + kLeadRoom + 4 + kChunk;
// Output buffers smaller than this take the plain way: the caller checks.
constexpr std::size_t kDirectBuffer = 4 * kEventRoom;

// A chunk of closing braces at depth 1 or less, each after another one:
// "\n}\n" for every brace.
struct ClosingRun {
  char bytes[3 * kChunk];
};
constexpr ClosingRun kClosingRun = [] {
  ClosingRun run{};
  for (std::size_t i = 0; i < sizeof run.bytes; i += 3) {
    run.bytes[i] = kLineBreak;
    run.bytes[i + 1] = static_cast<char>(kClose);
    run.bytes[i + 2] = kLineBreak;
  }
  return run;
}();

// Set bits of a mask, for processors with no instruction for it: a call
// per mask would cost more than these few steps.
constexpr std::uint64_t count_ones(std::uint64_t x) {
  x -= x >> 1 & 0x5555555555555555;
  x = (x & 0x3333333333333333) + (x >> 2 & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return x * 0x0101010101010101 >> 56;
}

// Past this depth, either way, a chunk's indentation could overflow the
// count in measure_chunks; such depths take the plain way.
constexpr std::int64_t kShallow = std::int64_t{1} << 48;

// The whole chunks of the block, while at least two are left (a fixed-size
// copy may read a chunk past the one at hand). Each chunk's braces, and the
// bytes after closing braces, are its events; the bytes before a brace are
// copied 64 at a time, the bytes past them to be written over by what
// follows. The output buffer holds at least kDirectBuffer bytes. Returns
// where it stopped.
template <class Chunk>
const unsigned char* patch_chunks(const unsigned char* p, const unsigned char* end, Output& out,
                                  FilterState& state) {
  if (end - p < static_cast<std::ptrdiff_t>(2 * kChunk)) return p;
  std::int64_t ident = state.ident;
  std::uint64_t braces = 0;
  std::uint64_t carry = state.after_close ? 1 : 0;
  // The cursor and the buffer's end are kept here, so that stores into the
  // buffer cannot be taken to change them.
  Output::Room room = out.renew(nullptr, kEventRoom);
  char* w = room.cursor;
  auto make_room = [&](std::size_t bytes) {
    if (static_cast<std::size_t>(room.limit - w) >= bytes) return;
    room = out.renew(w, bytes);
    w = room.cursor;
  };

  for (; end - p >= static_cast<std::ptrdiff_t>(2 * kChunk); p += kChunk) {
    make_room(kEventRoom);
    const Chunk chunk(p);
    if (carry == 0 && !chunk.has_brace()) {
      chunk.store(w);
      w += kChunk;
      continue;
    }
    const Masks m = chunk.masks();
    const std::uint64_t all = m.open | m.close;
    braces += Chunk::ones(all);
    if (m.close == ~std::uint64_t{0} && carry != 0 && ident <= 1) {
      std::memcpy(w, kClosingRun.bytes, sizeof kClosingRun.bytes);
      w += sizeof kClosingRun.bytes;
      ident -= kChunk;
      continue;
    }
    const std::uint64_t after = m.close << 1 | carry;
    carry = m.close >> 63;
    std::size_t from = 0;  // the first byte not yet written
    for (std::uint64_t events = all | after; events != 0; events &= events - 1) {
      const std::size_t at = Chunk::lowest(events);
      const unsigned char c = p[at];
      if ((all >> at & 1) == 0) {
        // The byte after a closing brace: nothing stands between them.
        *w++ = static_cast<char>(c);
      } else {
        make_room(kEventRoom);
        std::memcpy(w, p + from, kChunk);
        w += at - from;
        ident += c == kOpen ? 1 : 0;
        const std::uint64_t units = ident > 1 ? static_cast<std::uint64_t>(ident - 1) : 0;
        if (units == 0) {
          w[0] = kLineBreak;
          w[1] = static_cast<char>(c);
          w += 2;
        } else if (units <= kDirectUnits) {
          const std::size_t lead = 1 + kIndentWidth * units;
          std::memcpy(w, kLead.bytes, kChunk);
          for (std::size_t k = kChunk; k < lead + 1; k += kChunk)
            std::memcpy(w + k, kLead.bytes + kChunk, kChunk);
          w[lead] = static_cast<char>(c);
          w += lead + 1;
        } else {
          room = write_deep_lead(out, w, units, kEventRoom);
          w = room.cursor;
          *w++ = static_cast<char>(c);
        }
        ident -= c == kClose ? 1 : 0;
      }
      *w = kLineBreak;
      w += after >> at & 1;
      from = at + 1;
    }
    std::memcpy(w, p + from, kChunk);
    w += kChunk - from;
  }
  out.renew(w, 0);
  state.ident = ident;
  state.numfile += braces;
  state.after_close = p[-1] == kClose;
  return p;
}

// measureblock over whole chunks, from the masks: a chunk adds its bytes,
// a line break per brace and per byte after a closing brace, and the
// indentation of its braces. Returns where it stopped, with the size so far
// added to `size`.
template <class Chunk>
const unsigned char* measure_chunks(const unsigned char* p, const unsigned char* end,
                                    FilterState& state, std::uint64_t& size) {
  const unsigned char* const start = p;
  std::int64_t ident = state.ident;
  std::uint64_t braces = 0;
  std::uint64_t carry = state.after_close ? 1 : 0;
  std::uint64_t added = 0;
  for (; end - p >= static_cast<std::ptrdiff_t>(kChunk) && ident < kShallow && ident > -kShallow;
       p += kChunk) {
    const Chunk chunk(p);
    if (carry == 0 && !chunk.has_brace()) continue;
    const Masks m = chunk.masks();
    const std::uint64_t all = m.open | m.close;
    const std::uint64_t count = Chunk::ones(all);
    braces += count;
    // One line break in front of each brace, one after each byte that
    // follows a closing brace.
    std::uint64_t lines = count + Chunk::ones(m.close << 1 | carry);
    carry = m.close >> 63;
    const auto opened = static_cast<std::int64_t>(Chunk::ones(m.open));
    if (ident + opened <= 1) {
      // No brace of this chunk gets any indentation.
      ident += opened - (static_cast<std::int64_t>(count) - opened);
    } else {
      std::uint64_t units = 0;
      for (std::uint64_t rest = all; rest != 0; rest &= rest - 1) {
        const std::uint64_t opening = m.open >> Chunk::lowest(rest) & 1;
        ident += static_cast<std::int64_t>(opening);
        units += ident > 1 ? static_cast<std::uint64_t>(ident - 1) : 0;
        ident -= static_cast<std::int64_t>(1 - opening);
      }
      lines = add_saturated(lines, kIndentWidth * units);
    }
    added = add_saturated(added, lines);
  }
  size = add_saturated(size, add_saturated(static_cast<std::uint64_t>(p - start), added));
  state.ident = ident;
  state.numfile += braces;
  // A closing brace as the last byte so far owes its line break to the
  // next byte: the plain way counts it when that byte is its first.
  if (p != start) state.after_close = p[-1] == kClose;
  return p;
}

}  // namespace chunks
}  // namespace
}  // namespace blentwick

#endif  // BLENTWICK_FILTER_CHUNKS_H_
