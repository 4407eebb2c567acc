#include "filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

#include "filter_chunks.h"
#include "filter_kernels.h"
#include "test_output.h"

namespace blentwick {

// For failed comparisons of states.
void PrintTo(const FilterState& state, std::ostream* os) {
  *os << "{ident " << state.ident << ", after_close " << state.after_close << ", numfile "
      << state.numfile << "}";
}

namespace {

struct Filtered {
  std::string text;
  FilterState state;
};

Filtered bytewise(const std::string& input, std::int64_t start_depth = 0) {
  Filtered result;
  StringOutput out;
  result.state.ident = start_depth;
  for (char c : input) patchbyte(static_cast<unsigned char>(c), out, result.state);
  result.text = out.text();
  return result;
}

// The block form, with the input cut into pieces at the given lengths.
Filtered blockwise(const std::string& input, std::size_t piece, std::size_t output_buffer = 7,
                   std::int64_t start_depth = 0, const Kernel& kernel = best_kernel()) {
  Filtered result;
  StringOutput out(output_buffer);
  result.state.ident = start_depth;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = std::string_view(input).substr(at, piece);
    patchblock_with(kernel, {reinterpret_cast<const unsigned char*>(part.data()), part.size()}, out,
                    result.state);
  }
  result.text = out.text();
  return result;
}

std::span<const unsigned char> piece_of(const std::string& input, std::size_t from,
                                        std::size_t to) {
  return {reinterpret_cast<const unsigned char*>(input.data()) + from, to - from};
}

struct Measured {
  std::uint64_t size;
  FilterState state;
};

// The size that measureblock gives, with the input cut the same way.
Measured measured(const std::string& input, std::size_t piece, std::int64_t start_depth = 0,
                  const Kernel& kernel = best_kernel()) {
  Measured result{0, {}};
  result.state.ident = start_depth;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = std::string_view(input).substr(at, piece);
    result.size += measureblock_with(
        kernel, {reinterpret_cast<const unsigned char*>(part.data()), part.size()}, result.state);
  }
  return result;
}

void expect_same_state(const FilterState& expected, const FilterState& actual) {
  EXPECT_EQ(expected, actual);
}

void expect_same(const Filtered& expected, const Filtered& actual) {
  EXPECT_EQ(expected.text, actual.text);
  expect_same_state(expected.state, actual.state);
}

struct LayoutCase {
  const char* what;
  std::string input;
  std::string output;
  std::int64_t ident;
  std::uint64_t numfile;
};

using namespace std::string_literals;

const LayoutCase kLayoutCases[] = {
    {"block in text", "a{b}c", "a\n{b\n}c\n", 0, 2},
    {"nested block", "x{y{z}w}v", "x\n{y\n   {z\n   }w\n\n}v\n", 0, 4},
    {"two opening braces first", "{{a}}b", "\n{\n   {a\n   }\n}\nb\n", 0, 4},
    {"closing brace, semicolon", "};", "\n};\n", -1, 1},
    {"closing then opening", "}{", "\n}\n{\n", 0, 2},
    {"closing brace last", "a}", "a\n}", -1, 1},
    {"closing brace, CR LF", "}\r\nx", "\n}\r\n\nx", -1, 1},
    {"braces on lines of their own", "a\n{\n}\n", "a\n\n{\n\n}\n\n", 0, 2},
    {"unbalanced closing braces", "}}{a}", "\n}\n}\n\n{\na\n}", -2, 4},
    {"brace in a string", "\"{\"", "\"\n{\"", 1, 1},
    {"function", "f(){if(a){b;}}\n", "f()\n{if(a)\n   {b;\n   }\n}\n\n\n", 0, 4},
    {"empty file", "", "", 0, 0},
    {"no braces, odd bytes", "\0\r\x1a\xff z"s, "\0\r\x1a\xff z"s, 0, 0},
    {"depth four", "{{{{", "\n{\n   {\n      {\n         {", 4, 4},
    {"a word or comment right after a closing brace is split",
     "f(){if(a){b;}else{c;}do{d;}while(x);}// note\n",
     "f()\n{if(a)\n   {b;\n   }e\nlse\n   {c;\n   }d\no\n   {d;\n   }w\nhile(x);\n}/\n/ note\n", 0,
     8},
    {"a space after a closing brace keeps the word whole", "{a;} else{b;}",
     "\n{a;\n} \nelse\n{b;\n}", 0, 4},
};

