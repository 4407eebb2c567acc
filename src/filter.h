// Brace layout filter: puts every brace at the start of a line of its own,
// indented three spaces per level inside an outermost block, and ends the
// line after the byte that follows a closing brace. Knows nothing of files:
// bytes come in as spans and leave through an Output.
#ifndef BLENTWICK_FILTER_H_
#define BLENTWICK_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace blentwick {

// Where the filter's bytes go: a fixed buffer that is handed to drain()
// whenever it fills and on flush(). Memory stays the same whatever the
// file's size or nesting depth.
class Output {
 public:
  explicit Output(std::span<char> buffer) : buffer_(buffer) {}
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(char c) {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }

  void append(const char* bytes, std::size_t count) {
    while (count > buffer_.size() - used_) {
      std::size_t room = buffer_.size() - used_;
      std::memcpy(buffer_.data() + used_, bytes, room);
      used_ += room;
      bytes += room;
      count -= room;
      flush();
    }
    std::memcpy(buffer_.data() + used_, bytes, count);
    used_ += count;
  }

  std::size_t capacity() const { return buffer_.size(); }

  // For a writer that keeps its own cursor into the buffer: where to write
  // and how far it may go.
  struct Room {
    char* cursor;
    char* limit;
  };
  // Takes what was written up to `cursor` (nullptr: nothing yet) and gives
  // room for at least `bytes` more, no more than capacity(), flushing first
  // when there is less.
  Room renew(char* cursor, std::size_t bytes);

  // Hands the buffered bytes to drain() and empties the buffer.
  void flush() {
    if (used_ > 0) drain(std::span<const char>(buffer_.data(), used_));
    used_ = 0;
  }

 protected:
  // Takes the bytes away. An implementation that fails keeps its own record
  // of the failure; the filter goes on regardless.
  virtual void drain(std::span<const char> bytes) = 0;

 private:
  std::span<char> buffer_;
  std::size_t used_ = 0;
};

// Spaces of indentation per level of depth.
inline constexpr std::size_t kIndentWidth = 3;

// The filter's memory within one file: a new file starts from a
// value-initialised state.
struct FilterState {
  std::int64_t ident = 0;     // brace depth; may go below zero
  bool after_close = false;   // the byte before was a closing brace: the next one ends its line
  std::uint64_t numfile = 0;  // braces so far

  bool operator==(const FilterState&) const = default;
};

// Whether a text is already what the layout makes of some text: laid out
// again, it would gain a line break before every brace. The layout only
// inserts bytes, in front of each brace a line break and its indentation
// (its lead), and a line break after the byte that follows a closing
// brace; a text is laid out when its bytes are such insertions and the
// bytes between them, in that order. A text without braces is one. Read
// beside the count, a block at a time; once a text shows that it is not
// one, nothing more is looked at. A new text starts from a
// value-initialised state.
struct LayoutCheck {
  // What the bytes so far still owe the layout.
  enum class Owed : std::uint8_t {
    kNothing,
    kByteAfterClose,  // a closing brace came last: the next byte is the one whose line it ends
    kLeadAfterClose,  // that byte is a line break, or a lead begins: `lead` spaces so far
    kLineBreak,       // the line break after the byte that followed a closing brace
  };
  std::int64_t ident = 0;  // brace depth, as the filter counts it
  // Spaces since the last line break that may begin a brace's lead; -1
  // where the line holds anything else since.
  std::int64_t lead = -1;
  Owed owed = Owed::kNothing;
  bool closes_again = false;  // kLineBreak follows a closing brace, which owes one too
  bool failed = false;        // not the layout's output

  bool operator==(const LayoutCheck&) const = default;
};

// Checks one more byte of the text, by the layout's own rules: the
// definition.
void checkbyte(unsigned char data, LayoutCheck& check);
// Checks a block of bytes with the same result as checkbyte on each in
// turn, looking only at braces and at what stands around them.
void checkblock(std::span<const unsigned char> data, LayoutCheck& check);
// Whether the text checked, now that it has ended, is the layout's output.
bool laid_out(const LayoutCheck& check);

// Passes one byte through the filter: the definition of the layout.
void patchbyte(unsigned char data, Output& out, FilterState& state);

// Passes a block of bytes through the filter with the same result as
// patchbyte on each byte in turn, copying runs without braces whole. The
// state carries over from one block to the next.
void patchblock(std::span<const unsigned char> data, Output& out, FilterState& state);

// The number of bytes that patchblock would write for the block, with the
// same change of state, writing nothing: the size of a file's new text is
// known before it is written. The count stops at the largest value of the
// type, which no file reaches.
std::uint64_t measureblock(std::span<const unsigned char> data, FilterState& state);

}  // namespace blentwick

#endif  // BLENTWICK_FILTER_H_
