// Throughput of the filter in memory on the kinds of text it meets: the
// block form, the byte form it must equal, and the measure of the size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "filter.h"

namespace blentwick {
namespace {

// Discards every drained span, but DoNotOptimize on its pointer keeps the filter's writes into the
// buffer from being optimized away, so only the filter's own work is timed.
class NullOutput : public Output {
 public:
  using Output::Output;

 protected:
  void drain(std::span<const char> bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

// Each input is at least one MiB; the builders below append whole fragments, so a text may run a
// little past this.
constexpr std::size_t kInputSize = 1 << 20;

// Run-together script code: a brace every 40 bytes or so.
std::string script_code(const char* line_end) {
  std::string text;
  // A fixed seed gives the same text on every run, so timings compare across runs.
  std::mt19937 random(1);
  while (text.size() < kInputSize) {
    text += "check(value";
    text += std::to_string(random() % 1000);
    text += "){total=total+value;count=count+1;";
    text += line_end;
    text += "};";
  }
  return text;
}

std::string plain_text() {
  std::string text;
  while (text.size() < kInputSize) text += "The quick brown fox jumps over the lazy dog. ";
  return text;
}

std::string closing_braces() { return std::string(kInputSize, '}'); }

std::string random_bytes() {
  std::string text(kInputSize, '\0');
  std::mt19937 random(2);
  // Seed 2 keeps the noise reproducible; each 32-bit draw is cut to its low byte.
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// Nesting that goes 60 levels deep and back, again and again.
std::string deep_nesting() {
  std::string text;
  while (text.size() < kInputSize) {
    // One round is 60 opens and 60 closes, 540 bytes, so the depth returns to zero before the next
    // round.
    for (int i = 0; i < 60; ++i) text += "if(x){";
    for (int i = 0; i < 60; ++i) text += "y;}";
  }
  return text;
}

enum class Form { block, byte, measure };

// Feeds the input in blocks the size of the output buffer: a one-MiB input in 256 KiB blocks is
// four calls per iteration, the last one shorter through std::min.
void run(benchmark::State& state, const std::string& input, Form form) {
  std::vector<char> buffer(256 * 1024);
  NullOutput out(buffer);
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  for (auto _ : state) {
    // A fresh state per iteration starts every pass at depth zero with no changes counted.
    FilterState filter;
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < input.size(); at += buffer.size()) {
      std::span<const unsigned char> block(bytes + at, std::min(buffer.size(), input.size() - at));
      switch (form) {
        case Form::block:
          patchblock(block, out, filter);
          break;
        case Form::byte:
          for (unsigned char c : block) patchbyte(c, out, filter);
          break;
        case Form::measure:
          size += measureblock(block, filter);
          break;
      }
    }
    out.flush();
    // Keeps the measured size and the change count alive, since the measure form writes no output.
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(filter.numfile);
  }
  // Throughput counts input bytes, not output bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Static locals are built once, on first use, and shared by every benchmark; a name not listed
// gets the deep nesting.
const std::string& input_named(const std::string& name) {
  static const std::string code = script_code("");
  static const std::string crlf = script_code("\r\n");
  static const std::string text = plain_text();
  static const std::string noise = random_bytes();
  static const std::string deep = deep_nesting();
  static const std::string closing = closing_braces();
  if (name == "code") return code;
  if (name == "closing") return closing;
  if (name == "crlf_code") return crlf;
  if (name == "no_braces") return text;
  if (name == "random") return noise;
  return deep;
}

void register_all() {
  const std::pair<const char*, Form> forms[] = {
      {"block/", Form::block}, {"measure/", Form::measure}, {"byte/", Form::byte}};
  for (const auto& [prefix, form] : forms) {
    for (const char* name : {"code", "no_braces", "crlf_code", "random", "deep", "closing"}) {
      benchmark::RegisterBenchmark(
          (std::string(prefix) + name).c_str(),
          [name, form = form](benchmark::State& s) { run(s, input_named(name), form); });
    }
  }
}

}  // namespace
}  // namespace blentwick

int main(int argc, char** argv) {
  blentwick::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
