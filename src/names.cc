#include "names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

namespace blentwick {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void escape_byte(unsigned char c, std::string& shown) {
  shown += "\\x";
  shown += kHex[c >> 4];
  shown += kHex[c & 0xF];
}

void escape_code_point(char32_t c, std::string& shown) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  shown += "\\u{" + digits + "}";
}

// Characters that show nothing, or change how the text around them shows:
// every Default_Ignorable_Code_Point of Unicode 15.0
// (DerivedCoreProperties.txt), which takes in the bidirectional controls,
// and the line and paragraph separators and interlinear annotation marks,
// which break or hide text; and those that show as a blank but are no
// space: the space separators but U+0020 (category Zs: no-break, Ogham,
// en to hair, narrow no-break, medium mathematical and ideographic spaces)
// and the blank Braille pattern. Ranges, in order.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kInvisible[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
    {0x1680, 0x1680},   {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x2800, 0x2800}, {0x3000, 0x3000}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t c) {
  const Range* const end = std::end(kInvisible);
  const Range* range = std::lower_bound(
      std::begin(kInvisible), end, c, [](const Range& r, char32_t code) { return r.last < code; });
  return range != end && range->first <= c;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`,
// with its code point, or 0 when it is not one.
std::size_t decode(std::string_view bytes, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t lowest;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (next & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past Unicode are no UTF-8.
  if (code_point < lowest || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
      code_point > 0x10FFFF)
    return 0;
  return length;
}

}  // namespace

bool is_script_name(std::string_view name) {
  if (name.size() <= 3 || name[0] == '.') return false;
  std::string_view ext = name.substr(name.size() - 3);
  return ext[0] == '.' && (ext[1] == 'h' || ext[1] == 'H') && (ext[2] == 'c' || ext[2] == 'C');
}

bool misread_by_windows(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return true;
  // The device is named by what stands before the first dot, trailing
  // spaces not counted.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$")
    return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

std::string printable_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  while (!name.empty()) {
    char32_t c = 0;
    std::size_t length = decode(name, c);
    if (length == 0) {
      escape_byte(static_cast<unsigned char>(name[0]), shown);
      length = 1;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      for (std::size_t i = 0; i < length; ++i)
        escape_byte(static_cast<unsigned char>(name[i]), shown);
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (is_invisible(c)) {
      escape_code_point(c, shown);
    } else {
      shown.append(name.substr(0, length));
    }
    name.remove_prefix(length);
  }
  return shown;
}

std::string utf8_from_utf16(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16_from_utf8(std::string_view name) {
  std::u16string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto lead = static_cast<unsigned char>(name[0]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    bool whole = lead < 0x80 || (lead >= 0xC0 && lead < 0xF8 && name.size() >= length);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[k]);
      whole = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    if (!whole || c > 0x10FFFF) {
      out += static_cast<char16_t>(lead);
      name.remove_prefix(1);
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    name.remove_prefix(length);
  }
  return out;
}

}  // namespace blentwick
