// Feeds random text, cut at random points, to the block form of the filter
// and to the measure of its size, on every kernel that the processor runs,
// the portable one included, and byte by byte to patchbyte; and lays the
// pieces out alone, in reverse order, from the states that the measure
// gave; and checks whether the text, its layout and an edit of that are
// laid out, by block and by byte, against the definition. Any difference
// in output, size, state or answer is a crash.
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
  // Hands `use` the bytes in pieces of 1 to 600 bytes, cut where the seed
  // says.
  auto pieces_of = [&](const std::uint8_t* bytes, std::size_t count, auto use) {
    unsigned seed = first_seed;
    for (std::size_t at = 0; at < count;) {
      seed = seed * 1103515245u + 12345u;
      std::size_t piece = 1 + (seed >> 8) % 600;
      if (piece > count - at) piece = count - at;
      use(std::span<const unsigned char>(bytes + at, piece));
      at += piece;
    }
  };
  auto in_pieces = [&](auto use) { pieces_of(data, size, use); };

  blentwick::FilterState by_byte;
  by_byte.ident = start_depth;
  blentwick::StringOutput byte_out(buffer_size);
  for (std::size_t i = 0; i < size; ++i) blentwick::patchbyte(data[i], byte_out, by_byte);

  // Whether a text is the layout's output: the check, by byte and by
  // block, equals its plain definition, on the text, on what the layout
  // made of it (from depth 0), and on that with a byte taken out where the
  // seed says, as an edit would.
  blentwick::FilterState from_top;
  blentwick::StringOutput made_out(4096);
  for (std::size_t i = 0; i < size; ++i) blentwick::patchbyte(data[i], made_out, from_top);
  std::string edited = made_out.text();
  if (!edited.empty()) edited.erase(first_seed * 7919u % edited.size(), 1);
  for (const std::string& text :
       {std::string(reinterpret_cast<const char*>(data), size), made_out.text(), edited}) {
    blentwick::LayoutCheck by_byte;
    for (char c : text) blentwick::checkbyte(static_cast<unsigned char>(c), by_byte);
    blentwick::LayoutCheck by_block;
    pieces_of(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
              [&](auto piece) { blentwick::checkblock(piece, by_block); });
    const bool expected = blentwick::made_by_layout(text);
    if (blentwick::laid_out(by_byte) != expected || blentwick::laid_out(by_block) != expected)
      std::abort();
  }
  if (!blentwick::made_by_layout(made_out.text())) std::abort();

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
