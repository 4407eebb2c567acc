/*
 * Judges the first key press from one of three sources, each giving an answer or an empty optional
 * that asks the caller for more input. The terminal judgement walks an escape sequence byte by
 * byte, the piped one looks at one byte and its line end, and the console one maps a single key
 * event. None keeps state between calls, so the caller passes every byte read so far each time.
 */
#include "keys.h"

namespace blentwick {
namespace {

// A key sequence longer than this is no key that a terminal sends.
constexpr std::size_t kLongestSequence = 32;

// Inclusive at both ends.
bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

}  // namespace

std::optional<KeyAnswer> judge_terminal_key(std::string_view bytes, std::string_view stop_keys) {
  if (bytes.empty()) return std::nullopt;
  if (stop_keys.find(bytes[0]) != std::string_view::npos) return KeyAnswer::stop;
  if (static_cast<unsigned char>(bytes[0]) != kEscapeKey) return KeyAnswer::go_on;
  if (bytes.size() == 1) return std::nullopt;
  // After ESC only "[" or "O" opens a sequence; ESC then "x" (Alt-x) stops here.
  if (bytes[1] != '[' && bytes[1] != 'O') return KeyAnswer::stop;

  // The body: parameters, then intermediates, then the final byte.
  bool intermediates = false;
  // Parameter bytes are taken only before the first intermediate byte, so "\x1b[ 1q" stops at the
  // "1". A final byte gives go_on only as the last byte read, as "~" in "\x1b[15~".
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (in(c, 0x30, 0x3F) && !intermediates) continue;
    if (in(c, 0x20, 0x2F)) {
      intermediates = true;
      continue;
    }
    if (in(c, 0x40, 0x7E) && i + 1 == bytes.size()) return KeyAnswer::go_on;
    return KeyAnswer::stop;
  }
  // No final byte yet: wait, but only up to 32 bytes; ESC, "[" and thirty "1"s make 32 and stop.
  if (bytes.size() < kLongestSequence) return std::nullopt;
  return KeyAnswer::stop;
}

std::optional<KeyAnswer> judge_piped_key(std::string_view bytes, bool ended) {
  // Nothing read stops only once input has ended; before that it waits.
  if (bytes.empty()) return ended ? std::optional(KeyAnswer::stop) : std::nullopt;
  if (static_cast<unsigned char>(bytes[0]) == kEscapeKey) return KeyAnswer::stop;
  const std::string_view after = bytes.substr(1);
  // A lone byte, or a byte and CR, may still get its line end, so it waits until input ends.
  if (after.empty() || after == "\r") return ended ? std::optional(KeyAnswer::go_on) : std::nullopt;
  if (after == "\n" || after == "\r\n") return KeyAnswer::go_on;
  return KeyAnswer::not_a_key;
}

std::optional<KeyAnswer> judge_console_key(ConsoleKey key, bool alt_may_be_escape) {
  // Virtual key codes of the keys that only modify others.
  constexpr std::uint16_t kShift = 0x10, kControl = 0x11, kAlt = 0x12, kCapsLock = 0x14,
                          kLeftWindows = 0x5B, kRightWindows = 0x5C, kNumLock = 0x90,
                          kScrollLock = 0x91, kLeftShift = 0xA0, kRightAlt = 0xA5;
  constexpr std::uint16_t kEscape = 0x1B;
  constexpr char32_t kCtrlC = 3, kCtrlD = 4, kCtrlZ = 0x1A;
  switch (key.virtual_key) {
    case kShift:
    case kControl:
    case kAlt:
    case kCapsLock:
    case kLeftWindows:
    case kRightWindows:
    case kNumLock:
    case kScrollLock:
      return std::nullopt;
    default:
      break;
  }
  // 0xA0 to 0xA5 are the left and right Shift, Ctrl and Alt keys; this range covers the left Alt
  // (0xA4) that the switch above does not list.
  if (key.virtual_key >= kLeftShift && key.virtual_key <= kRightAlt) return std::nullopt;
  // Alt stops only when alt_may_be_escape is set; otherwise an Alt chord goes on.
  if (key.virtual_key == kEscape || key.character == kEscapeKey || key.character == kCtrlC ||
      key.character == kCtrlD || key.character == kCtrlZ || (key.alt && alt_may_be_escape))
    return KeyAnswer::stop;
  return KeyAnswer::go_on;
}

}  // namespace blentwick