TEST(FilterTest, LayoutCases) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.what);
    Filtered byte = bytewise(c.input);
    EXPECT_EQ(c.output, byte.text);
    EXPECT_EQ(c.ident, byte.state.ident);
    EXPECT_EQ(c.numfile, byte.state.numfile);
    for (std::size_t piece = 1; piece <= c.input.size(); ++piece) {
      for (std::size_t buffer : {7u, 4096u}) expect_same(byte, blockwise(c.input, piece, buffer));
      Measured size = measured(c.input, piece);
      EXPECT_EQ(byte.text.size(), size.size);
      expect_same_state(byte.state, size.state);
    }
  }
}

TEST(FilterTest, CountsGoPastSixteenBits) {
  std::string input;
  for (int i = 0; i < 35000; ++i) input += "{}";
  Filtered result = blockwise(input + "}", 4096);
  EXPECT_EQ(70001u, result.state.numfile);
  EXPECT_EQ(-1, result.state.ident);
}

TEST(FilterTest, DeepNestingIsIndentedInFull) {
  // Reaching such depths brace by brace would take gigabytes of output; the
  // state is a plain value, so start deep instead.
  for (std::int64_t depth : {32767, 40000, 100000}) {
    SCOPED_TRACE(depth);
    FilterState state;
    state.ident = depth;
    StringOutput out;
    patchblock({reinterpret_cast<const unsigned char*>("{}x"), 3}, out, state);
    std::string indentation(3 * static_cast<std::size_t>(depth), ' ');
    EXPECT_EQ(
        std::string("\n").append(indentation).append("{\n").append(indentation).append("}x\n"),
        out.text());
    EXPECT_EQ(depth, state.ident);
    FilterState measuring;
    measuring.ident = depth;
    EXPECT_EQ(out.text().size(),
              measureblock({reinterpret_cast<const unsigned char*>("{}x"), 3}, measuring));
  }
}

TEST(FilterTest, BlockFormEqualsByteFormOnRandomInput) {
  std::mt19937 random(12345);
  // Dense braces, so every pairing occurs often, and sparse ones, so runs
  // of ordinary bytes are long.
  const std::string dense = "{{}}}\n\r ab;\0\xff"s;
  const std::string sparse =
      "abcdefghijklmnopqrstuvwxyz();=+\n\r\t \0\xff"
      "0123456789ABCDEF{}"s;
  // Starting depths around the indentation that is written by one
  // fixed-size copy (20 units) and around the deepest written straight
  // into the buffer (400).
  const std::int64_t depths[] = {0, -3, 19, 20, 21, 22, 398, 399, 400, 401, 402};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::string& alphabet = round % 2 == 0 ? dense : sparse;
    std::string input(random() % 3000, ' ');
    for (char& c : input) c = alphabet[random() % alphabet.size()];
    const std::int64_t depth = round % 3 == 0 ? depths[random() % std::size(depths)] : 0;
    Filtered byte = bytewise(input, depth);
    // Pieces around the 64-byte chunk and the two chunks the fast path
    // needs; buffers too small for it, just large enough (flushed often),
    // and large.
    for (const Kernel* kernel : kernels_here()) {
      SCOPED_TRACE(kernel->name);
      for (std::size_t piece : {1u, 2u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4096u}) {
        for (std::size_t buffer : {std::size_t{7}, std::size_t{4096}, chunks::kDirectBuffer,
                                   chunks::kDirectBuffer + 7, std::size_t{65536}})
          expect_same(byte, blockwise(input, piece, buffer, depth, *kernel));
        Measured size = measured(input, piece, depth, *kernel);
        EXPECT_EQ(byte.text.size(), size.size);
        expect_same_state(byte.state, size.state);
      }
    }
  }
}

