/*
 * Checks the functions of names.h against tables of inputs and expected results: which names
 * Windows misreads, which are script names, how printable_name escapes controls, bytes that are no
 * UTF-8 and invisible characters, and that UTF-16 names, lone surrogates included, go to UTF-8 and
 * back unchanged. Each table is walked by one loop, which puts the name or shown form into the
 * failure message so the failing case can be found.
 */
#include "names.h"

#include <gtest/gtest.h>

#include <utility>

namespace blentwick {
namespace {

// The base is cut at the first dot and its trailing spaces dropped, so "Con.x.hc" and "nul .hc"
// are devices, and "nul", with no dot, is a base as a whole; a ':' anywhere counts. After COM or
// LPT only one digit or one of the listed two-byte forms counts, so "com10", bare "com" and
// another two-byte form do not.
TEST(NamesTest, NamesThatWindowsTakesForADeviceOrAStreamAreKnown) {
  const std::pair<const char*, bool> cases[] = {
      {"aux.hc", true},    {"AUX.hc", true},  {"Con.x.hc", true}, {"nul .hc", true},
      {"com1.hc", true},   {"LPT9.hc", true}, {"com0.hc", true},  {"com\xc2\xb9.hc", true},
      {"conin$.hc", true}, {"a:b.hc", true},  {"b.hc:", true},    {"auxiliary.hc", false},
      {"com10.hc", false}, {"com.hc", false}, {"lpt.hc", false},  {"xcon.hc", false},
      {"con_x.hc", false}, {"nul", true},     {"b.hc", false},    {"com\xc2\xb4.hc", false},
  };
  for (const auto& [name, misread] : cases) EXPECT_EQ(misread, misread_by_windows(name)) << name;
}

// A character that decodes into the C1 range is escaped byte by byte, two escapes, while the same
// byte alone is no UTF-8 and gives one. An overlong or cut sequence fails decode at its lead, and
// each byte after it is then escaped on its own.
TEST(PrintableNameTest, NothingReachesTheTerminalThatCouldControlItOrHide) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.hc", "plain.hc"},
      {"caf\xc3\xa9.hc", "caf\xc3\xa9.hc"},
      {"\xe6\x97\xa5\xe6\x9c\xac.hc", "\xe6\x97\xa5\xe6\x9c\xac.hc"},
      {"emoji\xf0\x9f\x98\x80.hc", "emoji\xf0\x9f\x98\x80.hc"},
      {"a\x1b[2Jb.hc", "a\\x1b[2Jb.hc"},
      {"new\nline.hc", "new\\x0aline.hc"},
      {"del\x7f.hc", "del\\x7f.hc"},
      {"c1\xc2\x9b.hc", "c1\\xc2\\x9b.hc"},
      // A backslash is escaped, so a real ESC and the text \x1b differ.
      {"back\\slash.hc", "back\\\\slash.hc"},
      {"lit\\x1b.hc", "lit\\\\x1b.hc"},
      // Bidirectional overrides and isolates, zero-width characters.
      {"abc\xe2\x80\xae"
       "ch.exe.hc",
       "abc\\u{202e}ch.exe.hc"},
      {"x\xe2\x81\xa6y\xe2\x81\xa9.hc", "x\\u{2066}y\\u{2069}.hc"},
      {"zero\xe2\x80\x8bwidth.hc", "zero\\u{200b}width.hc"},
      {"bom\xef\xbb\xbf.hc", "bom\\u{feff}.hc"},
      {"tag\xf3\xa0\x80\x81.hc", "tag\\u{e0001}.hc"},
      // Bytes that are not UTF-8, one escape each: a raw C1 byte, a stray
      // continuation, an overlong slash, a surrogate, a cut sequence.
      {"raw\x9b.hc", "raw\\x9b.hc"},
      {"stray\x80.hc", "stray\\x80.hc"},
      {"long\xc0\xaf.hc", "long\\xc0\\xaf.hc"},
      {"sur\xed\xa0\x80.hc", "sur\\xed\\xa0\\x80.hc"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shown, printable_name(name)) << shown;
}

// Each range end and a code point just outside it, such as 0x00A1 after 0x00A0 and 0x1FFF before
// 0x2000; U+0020 is in no range of the table and stays as it is.
TEST(PrintableNameTest, WhatShowsAsABlankButIsNoSpaceIsShownEscaped) {
  // The ends of each range, and neighbours that show.
  const std::pair<std::string, std::string> cases[] = {
      {"a\u00A0.hc", "a\\u{a0}.hc"},
      {"a\u1680.hc", "a\\u{1680}.hc"},
      {"a\u2000.hc", "a\\u{2000}.hc"},
      {"a\u200A.hc", "a\\u{200a}.hc"},
      {"a\u202F.hc", "a\\u{202f}.hc"},
      {"a\u205F.hc", "a\\u{205f}.hc"},
      {"a\u2800.hc", "a\\u{2800}.hc"},
      {"a\u3000.hc", "a\\u{3000}.hc"},
      {"a b.hc", "a b.hc"},
      {"a\u00A1.hc", "a\u00A1.hc"},
      {"a\u1FFF.hc", "a\u1FFF.hc"},
      {"a\u2030.hc", "a\u2030.hc"},
      {"a\u205E.hc", "a\u205E.hc"},
      {"a\u2801.hc", "a\u2801.hc"},
      {"a\u3001.hc", "a\u3001.hc"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shown, printable_name(name)) << shown;
}

TEST(PrintableNameTest, EveryDefaultIgnorableCharacterIsShownEscaped) {
  // The ends of each range of the table, and neighbours that show.
  const std::pair<std::string, std::string> cases[] = {
      {"a\u034F.hc", "a\\u{34f}.hc"},       {"a\u115F.hc", "a\\u{115f}.hc"},
      {"a\u1160.hc", "a\\u{1160}.hc"},      {"a\u17B4.hc", "a\\u{17b4}.hc"},
      {"a\u17B5.hc", "a\\u{17b5}.hc"},      {"a\u180B.hc", "a\\u{180b}.hc"},
      {"a\u180F.hc", "a\\u{180f}.hc"},      {"a\u2000.hc", "a\\u{2000}.hc"},
      {"a\u200F.hc", "a\\u{200f}.hc"},      {"a\u2028.hc", "a\\u{2028}.hc"},
      {"a\u2065.hc", "a\\u{2065}.hc"},      {"a\u3164.hc", "a\\u{3164}.hc"},
      {"a\uFE00.hc", "a\\u{fe00}.hc"},      {"a\uFE0F.hc", "a\\u{fe0f}.hc"},
      {"a\uFFA0.hc", "a\\u{ffa0}.hc"},      {"a\uFFF0.hc", "a\\u{fff0}.hc"},
      {"a\uFFF8.hc", "a\\u{fff8}.hc"},      {"a\uFFFB.hc", "a\\u{fffb}.hc"},
      {"a\U0001BCA0.hc", "a\\u{1bca0}.hc"}, {"a\U0001BCA3.hc", "a\\u{1bca3}.hc"},
      {"a\U000E0100.hc", "a\\u{e0100}.hc"}, {"a\U000E01EF.hc", "a\\u{e01ef}.hc"},
      {"a\U000E0FFF.hc", "a\\u{e0fff}.hc"}, {"a\u034E.hc", "a\u034E.hc"},
      {"a\u1161.hc", "a\u1161.hc"},         {"a\uFE10.hc", "a\uFE10.hc"},
      {"a\uFFFC.hc", "a\uFFFC.hc"},         {"a\U0001BCA4.hc", "a\U0001BCA4.hc"},
      {"a\U000E1000.hc", "a\U000E1000.hc"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shown, printable_name(name)) << shown;
}

// utf8_from_utf16 joins only a high surrogate directly followed by a low one, so lone ones and a
// reversed pair become three bytes each. utf16_from_utf8 checks no surrogate range and takes them
// back, while printable_name's decode rejects them and escapes every byte.
TEST(WindowsNameTest, EveryUtf16NameComesBackAsItWasAndShowsSafely) {
  const struct {
    std::u16string utf16;
    std::string utf8;
    std::string shown;
  } cases[] = {
      {u"plain.hc", "plain.hc", "plain.hc"},
      {u"caf\u00e9.hc", "caf\xc3\xa9.hc", "caf\xc3\xa9.hc"},
      {u"\u65e5\u672c.hc", "\xe6\x97\xa5\xe6\x9c\xac.hc", "\xe6\x97\xa5\xe6\x9c\xac.hc"},
      {u"emoji\U0001F600.hc", "emoji\xf0\x9f\x98\x80.hc", "emoji\xf0\x9f\x98\x80.hc"},
      // Lone surrogates, high and low, and a pair the wrong way round.
      {std::u16string(u"a") + char16_t{0xD800} + u".hc", "a\xed\xa0\x80.hc", "a\\xed\\xa0\\x80.hc"},
      {std::u16string(u"a") + char16_t{0xDC00} + u".hc", "a\xed\xb0\x80.hc", "a\\xed\\xb0\\x80.hc"},
      {std::u16string(u"a") + char16_t{0xDC00} + char16_t{0xD800}, "a\xed\xb0\x80\xed\xa0\x80",
       "a\\xed\\xb0\\x80\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.utf8, utf8_from_utf16(c.utf16));
    EXPECT_EQ(c.utf16, utf16_from_utf8(c.utf8));
    EXPECT_EQ(c.shown, printable_name(c.utf8));
  }
  // Bytes that are no such UTF-8 stand for themselves.
  EXPECT_EQ(std::u16string(u"a") + char16_t{0x80} + u"b", utf16_from_utf8("a\x80"
                                                                          "b"));
  // 0xC3 wants a continuation, but '(' does not have the top bits 10, so the lead becomes a unit
  // of its own and '(' is read next.
  EXPECT_EQ(std::u16string(u"a") + char16_t{0xC3} + u"(", utf16_from_utf8("a\xc3("));
  // 0xE6 starts a three-byte sequence with only one byte left, so it is not whole.
  EXPECT_EQ(std::u16string(u"x") + char16_t{0xE6}, utf16_from_utf8("x\xe6"));
  // These bytes decode to 0x1FFFFF, past 0x10FFFF, so each one stands for itself.
  EXPECT_EQ((std::u16string{0xF7, 0xBF, 0xBF, 0xBF}), utf16_from_utf8("\xf7\xbf\xbf\xbf"));
}

// ".hc" fails on its length of three, ".hidden.hc" on its leading dot, and "a.hc~" because only
// the last three bytes are checked.
TEST(ScriptNameTest, OnlyVisibleNamesEndingInDotHc) {
  const std::pair<const char*, bool> cases[] = {
      {"a.hc", true}, {"A.HC", true},        {"b.Hc", true},   {"x.y.hc", true},
      {".hc", false}, {".hidden.hc", false}, {"a.hcx", false}, {"a.h", false},
      {"ahc", false}, {"temp.fil", false},   {"a.hc~", false},
  };
  for (const auto& [name, matches] : cases) EXPECT_EQ(matches, is_script_name(name)) << name;
}

}  // namespace
}  // namespace blentwick
