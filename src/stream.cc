/*
 * Runs the brace layout as a pipe filter. Input is read in 1 MiB blocks, and each block goes
 * through patchblock() with one FilterState kept across blocks. The output goes into a 256 KiB
 * buffer that StreamOutput drains to a ByteSink. ByteSink records the first failed write or flush
 * as an errno and ignores later writes, so lay_out_stream() can stop reading once output fails and
 * report both kinds of failure at the end.
 */
#include "stream.h"

#include <cerrno>
#include <span>
#include <vector>

#include "console.h"
#include "filter.h"
#include "report.h"
#include "run.h"

namespace blentwick {
namespace {

// Large enough that the calls cost little beside the layout, small enough
// to stay in the caches.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr std::size_t kWriteBlock = std::size_t{256} << 10;

// The filter's output, onto a sink.
class StreamOutput : public Output {
 public:
  StreamOutput(std::span<char> buffer, ByteSink& sink) : Output(buffer), sink_(sink) {}

 protected:
  void drain(std::span<const char> bytes) override { sink_.write({bytes.data(), bytes.size()}); }

 private:
  ByteSink& sink_;
};

}  // namespace

void ByteSink::write(std::string_view bytes) {
  if (out_ == nullptr || error_ != 0 || bytes.empty()) return;
  // errno is cleared first, so a short write that leaves it unset is still recorded, as EIO.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size())
    error_ = errno != 0 ? errno : EIO;
}

void ByteSink::flush() {
  if (out_ == nullptr || error_ != 0) return;
  errno = 0;
  if (std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
}

int lay_out_stream(std::FILE* in, std::FILE* out, std::FILE* err) {
  // No byte is translated on the way, on any system.
  use_binary_mode(in);
  use_binary_mode(out);
  std::vector<char> input(kReadBlock);
  std::vector<char> buffer(kWriteBlock);
  ByteSink sink(out);
  StreamOutput output(buffer, sink);
  FilterState state;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(input.data(), 1, input.size(), in);
    patchblock({reinterpret_cast<const unsigned char*>(input.data()), got}, output, state);
    if (sink.error() != 0) break;
    // A short read means end of input or an error, and ferror tells them apart. A full last block
    // leads to one more read of zero bytes, which is passed on as an empty block.
    if (got < input.size()) {
      if (std::ferror(in)) read_error = errno != 0 ? errno : EIO;
      break;
    }
  }
  // The buffer is drained into the sink before the stream is flushed, otherwise its last bytes
  // would never reach out.
  output.flush();
  sink.flush();
  if (read_error != 0) report_stream_failure(err, "input", "read", read_error);
  if (sink.error() != 0) report_stream_failure(err, "output", "write", sink.error());
  return read_error != 0 || sink.error() != 0 ? kStatusTrouble : kStatusClean;
}

}  // namespace blentwick
