// Every text of the run that the user reads besides the progress lines and
// the summary: standard output, kept with the first failure to write it,
// and the problem lines on standard error, as
// "blentwick: NAME: what failed: reason".
#ifndef BLENTWICK_REPORT_H_
#define BLENTWICK_REPORT_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "platform.h"

namespace blentwick {

// Standard output, written out after each piece so that a progress line
// stands on the terminal while its file is rewritten. A failure is kept,
// not acted on: the files come first.
class Console {
 public:
  explicit Console(std::FILE* out) : out_(out) {}
  void print(std::string_view text);
  int error() const { return error_; }

 private:
  std::FILE* out_;
  int error_ = 0;
};

// A line on standard error: "blentwick: " and the problem.
void complain(std::FILE* err, const std::string& problem);
// A problem with the file, or directory, `name`, shown safely.
void report(std::FILE* err, std::string_view name, const std::string& text);
void report(std::FILE* err, std::string_view name, const Error& error);
// Reports a write to standard output that failed, if one did, in the C
// library's words on every system; whether it did.
bool reported_output_failure(const Console& console, std::FILE* err);

// The current directory as the user knows it: its last component, or the
// whole path at the root.
std::string directory_name();

}  // namespace blentwick

#endif  // BLENTWICK_REPORT_H_
