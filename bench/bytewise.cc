// A byte-at-a-time rewrite, the yardstick for the real one: one stream call
// per byte read and per piece written, through 512-byte stdio buffers, then
// fsync and rename as the real tool does. Usage: blentwick_bytewise FILE...
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "filter.h"

namespace {

void put_piece(std::FILE* out, unsigned char data, blentwick::FilterState& state) {
  if (data == '{') ++state.ident;
  if (data == '{' || data == '}') {
    ++state.numfile;
    std::fprintf(out, "\n");
    for (std::int64_t index = 1; index < state.ident; ++index) std::fprintf(out, "   ");
  }
  std::fprintf(out, "%c", data);
  if (data == '}') --state.ident;
  if (state.after_close) std::fprintf(out, "\n");
  state.after_close = data == '}';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t numtotal = 0;
  for (int i = 1; i < argc; ++i) {
    std::FILE* in = std::fopen(argv[i], "rb");
    std::FILE* out = std::fopen("temp.fil", "wb");
    if (in == nullptr || out == nullptr) return 1;
    char in_buffer[512];
    char out_buffer[512];
    std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    blentwick::FilterState state;
    for (int c; (c = std::getc(in)) != EOF;) put_piece(out, static_cast<unsigned char>(c), state);
    std::fclose(in);
    std::fflush(out);
    fsync(fileno(out));
    std::fclose(out);
    std::rename("temp.fil", argv[i]);
    numtotal += state.numfile;
  }
  std::printf("%llu total changes.\n", static_cast<unsigned long long>(numtotal));
  return 0;
}
