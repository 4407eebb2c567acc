/*
 * Helpers the tests share: a polling wait, a scratch directory, whole-file reads and writes by
 * UTF-8 path, capture of what a run prints, and texts that tests compare against. Every path goes
 * to std::filesystem through native(), so bytes outside ASCII reach the system as UTF-8 rather
 * than in the narrow code page. Capture keeps its stream in a TempDir of its own. run_in_process
 * drives run() with two Captures and a GoingOn guard, then cuts the banner from what was printed.
 * laid_out, banner and the script makers build expected or input texts without using the filter's
 * code.
 */
#include "test_util.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli.h"
#include "version.h"

namespace blentwick::testing {

// done is asked first, so an answer that is already yes wins even with a zero limit. The deadline
// is checked only after a no. When meanwhile is given, it takes the place of the 100 µs sleep and
// sets the pace of polling.
bool wait_until(std::chrono::steady_clock::duration limit, const std::function<bool()>& done,
                const std::function<void()>& meanwhile) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (meanwhile)
      meanwhile();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}
namespace {

// Paths are UTF-8 strings here, on every system.
std::filesystem::path native(const std::string& path) {
  // A path built from a std::u8string is read as UTF-8; built from a plain std::string it would be
  // read in the system's narrow encoding, which on Windows is the code page.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// All that was written to `file`, a temporary file, which is closed.
std::string contents(std::FILE* file) {
  std::string text;
  // The stream stands at the end of what was written; rewinding lets the "w+b" file be read from
  // its start. fclose takes the FILE over, so the caller must not use it afterwards.
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

// dir_ is declared before file_, so it already exists when this initializer names a file in it.
Capture::Capture() : file_(std::fopen(dir_.file("stream").c_str(), "w+b")) {
  if (file_ == nullptr) throw std::runtime_error("could not open " + dir_.file("stream"));
}

Capture::~Capture() {
  // Closed here, before dir_ is destroyed and its directory removed; text() has set file_ to null
  // if it closed the stream already.
  if (file_ != nullptr) std::fclose(file_);
}

std::string Capture::so_far() {
  // Buffered bytes must reach the file before it is read again by its name.
  std::fflush(file_);
  return read_file(dir_.file("stream"));
}

std::string Capture::text() { return contents(std::exchange(file_, nullptr)); }

Printed run_in_process(FileSystem& fs, std::FILE* out) {
  Capture captured_out;
  Capture captured_err;
  // A stream the caller gives is closed too, by contents(), once the run has printed to it.
  if (out == nullptr) out = captured_out.stream();
  GoingOn guard;
  const Folder here{"", fs};
  const int status = run({&here, 1}, guard, out, captured_err.stream());
  std::string printed = out == captured_out.stream() ? captured_out.text() : contents(out);
  // The banner comes first, where anything is printed at all.
  if (printed.starts_with(banner())) printed.erase(0, banner().size());
  return {status, printed, captured_err.text()};
}

TempDir::TempDir(bool enter) {
  // A new name under the system's place for temporary files; on a clash,
  // another.
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory answers false when the name is taken, so the loop draws another random name,
  // giving up after 100 tries; any other failure throws from create_directory itself.
  for (int tries = 0; path_.empty(); ++tries) {
    if (tries == 100) throw std::runtime_error("could not make a temporary directory");
    auto candidate =
        std::filesystem::temp_directory_path() / ("blentwick-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) path_ = utf8(candidate);
  }
  if (enter) {
    // Saved only when entering, so the destructor changes back only then.
    previous_ = utf8(std::filesystem::current_path());
    std::filesystem::current_path(native(path_));
  }
}

TempDir::~TempDir() {
  // Every call below takes the error_code overload, so nothing throws out of the destructor; a
  // failure just leaves things as they are.
  std::error_code ignored;
  // Left before removal, since on Windows a directory that is a process's working directory cannot
  // be removed.
  if (!previous_.empty()) std::filesystem::current_path(native(previous_), ignored);
  // Give every entry write permission back so the removal cannot stall on
  // what a test made read-only.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(native(path_), ignored))
    if (!entry.is_symlink(ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(native(path_), ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open fails here as well, so both cases throw; empty bytes give an
  // empty file.
  if (!out) throw std::runtime_error("could not write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status looks at a link itself, so a dangling symlink counts as existing.
  return std::filesystem::symlink_status(native(path), ignored).type() !=
         std::filesystem::file_type::not_found;
}

void make_read_only(const std::string& path) {
  // Without an error_code, a failure throws std::filesystem::filesystem_error.
  std::filesystem::permissions(native(path),
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(native(path)))
    names.push_back(utf8(entry.path().filename()));
  // Sorted by the bytes of the UTF-8 names, so the result does not depend on the order the
  // directory gives.
  std::sort(names.begin(), names.end());
  return names;
}

// Each brace starts a new line, indented three spaces per level below the first, a closing brace
// at its block's depth; a depth below one, even negative, gets no indent. Worked example:
// "x{y{z}w}v" gives "x\n{y\n   {z\n   }w\n\n}v\n".
std::string laid_out(const std::string& text) {
  std::string out;
  long long depth = 0;
  bool after_close = false;
  for (char c : text) {
    if (c == '{') ++depth;
    if (c == '{' || c == '}') {
      out += '\n';
      if (depth > 1) out.append(3 * static_cast<std::size_t>(depth - 1), ' ');
    }
    out += c;
    if (c == '}') --depth;
    // The break goes after the byte that follows a closing brace, not after the brace: "x{y}\r\n"
    // gives "x\n{y\n}\r\n\n".
    if (after_close) out += '\n';
    after_close = c == '}';
  }
  return out;
}

std::string banner(std::string_view line_end) {
  return with_line_ends(std::string("Blentwick\n"
                                    "Written by the Blentwick developers\n") +
                            kHomepage +
                            "\n"
                            "\n"
                            "If you didnt make a backup hit ESCAPE and do so now!\n",
                        line_end);
}

std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string converted;
  for (char c : text) {
    if (c == '\n')
      converted += line_end;
    else
      converted += c;
  }
  return converted;
}

std::string script(std::size_t size, int seed) {
  std::string text = "// script " + std::to_string(seed) + "\n";
  while (text.size() < size) text += "f(){if(a){b;}else{c;}}";
  return text;
}

std::string script_across_windows() {
  // The fill stops 64 bytes short; with the 23-byte pattern and a suffix of at most 9 bytes,
  // resize only pads with spaces, so each window's closing brace lands on index (window + 1) *
  // kWindow - 1 and the next window's opening brace on the byte after.
  constexpr std::size_t kWindow = std::size_t{1} << 20;
  std::string text;
  for (std::size_t window = 0; window < 9; ++window) {
    text += "{";
    while (text.size() < (window + 1) * kWindow - 64) text += "f(){if(a){b;}else{c;}};";
    // Depth traced: window 0 ends at 3, window 1 back at 0; window 4 goes from 1 to -3 at its
    // "}}}}" and ends at 0.
    text += window == 4 ? "}}}}x{{{{" : window % 2 == 0 ? "a{b{c{" : "}}}d";
    text.resize((window + 1) * kWindow - 1, ' ');
    text += '}';
  }
  return text;
}

std::string script_name(int number) {
  // Adding 100 keeps three digits for 0 through 899, where byte order matches numeric order.
  return std::string("s").append(std::to_string(100 + number)).append(".hc");
}

}  // namespace blentwick::testing
