#include "keys.h"

#include <gtest/gtest.h>

#include <string>

namespace blentwick {
namespace {

// A terminal's usual end of input, interrupt, quit and suspend: Ctrl-D,
// Ctrl-C, Ctrl-\ and Ctrl-Z.
constexpr std::string_view kStopKeys = "\x04\x03\x1c\x1a";

// The verdict once every byte of the key press has been read.
KeyVerdict judge_whole(const std::string& bytes) { return judge_terminal_key(bytes, kStopKeys); }

TEST(TerminalKeyTest, WhatEachKeyPressMeans) {
  const struct {
    const char* what;
    std::string bytes;
    KeyVerdict verdict;
  } cases[] = {
      {"ESC alone, for now", "\x1b", KeyVerdict::incomplete},
      {"ESC ESC", "\x1b\x1b", KeyVerdict::stop},
      {"ESC then Enter", "\x1b\r", KeyVerdict::stop},
      {"Alt-x", "\x1bx", KeyVerdict::stop},
      {"Ctrl-D", "\x04", KeyVerdict::stop},
      {"Ctrl-C, with signal keys off", "\x03", KeyVerdict::stop},
      {"Ctrl-\\, with signal keys off", "\x1c", KeyVerdict::stop},
      {"Ctrl-Z, with signal keys off", "\x1a", KeyVerdict::stop},
      {"Ctrl-A", "\x01", KeyVerdict::go_on},
      {"a letter", "q", KeyVerdict::go_on},
      {"Enter", "\r", KeyVerdict::go_on},
      {"NUL", std::string(1, '\0'), KeyVerdict::go_on},
      {"cursor up", "\x1b[A", KeyVerdict::go_on},
      {"cursor up, application mode", "\x1bOA", KeyVerdict::go_on},
      {"F1", "\x1bOP", KeyVerdict::go_on},
      {"F5", "\x1b[15~", KeyVerdict::go_on},
      {"Shift-F5", "\x1b[15;2~", KeyVerdict::go_on},
      {"intermediate byte", "\x1b[1 q", KeyVerdict::go_on},
      {"F5 cut short", "\x1b[15", KeyVerdict::incomplete},
      {"ESC [ cut short", "\x1b[", KeyVerdict::incomplete},
      {"parameter after intermediate", "\x1b[ 1q", KeyVerdict::stop},
      {"ESC in a sequence", "\x1b[1\x1b", KeyVerdict::stop},
      {"control byte in a sequence", "\x1b[1\r", KeyVerdict::stop},
      {"no final byte in 32", "\x1b[" + std::string(30, '1'), KeyVerdict::stop},
  };
  for (const auto& c : cases) EXPECT_EQ(c.verdict, judge_whole(c.bytes)) << c.what;
}

TEST(TerminalKeyTest, TheStopKeysAreTheTerminalsOwn) {
  EXPECT_EQ(KeyVerdict::go_on, judge_terminal_key("\x04", ""));
  EXPECT_EQ(KeyVerdict::stop, judge_terminal_key("\x02", "\x02"));
  EXPECT_EQ(KeyVerdict::go_on, judge_terminal_key("\x03", "\x02"));
}

TEST(ConsoleKeyTest, WhatEachKeyMeans) {
  const struct {
    const char* what;
    ConsoleKey key;
    KeyVerdict verdict;
  } cases[] = {
      {"ESC", {0x1B, 27}, KeyVerdict::stop},
      {"ESC, no character", {0x1B, 0}, KeyVerdict::stop},
      {"Ctrl-C as a key", {'C', 3}, KeyVerdict::stop},
      {"Ctrl-Z", {'Z', 0x1A}, KeyVerdict::stop},
      {"Ctrl-D", {'D', 4}, KeyVerdict::stop},
      {"Ctrl-A", {'A', 1}, KeyVerdict::go_on},
      {"Alt-x", {'X', 'x', true}, KeyVerdict::go_on},
      {"a letter", {'Q', 'q'}, KeyVerdict::go_on},
      {"Enter", {0x0D, '\r'}, KeyVerdict::go_on},
      {"cursor up", {0x26, 0}, KeyVerdict::go_on},
      {"F5", {0x74, 0}, KeyVerdict::go_on},
      {"a letter beyond ASCII", {0xDE, U'\u00e4'}, KeyVerdict::go_on},
      {"Shift alone", {0x10, 0}, KeyVerdict::incomplete},
      {"Ctrl alone", {0x11, 0}, KeyVerdict::incomplete},
      {"left Alt alone", {0xA4, 0}, KeyVerdict::incomplete},
      {"Windows key alone", {0x5B, 0}, KeyVerdict::incomplete},
      {"Caps Lock", {0x14, 0}, KeyVerdict::incomplete},
  };
  for (const auto& c : cases) EXPECT_EQ(c.verdict, judge_console_key(c.key)) << c.what;
}

TEST(ConsoleKeyTest, WhereTheConsoleReadsATerminalAnAltChordMayBeEscapeAndStops) {
  // Under Wine, ESC then Enter typed while the terminal waits for a line
  // arrive as Alt-Enter.
  EXPECT_EQ(KeyVerdict::stop, judge_console_key({0x0D, '\r', true}, true));
  EXPECT_EQ(KeyVerdict::stop, judge_console_key({'X', 'x', true}, true));
  EXPECT_EQ(KeyVerdict::go_on, judge_console_key({0x0D, '\r', false}, true));
  EXPECT_EQ(KeyVerdict::go_on, judge_console_key({'Q', 'q', false}, true));
  EXPECT_EQ(KeyVerdict::incomplete, judge_console_key({0xA4, 0, true}, true));
}

}  // namespace
}  // namespace blentwick
