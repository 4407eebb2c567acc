// Filter output collected into a string, through a buffer of the given
// size: a small one exercises draining, a large one the fast paths.
#ifndef BLENTWICK_TEST_OUTPUT_H_
#define BLENTWICK_TEST_OUTPUT_H_

#include <string>
#include <utility>
#include <vector>

#include "filter.h"

namespace blentwick {

class StringOutput : public Output {
 public:
  explicit StringOutput(std::size_t buffer_size = 7)
      : StringOutput(std::vector<char>(buffer_size)) {}
  std::string& text() {
    flush();
    return text_;
  }

 protected:
  void drain(std::span<const char> bytes) override { text_.append(bytes.data(), bytes.size()); }

 private:
  explicit StringOutput(std::vector<char> buffer)
      : Output({buffer.data(), buffer.size()}), buffer_(std::move(buffer)) {}

  std::vector<char> buffer_;  // moved in: its bytes stay where Output points
  std::string text_;
};

// What the layout inserted, taken out of a text that it made: in front of
// each brace, the spaces and the line break before them; after each
// closing brace, the line break after the next byte that was not
// inserted. Of any other text it makes some text that the layout does not
// turn back into it.
inline std::string strip_layout(const std::string& text) {
  std::vector<bool> inserted(text.size(), false);
  const auto is_brace = [&](std::size_t i) { return text[i] == '{' || text[i] == '}'; };
  for (std::size_t brace = 0; brace < text.size(); ++brace) {
    if (!is_brace(brace)) continue;
    std::size_t lead = brace;
    while (lead > 0 && text[lead - 1] == ' ') --lead;
    if (lead > 0 && text[lead - 1] == '\n')
      for (std::size_t i = lead - 1; i < brace; ++i) inserted[i] = true;
  }
  for (std::size_t brace = 0; brace < text.size(); ++brace) {
    if (text[brace] != '}') continue;
    std::size_t next = brace + 1;
    while (next < text.size() && inserted[next]) ++next;
    if (next + 1 < text.size() && text[next + 1] == '\n') inserted[next + 1] = true;
  }
  std::string kept;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!inserted[i]) kept += text[i];
  return kept;
}

// The plain definition of a text that the layout made: laid out again
// from what it was made of, it is itself.
inline bool made_by_layout(const std::string& text) {
  StringOutput out(4096);
  FilterState state;
  for (char c : strip_layout(text)) patchbyte(static_cast<unsigned char>(c), out, state);
  return out.text() == text;
}

}  // namespace blentwick

#endif  // BLENTWICK_TEST_OUTPUT_H_
