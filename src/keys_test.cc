/*
 * Checks the three key judgements against tables of inputs and their expected answers. Each table
 * row holds the bytes or key event read so far and the verdict, with an empty optional meaning the
 * judgement wants more input. Separate tests cover the stop keys passed in and the Alt-as-ESC flag
 * of the console judgement.
 */
#include "keys.h"

#include <gtest/gtest.h>

#include <string>

namespace blentwick {
namespace {

// Named optionals, so that each row's verdict compares directly with a judgement's result in
// EXPECT_EQ.
const std::optional<KeyAnswer> kStop = KeyAnswer::stop;
const std::optional<KeyAnswer> kGoOn = KeyAnswer::go_on;
const std::optional<KeyAnswer> kNoAnswerYet = std::nullopt;

// A terminal's usual end of input, interrupt, quit and suspend: Ctrl-D,
// Ctrl-C, Ctrl-\ and Ctrl-Z.
constexpr std::string_view kStopKeys = "\x04\x03\x1c\x1a";

// The verdict once every byte of the key press has been read.
std::optional<KeyAnswer> judge_whole(const std::string& bytes) {
  // Always judges with the usual four stop keys; the test of the stop keys passes its own.
  return judge_terminal_key(bytes, kStopKeys);
}

// Rows cut short, such as "\x1b[15", must wait rather than stop, while bytes that no sequence
// allows, such as CR or a second ESC inside one, stop at once.
TEST(TerminalKeyTest, WhatEachKeyPressMeans) {
  const struct {
    const char* what;
    std::string bytes;
    std::optional<KeyAnswer> verdict;
  } cases[] = {
      {"ESC alone, for now", "\x1b", kNoAnswerYet},
      {"ESC ESC", "\x1b\x1b", kStop},
      {"ESC then Enter", "\x1b\r", kStop},
      {"Alt-x", "\x1bx", kStop},
      {"Ctrl-D", "\x04", kStop},
      {"Ctrl-C, with signal keys off", "\x03", kStop},
      {"Ctrl-\\, with signal keys off", "\x1c", kStop},
      {"Ctrl-Z, with signal keys off", "\x1a", kStop},
      {"Ctrl-A", "\x01", kGoOn},
      {"a letter", "q", kGoOn},
      {"Enter", "\r", kGoOn},
      {"NUL", std::string(1, '\0'), kGoOn},
      {"cursor up", "\x1b[A", kGoOn},
      {"cursor up, application mode", "\x1bOA", kGoOn},
      {"F1", "\x1bOP", kGoOn},
      {"F5", "\x1b[15~", kGoOn},
      {"Shift-F5", "\x1b[15;2~", kGoOn},
      {"intermediate byte", "\x1b[1 q", kGoOn},
      {"F5 cut short", "\x1b[15", kNoAnswerYet},
      {"ESC [ cut short", "\x1b[", kNoAnswerYet},
      {"parameter after intermediate", "\x1b[ 1q", kStop},
      {"ESC in a sequence", "\x1b[1\x1b", kStop},
      {"control byte in a sequence", "\x1b[1\r", kStop},
      {"no final byte in 32", "\x1b[" + std::string(30, '1'), kStop},
  };
  // The row's description is printed with any mismatch, naming which key press failed.
  for (const auto& c : cases) EXPECT_EQ(c.verdict, judge_whole(c.bytes)) << c.what;
}

// The `ended` flag of each row says whether input has ended after those bytes; the same bytes can
// wait or answer depending on it, as "k\r" shows.
TEST(PipedKeyTest, AByteAndItsLineEndAreAKeyAndAnythingLongerIsAText) {
  const std::optional<KeyAnswer> kText = KeyAnswer::not_a_key;
  const struct {
    const char* what;
    std::string bytes;
    bool ended;
    std::optional<KeyAnswer> verdict;
  } cases[] = {
      {"nothing", "", true, kStop},
      {"nothing yet", "", false, kNoAnswerYet},
      {"ESC", "\x1b", false, kStop},
      {"ESC, then a text", "\x1bmain", false, kStop},
      {"echo |", "\n", true, kGoOn},
      {"a line break, then more to come", "\n", false, kNoAnswerYet},
      {"echo y |", "y\n", false, kGoOn},
      {"yes |, its first line", "y\n", false, kGoOn},
      {"echo y in cmd", "y\r\n", false, kGoOn},
      {"echo. in cmd", "\r\n", false, kGoOn},
      {"a letter alone", "k", true, kGoOn},
      {"a letter and CR alone", "k\r", true, kGoOn},
      {"a letter and CR, more to come", "k\r", false, kNoAnswerYet},
      {"two letters", "ok", false, kText},
      {"a text", "ma", false, kText},
      {"an empty line, then a text", "\nm", false, kText},
      {"a letter, CR, then more", "k\rx", false, kText},
  };
  // Each row is judged on its own, with its bytes and its end-of-input flag.
  for (const auto& c : cases) EXPECT_EQ(c.verdict, judge_piped_key(c.bytes, c.ended)) << c.what;
}

// Stop keys come only from the argument: Ctrl-D goes on when none are given, and any byte listed
// stops while unlisted Ctrl-C goes on.
TEST(TerminalKeyTest, TheStopKeysAreTheTerminalsOwn) {
  EXPECT_EQ(kGoOn, judge_terminal_key("\x04", ""));
  EXPECT_EQ(kStop, judge_terminal_key("\x02", "\x02"));
  EXPECT_EQ(kGoOn, judge_terminal_key("\x03", "\x02"));
}

// Rows pass no Alt-as-ESC flag, so it defaults to false and Alt-x goes on; left Alt (0xA4) waits
// through the 0xA0 to 0xA5 range check.
TEST(ConsoleKeyTest, WhatEachKeyMeans) {
  const struct {
    const char* what;
    ConsoleKey key;
    std::optional<KeyAnswer> verdict;
  } cases[] = {
      {"ESC", {0x1B, 27}, kStop},
      {"ESC, no character", {0x1B, 0}, kStop},
      {"Ctrl-C as a key", {'C', 3}, kStop},
      {"Ctrl-Z", {'Z', 0x1A}, kStop},
      {"Ctrl-D", {'D', 4}, kStop},
      {"Ctrl-A", {'A', 1}, kGoOn},
      {"Alt-x", {'X', 'x', true}, kGoOn},
      {"a letter", {'Q', 'q'}, kGoOn},
      {"Enter", {0x0D, '\r'}, kGoOn},
      {"cursor up", {0x26, 0}, kGoOn},
      {"F5", {0x74, 0}, kGoOn},
      {"a letter beyond ASCII", {0xDE, U'\u00e4'}, kGoOn},
      {"Shift alone", {0x10, 0}, kNoAnswerYet},
      {"Ctrl alone", {0x11, 0}, kNoAnswerYet},
      {"left Alt alone", {0xA4, 0}, kNoAnswerYet},
      {"Windows key alone", {0x5B, 0}, kNoAnswerYet},
      {"Caps Lock", {0x14, 0}, kNoAnswerYet},
  };
  // Each key event is judged with the flag left at its default.
  for (const auto& c : cases) EXPECT_EQ(c.verdict, judge_console_key(c.key)) << c.what;
}

TEST(ConsoleKeyTest, WhereTheConsoleReadsATerminalAnAltChordMayBeEscapeAndStops) {
  // Under Wine, ESC then Enter typed while the terminal waits for a line
  // arrive as Alt-Enter.
  EXPECT_EQ(kStop, judge_console_key({0x0D, '\r', true}, true));
  // With the flag set, any key with Alt held stops, not just Enter.
  EXPECT_EQ(kStop, judge_console_key({'X', 'x', true}, true));
  // The same keys without Alt still go on.
  EXPECT_EQ(kGoOn, judge_console_key({0x0D, '\r', false}, true));
  EXPECT_EQ(kGoOn, judge_console_key({'Q', 'q', false}, true));
  // A modifier waits even with Alt held, because the modifier checks come before the Alt check.
  EXPECT_EQ(kNoAnswerYet, judge_console_key({0xA4, 0, true}, true));
}

}  // namespace
}  // namespace blentwick
