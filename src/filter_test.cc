#include "filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_output.h"

namespace blentwick {
namespace {

struct Filtered {
  std::string text;
  FilterState state;
};

Filtered bytewise(const std::string& input) {
  Filtered result;
  StringOutput out;
  result.state.start_file();
  for (char c : input) patchbyte(static_cast<unsigned char>(c), out, result.state);
  result.text = out.text();
  return result;
}

// The block form, with the input cut into pieces at the given lengths.
Filtered blockwise(const std::string& input, std::size_t piece, std::size_t output_buffer = 7) {
  Filtered result;
  StringOutput out(output_buffer);
  result.state.start_file();
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = std::string_view(input).substr(at, piece);
    patchblock({reinterpret_cast<const unsigned char*>(part.data()), part.size()}, out,
               result.state);
  }
  result.text = out.text();
  return result;
}

// The size that measureblock gives, with the input cut the same way.
Filtered measured(const std::string& input, std::size_t piece) {
  Filtered result;
  result.state.start_file();
  std::uint64_t size = 0;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = std::string_view(input).substr(at, piece);
    size += measureblock({reinterpret_cast<const unsigned char*>(part.data()), part.size()},
                         result.state);
  }
  result.text = std::string(size, '?');
  return result;
}

void expect_same(const Filtered& expected, const Filtered& actual) {
  EXPECT_EQ(expected.text, actual.text);
  EXPECT_EQ(expected.state.ident, actual.state.ident);
  EXPECT_EQ(expected.state.numfile, actual.state.numfile);
  EXPECT_EQ(expected.state.numtotal, actual.state.numtotal);
  EXPECT_EQ(expected.state.has_last, actual.state.has_last);
  EXPECT_EQ(expected.state.last, actual.state.last);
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
      expect_same({std::string(byte.text.size(), '?'), byte.state}, measured(c.input, piece));
    }
  }
}

TEST(FilterTest, RunTotalSpansFilesAndFileStateDoesNot) {
  FilterState state;
  StringOutput first;
  for (char c : std::string("{{{a}")) patchbyte(static_cast<unsigned char>(c), first, state);
  state.start_file();
  StringOutput second;
  for (char c : std::string("x}")) patchbyte(static_cast<unsigned char>(c), second, state);
  // The first file ended at depth 2 on a closing brace: neither the depth
  // nor the line break owed after that brace reaches the second file.
  EXPECT_EQ("x\n}", second.text());
  EXPECT_EQ(-1, state.ident);
  EXPECT_EQ(1u, state.numfile);
  EXPECT_EQ(5u, state.numtotal);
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
    EXPECT_EQ("\n" + indentation + "{\n" + indentation + "}x\n", out.text());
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
  for (int round = 0; round < 300; ++round) {
    const std::string& alphabet = round % 2 == 0 ? dense : sparse;
    std::string input(random() % 2000, ' ');
    for (char& c : input) c = alphabet[random() % alphabet.size()];
    Filtered byte = bytewise(input);
    for (std::size_t piece : {1u, 2u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
      for (std::size_t buffer : {7u, 64u, 65u, 4096u})
        expect_same(byte, blockwise(input, piece, buffer));
      expect_same({std::string(byte.text.size(), '?'), byte.state}, measured(input, piece));
    }
  }
}

TEST(FilterTest, MeasureStopsAtTheLargestSizeInsteadOfWrapping) {
  // Depths that no file reaches brace by brace: the indentation alone
  // would need more bytes than a 64-bit count holds.
  const std::uint64_t most = ~std::uint64_t{0};
  for (std::int64_t depth : {std::int64_t{1} << 62, (std::int64_t{1} << 62) / 3 * 2}) {
    FilterState state;
    state.ident = depth;
    EXPECT_EQ(most, measureblock({reinterpret_cast<const unsigned char*>("{{}x"), 4}, state));
    EXPECT_EQ(depth + 1, state.ident);
  }
}

}  // namespace
}  // namespace blentwick
