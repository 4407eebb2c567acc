// What the one key at the start means: stop, or go on. Pure judgements on
// what a terminal or a console reports for a key press; the platform layer
// reads the key and asks here.
#ifndef BLENTWICK_KEYS_H_
#define BLENTWICK_KEYS_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace blentwick {

// What the user answered: go on, or stop; or, where standard input gives
// the key, a text that is no key at all.
enum class KeyAnswer { go_on, stop, not_a_key };

inline constexpr unsigned char kEscapeKey = 27;

// Judges the bytes that a terminal sent for one key press. ESC alone stops;
// so does any of `stop_keys`: the terminal's own characters for the end of
// input, interrupt, quit and suspend (Ctrl-D, Ctrl-C, Ctrl-\ and Ctrl-Z as a
// rule), which arrive as bytes when its signal keys are off. ESC goes on
// only as the start of a cursor or function key: "[" or "O", then parameter
// bytes (0x30-0x3F), intermediate bytes (0x20-0x2F) and one final byte
// (0x40-0x7E). ESC followed by anything else (a second ESC, Enter, an Alt
// chord) stops. Any other first byte goes on. No answer yet asks for the
// next byte; when none comes soon, the caller stops.
std::optional<KeyAnswer> judge_terminal_key(std::string_view bytes, std::string_view stop_keys);

// Judges what standard input gave for the key, where there is no terminal
// or console to read it from (cron, a service, `echo | blentwick`): one
// byte, then a line end ("\n" or "\r\n") or the end of input (`ended`).
// ESC stops, and so does nothing at all; any other byte goes on. Anything
// longer is a text, not a key: a script meant for the filter (`blentwick -`)
// sent to the run by mistake. No answer yet asks for the next byte.
std::optional<KeyAnswer> judge_piped_key(std::string_view bytes, bool ended);

// A key press as a console reports it: the virtual key code, the character
// it gives (0 for none), and whether Alt was held.
struct ConsoleKey {
  std::uint16_t virtual_key;
  char32_t character;
  bool alt = false;
};

// Judges one key-down event of a console. ESC stops, and so do Ctrl-Z (the
// console's end of input), Ctrl-D (that of other systems) and Ctrl-C should
// it arrive as a key; a key that only modifies others (Shift, Ctrl, Alt,
// the Windows keys, the locks) is no answer yet; every other key, arrows,
// function keys and Alt chords included, goes on. Where the console reads
// a terminal (`alt_may_be_escape`, as under Wine), which sends an Alt chord
// as ESC and the key, an ESC typed before another key reaches it as that
// key with Alt: an Alt chord stops there, as on a terminal.
std::optional<KeyAnswer> judge_console_key(ConsoleKey key, bool alt_may_be_escape = false);

}  // namespace blentwick

#endif  // BLENTWICK_KEYS_H_