TEST(FilterTest, PiecesLaidOutInAnyOrderFromTheirCountedStatesMakeTheWhole) {
  std::mt19937 random(20261213);
  const std::string alphabet = "{{}}}\n\r ab;\0\xff"s;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string input(random() % 6000, ' ');
    for (char& c : input) c = alphabet[random() % alphabet.size()];
    const std::int64_t depth = static_cast<std::int64_t>(random() % 7) - 3;
    const Filtered whole = bytewise(input, depth);
    // Cut points at random, and the count's state and size at each.
    std::vector<std::size_t> cuts = {0};
    while (cuts.back() < input.size())
      cuts.push_back(std::min(input.size(), cuts.back() + 1 + random() % 700));
    std::vector<FilterState> states;
    std::vector<std::uint64_t> offsets;
    FilterState counting;
    counting.ident = depth;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      states.push_back(counting);
      offsets.push_back(size);
      size += measureblock(piece_of(input, cuts[i], cuts[i + 1]), counting);
    }
    offsets.push_back(size);
    ASSERT_EQ(whole.text.size(), size);
    // Each piece alone, in a random order, from its state.
    std::vector<std::size_t> order(states.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::string text(size, '?');
    for (std::size_t i : order) {
      FilterState state = states[i];
      StringOutput out(chunks::kDirectBuffer);
      patchblock(piece_of(input, cuts[i], cuts[i + 1]), out, state);
      ASSERT_EQ(offsets[i + 1] - offsets[i], out.text().size()) << i;
      text.replace(offsets[i], out.text().size(), out.text());
    }
    EXPECT_EQ(whole.text, text);
  }
}

TEST(FilterTest, RunsOfClosingBracesAtAnyDepth) {
  // Whole chunks of nothing but closing braces take a way of their own
  // while the depth stays at 1 or less; around that depth, and deeper,
  // they must still match the byte form.
  for (std::int64_t depth : {-5, 0, 1, 2, 3, 64, 65, 130, 500}) {
    for (std::size_t run : {63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
      SCOPED_TRACE(std::to_string(depth).append(" deep, ").append(std::to_string(run)));
      std::string input = "x";
      input.append(run, '}').append("y{").append(run, '}');
      Filtered byte = bytewise(input, depth);
      for (const Kernel* kernel : kernels_here()) {
        SCOPED_TRACE(kernel->name);
        for (std::size_t piece : {1u, 64u, 100u, 4096u})
          expect_same(byte, blockwise(input, piece, std::size_t{65536}, depth, *kernel));
        Measured size = measured(input, 4096, depth, *kernel);
        EXPECT_EQ(byte.text.size(), size.size);
        expect_same_state(byte.state, size.state);
      }
    }
  }
}

TEST(FilterTest, MeasureStopsAtTheLargestSizeInsteadOfWrapping) {
  // Depths that no file reaches brace by brace: the indentation alone
  // would need more bytes than a 64-bit count holds.
  const std::uint64_t most = ~std::uint64_t{0};
  // Short, and in whole chunks of 64 bytes, which the chunk path measures.
  const std::string chunked = std::string(65, '{') + std::string(64, '}') + "x";
  for (const std::string& input : {std::string("{{}x"), chunked}) {
    for (std::int64_t depth : {std::int64_t{1} << 62, (std::int64_t{1} << 62) / 3 * 2}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, " + std::to_string(depth) + " deep");
      FilterState state;
      state.ident = depth;
      EXPECT_EQ(most,
                measureblock({reinterpret_cast<const unsigned char*>(input.data()), input.size()},
                             state));
      EXPECT_EQ(depth + 1, state.ident);
    }
  }
}

// What checkbyte and checkblock, with the text cut into pieces of
// `piece` bytes, say of `text`; they must agree.
bool checked(const std::string& text, std::size_t piece) {
  LayoutCheck by_byte;
  for (char c : text) checkbyte(static_cast<unsigned char>(c), by_byte);
  LayoutCheck by_block;
  for (std::size_t at = 0; at < text.size(); at += piece)
    checkblock(piece_of(text, at, std::min(text.size(), at + piece)), by_block);
  EXPECT_EQ(laid_out(by_byte), laid_out(by_block)) << piece;
  if (!by_byte.failed) {
    EXPECT_TRUE(by_byte == by_block) << piece;
  }
  return laid_out(by_byte);
}

// Whether the check finds `text` laid out, however it is cut, and its
// plain definition agrees.
void expect_laid_out(bool expected, const std::string& text) {
  EXPECT_EQ(expected, made_by_layout(text)) << "the definition";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::max<std::size_t>(text.size(), 1)})
    EXPECT_EQ(expected, checked(text, piece));
}

