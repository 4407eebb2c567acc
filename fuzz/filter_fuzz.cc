// Feeds random text, cut at random points, to the block form of the filter
// and to the measure of its size, on every kernel that the processor runs,
// the portable one included, and byte by byte to patchbyte; and lays the
// pieces out alone, in reverse order, from the states that the measure
// gave. Any difference in output, size or state is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter.h"
#include "filter_chunks.h"
#include "filter_kernels.h"
#include "test_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose the output buffer's size (small ones take the
  // plain way, larger ones the chunk paths, flushed more or less often), a
  // starting depth and a seed for the cut points; the rest is the text.
  if (size < 3) return 0;
  const std::size_t buffer_size =
      data[0] < 128 ? 2 + data[0] * 8 : blentwick::chunks::kDirectBuffer + (data[0] - 128) * 97;
  // From -1152 to 1143: past the deepest indentation that the chunk paths
  // copy from their template (400 units) and the 426 units that one copy
  // of it gives the plain way.
  const std::int64_t start_depth = static_cast<std::int8_t>(data[1]) * 9;
  const unsigned first_seed = data[2];
  data += 3;
  size -= 3;
  // Hands `use` the text in pieces of 1 to 600 bytes, cut where the seed says.
  auto in_pieces = [&](auto use) {
    unsigned seed = first_seed;
    for (std::size_t at = 0; at < size;) {
      seed = seed * 1103515245u + 12345u;
      std::size_t piece = 1 + (seed >> 8) % 600;
      if (piece > size - at) piece = size - at;
      use(std::span<const unsigned char>(data + at, piece));
      at += piece;
    }
  };

  blentwick::FilterState by_byte;
  by_byte.ident = start_depth;
  blentwick::StringOutput byte_out(buffer_size);
  for (std::size_t i = 0; i < size; ++i) blentwick::patchbyte(data[i], byte_out, by_byte);

  for (const blentwick::Kernel* kernel : blentwick::kernels_here()) {
    blentwick::FilterState by_block;
    by_block.ident = start_depth;
    blentwick::StringOutput block_out(buffer_size);
    in_pieces([&](auto piece) { blentwick::patchblock_with(*kernel, piece, block_out, by_block); });

    blentwick::FilterState by_measure;
    by_measure.ident = start_depth;
    std::uint64_t measured = 0;
    in_pieces(
        [&](auto piece) { measured += blentwick::measureblock_with(*kernel, piece, by_measure); });

    if (byte_out.text() != block_out.text() || !(by_byte == by_block)) std::abort();
    if (measured != byte_out.text().size() || !(by_byte == by_measure)) std::abort();

    // The pieces laid out alone, last first, each from the state and at the
    // offset that the measure gave before it, as the run lays out a large
    // file on several threads.
    struct Piece {
      std::span<const unsigned char> bytes;
      blentwick::FilterState state;
      std::uint64_t offset;
    };
    std::vector<Piece> pieces;
    blentwick::FilterState counting;
    counting.ident = start_depth;
    std::uint64_t offset = 0;
    in_pieces([&](auto piece) {
      pieces.push_back({piece, counting, offset});
      offset += blentwick::measureblock_with(*kernel, piece, counting);
    });
    std::string whole(offset, '\0');
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      blentwick::FilterState state = piece->state;
      blentwick::StringOutput out(buffer_size);
      blentwick::patchblock_with(*kernel, piece->bytes, out, state);
      const std::uint64_t end = piece == pieces.rbegin() ? offset : (piece - 1)->offset;
      if (out.text().size() != end - piece->offset) std::abort();
      whole.replace(piece->offset, out.text().size(), out.text());
    }
    if (whole != byte_out.text()) std::abort();
  }
  return 0;
}
