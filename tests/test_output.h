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

}  // namespace blentwick

#endif  // BLENTWICK_TEST_OUTPUT_H_