TEST(FilterTest, WhatTheLayoutMadeIsLaidOutAndLeftAsItIs) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.what);
    expect_laid_out(true, c.output);
    // Run-together text is not, unless it has no brace at all.
    expect_laid_out(c.numfile == 0, c.input);
  }
  const struct {
    const char* what;
    std::string text;
    bool laid_out;
  } cases[] = {
      {"an opening brace with its lead", "\n{", true},
      {"a brace with no lead", "{", false},
      {"a brace after a space", "a \n{", true},
      {"the lead's indentation", "\n{\n   {", true},
      {"a lead one space short", "\n{\n  {", false},
      {"a lead one space long", "\n{\n    {", false},
      {"no indentation below depth 1", "\n}\n\n{\n", false},
      {"a closing brace last", "a\n}", true},
      {"a line end added after a closing brace that was last", "a\n}\n", false},
      {"a line break after a closing brace, and the one it owes", "\n}\n\n", true},
      {"a space after a closing brace ends its line", "\n} \n", true},
      {"the byte after a closing brace not followed by a line break", "\n}x", false},
      {"two closing braces", "\n}\n}\n", true},
      {"two closing braces, the second with no line after", "\n}\n}", false},
      {"the line break a brace owes is no lead", "\n}x\n{", false},
      {"after a closing brace, a lead and the brace, then the line break", "\n}\n{\n", true},
      {"after a closing brace, a lead short of its brace", "\n{\n}\n   x", false},
      {"spaces and a line break after a closing brace", "\n}\n \n", false},
      {"CR LF after a closing brace", "\n}\r\n\nx", true},
      {"a text edited after its layout", "f()\n{if(a)\n   {b;\n   }\n}\n\ng(){}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_laid_out(c.laid_out, c.text);
  }
}

TEST(FilterTest, TheCheckAgreesWithItsDefinitionOnRandomText) {
  std::mt19937 random(4040);
  const std::string alphabet = "{}}\n\n   ab\r"s;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    std::string text(random() % 200, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    const std::string made = bytewise(text).text;
    // A text the layout made, and the same with one byte taken out, put
    // in or changed, as an edit would.
    std::string edited = made;
    const std::size_t at = edited.empty() ? 0 : random() % edited.size();
    const char byte = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0:
        if (!edited.empty()) edited.erase(at, 1);
        break;
      case 1:
        edited.insert(at, 1, byte);
        break;
      default:
        if (!edited.empty()) edited[at] = byte;
    }
    for (const std::string& checked_text : {text, made, edited}) {
      const bool expected = made_by_layout(checked_text);
      for (std::size_t piece : {1u, 5u, 64u, 4096u})
        ASSERT_EQ(expected, checked(checked_text, piece)) << checked_text;
    }
    EXPECT_TRUE(checked(made, 4096));
  }
}

}  // namespace
}  // namespace blentwick
