// The filter on standard input: a text laid out as a rewrite lays out a
// file, from standard input onto standard output, for an editor or a
// pipe. Touches no file of the directory. And the sink of bytes that it
// and the preview write to.
#ifndef BLENTWICK_STREAM_H_
#define BLENTWICK_STREAM_H_

#include <cstdio>
#include <string_view>

namespace blentwick {

// Bytes onto a stream, as they are. After a failed write it writes nothing
// more, and keeps the failure (an errno). With no stream, what is written
// goes nowhere.
class ByteSink {
 public:
  explicit ByteSink(std::FILE* out) : out_(out) {}
  void write(std::string_view bytes);
  // Writes out what the stream holds; a failure counts as a write's.
  void flush();
  int error() const { return error_; }

 private:
  std::FILE* out_;
  int error_ = 0;
};

// Lays out all of `in` onto `out`, a block at a time, byte for byte as a
// rewrite would: memory stays the same whatever the text's size. A read
// or a write that fails is reported on `err`. Returns the exit status.
int lay_out_stream(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace blentwick

#endif  // BLENTWICK_STREAM_H_
