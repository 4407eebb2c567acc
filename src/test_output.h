// Filter output collected into a string, through a small buffer so that
// draining is exercised too.
#ifndef BLENTWICK_TEST_OUTPUT_H_
#define BLENTWICK_TEST_OUTPUT_H_

#include <array>
#include <string>

#include "filter.h"

namespace blentwick {

class StringOutput : public Output {
 public:
  StringOutput() : Output(buffer_) {}
  std::string& text() {
    flush();
    return text_;
  }

 protected:
  void drain(std::span<const char> bytes) override {
    text_.append(bytes.data(), bytes.size());
  }

 private:
  std::array<char, 7> buffer_{};
  std::string text_;
};

}  // namespace blentwick

#endif  // BLENTWICK_TEST_OUTPUT_H_
