#include "preview.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console.h"
#include "filter.h"
#include "report.h"
#include "rewrite.h"
#include "run.h"
#include "stream.h"

namespace blentwick {
namespace {

// Reads below the size that a file system maps: a preview handles no
// fault of a mapped page, which a failing disk would raise.
constexpr std::size_t kReadBlock = std::size_t{32} << 10;
constexpr std::size_t kWriteBlock = std::size_t{64} << 10;

// One side of a hunk: lines, each begun with `mark` ('-' or '+'), written
// to the sink as the bytes come; the filter's output, or the old bytes.
class SideOutput : public Output {
 public:
  SideOutput(std::span<char> buffer, ByteSink& sink, char mark)
      : Output(buffer), sink_(sink), mark_(mark) {}
  // Once all its bytes have come: a last line without a line end is said to
  // be one, as diff says it.
  void end() {
    flush();
    if (!at_line_start_) sink_.write("\n\\ No newline at end of file\n");
  }

 protected:
  void drain(std::span<const char> bytes) override {
    std::string_view rest(bytes.data(), bytes.size());
    while (!rest.empty()) {
      if (at_line_start_) sink_.write({&mark_, 1});
      const std::size_t line_end = rest.find('\n');
      const std::size_t taken = line_end == std::string_view::npos ? rest.size() : line_end + 1;
      sink_.write(rest.substr(0, taken));
      at_line_start_ = line_end != std::string_view::npos;
      rest.remove_prefix(taken);
    }
  }

 private:
  ByteSink& sink_;
  char mark_;
  bool at_line_start_ = true;
};

// Lines of the old text that hold a brace, one after the other, and what
// the layout makes of them.
struct Hunk {
  std::uint64_t start;      // offset of its first byte
  std::uint64_t old_first;  // its first line, in the old text and the new one
  std::uint64_t new_first;
  std::uint64_t old_lines = 0;
  std::uint64_t new_lines = 0;
  std::int64_t ident;  // the filter's depth before its first byte
};

// A name as the diff gives it, as git gives it: in quotes with C escapes
// where it holds what a line of a diff could not; else as it is, and
// followed by a tab where it holds a space, which would otherwise end it
// for patch.
std::string diff_name(std::string_view prefix, std::string_view name) {
  std::string plain = std::string(prefix).append(name);
  bool quoted = false;
  for (unsigned char c : plain) quoted = quoted || c < 0x20 || c == 0x7F || c == '"' || c == '\\';
  if (!quoted) return plain.find(' ') == std::string::npos ? plain : plain + "\t";
  // The letters that git gives the control bytes that have one.
  constexpr std::string_view kControls = "\a\b\t\n\v\f\r";
  constexpr std::string_view kLetters = "abtnvfr";
  std::string text = "\"";
  for (unsigned char c : plain) {
    if (c == '"' || c == '\\') {
      text.append(1, '\\').append(1, static_cast<char>(c));
    } else if (const std::size_t control = kControls.find(static_cast<char>(c));
               c != 0 && control != std::string_view::npos) {
      text.append(1, '\\').append(1, kLetters[control]);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

// A hunk's lines on one side, as diff gives them: the count left out
// where it is one.
std::string line_range(std::uint64_t first, std::uint64_t count) {
  std::string range = std::to_string(first);
  if (count != 1) range.append(",").append(std::to_string(count));
  return range;
}

// The diff of one script.
class FileDiff {
 public:
  FileDiff(FileSystem& fs, const File& file, std::string name, ByteSink& sink)
      : fs_(fs), file_(file), name_(std::move(name)), sink_(sink) {}

  // Reads the file once to find its hunks, and shows each as it ends.
  // Whether it changes, or what failed.
  Result<bool> show(std::uint64_t size) {
    std::vector<char> buffer(kReadBlock);
    // A script laid out already would be left as it is: there is nothing
    // to show. Most show that they are not at their first brace.
    LayoutCheck check;
    if (Status failed = read_range(
            0, size, buffer,
            [&](std::span<const char> bytes, std::uint64_t) {
              checkblock({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                         check);
              return Status();
            },
            [&] { return check.failed; }))
      return *failed;
    if (laid_out(check)) return false;
    const Status failed =
        read_range(0, size, buffer, [&](std::span<const char> bytes, std::uint64_t offset) {
          for (std::size_t i = 0; i < bytes.size(); ++i)
            if (Status stopped = take(static_cast<unsigned char>(bytes[i]), offset + i))
              return stopped;
          return Status();
        });
    if (failed) return *failed;
    // A last line without a line end.
    if (unit_start_ < size)
      if (Status failed = end_line(size, false)) return *failed;
    if (hunk_)
      if (Status failed = show_hunk(*hunk_, size)) return *failed;
    return shown_any_;
  }

 private:
  // Reads the bytes from `start` to `end` into `buffer`, a block at a
  // time, and hands each block, with its offset, to `take`, until `done`.
  template <typename Take>
  Status read_range(
      std::uint64_t start, std::uint64_t end, std::vector<char>& buffer, Take take,
      const std::function<bool()>& done = [] { return false; }) {
    for (std::uint64_t offset = start; offset < end && !done();) {
      auto got = fs_.read_at(
          file_, offset,
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset)), buffer);
      if (!got.ok()) return got.error();
      const std::span<const char> bytes = got.value().bytes();
      if (bytes.empty()) return Error{Step::kChangedWhileShown};
      if (Status failed = take(bytes, offset)) return failed;
      offset += bytes.size();
    }
    return std::nullopt;
  }

  Status take(unsigned char byte, std::uint64_t at) {
    // Each brace begins a line of its own, and the byte after a closing one
    // ends its line: a line break each.
    const bool after_close = previous_ == '}';
    ends_with_break_ = after_close;
    if (after_close) ++breaks_;
    if (byte == '{' || byte == '}') {
      has_brace_ = true;
      ++breaks_;
      depth_change_ += byte == '{' ? 1 : -1;
    }
    previous_ = byte;
    if (byte == '\n') return end_line(at + 1, true);
    return std::nullopt;
  }

  Status end_line(std::uint64_t end, bool ends_with_line_end) {
    // The new text's lines: one a line break, and a last one without.
    std::uint64_t new_lines = 1;
    if (has_brace_) new_lines = breaks_ + (ends_with_line_end || !ends_with_break_ ? 1 : 0);
    if (has_brace_) {
      if (!hunk_) hunk_ = Hunk{unit_start_, old_line_, new_line_, 0, 0, depth_};
      ++hunk_->old_lines;
      hunk_->new_lines += new_lines;
    } else if (hunk_) {
      if (Status failed = show_hunk(*hunk_, unit_start_)) return failed;
      hunk_.reset();
    }
    ++old_line_;
    new_line_ += new_lines;
    depth_ += depth_change_;
    unit_start_ = end;
    has_brace_ = false;
    breaks_ = 0;
    depth_change_ = 0;
    previous_ = 0;
    return std::nullopt;
  }

  // Shows the hunk that ends at `end`: its old lines, then its new ones.
  Status show_hunk(const Hunk& hunk, std::uint64_t end) {
    if (!shown_any_)
      sink_.write(std::string("--- ")
                      .append(diff_name("a/", name_))
                      .append("\n+++ ")
                      .append(diff_name("b/", name_))
                      .append("\n"));
    shown_any_ = true;
    sink_.write("@@ -" + line_range(hunk.old_first, hunk.old_lines) + " +" +
                line_range(hunk.new_first, hunk.new_lines) + " @@\n");
    std::vector<char> input(kReadBlock);
    std::vector<char> output(kWriteBlock);
    for (const char mark : {'-', '+'}) {
      SideOutput side(output, sink_, mark);
      FilterState state;
      state.ident = hunk.ident;
      const Status failed =
          read_range(hunk.start, end, input, [&](std::span<const char> bytes, std::uint64_t) {
            if (mark == '-')
              side.append(bytes.data(), bytes.size());
            else
              patchblock({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, side,
                         state);
            return Status();
          });
      if (failed) return failed;
      side.end();
    }
    return std::nullopt;
  }

  FileSystem& fs_;
  const File& file_;
  std::string name_;
  ByteSink& sink_;
  bool shown_any_ = false;
  std::optional<Hunk> hunk_;
  // The line at hand: where it begins, its number in the old text and the
  // new one, and the filter's depth before it.
  std::uint64_t unit_start_ = 0;
  std::uint64_t old_line_ = 1;
  std::uint64_t new_line_ = 1;
  std::int64_t depth_ = 0;
  // What the line holds so far.
  bool has_brace_ = false;
  std::uint64_t breaks_ = 0;       // line breaks that the layout inserts in it
  bool ends_with_break_ = false;   // one of them after its last byte so far
  std::int64_t depth_change_ = 0;  // its opening braces less its closing ones
  unsigned char previous_ = 0;     // the byte before, in the line
};

}  // namespace

int preview_scripts(FileSystem& fs, std::FILE* out, std::FILE* err) {
  // Where a run would stop before its banner, so does its preview, for the
  // same reasons: it shows what a run would do. The directory is held
  // against a run meanwhile.
  std::optional<File> directory = take_directory(fs, err, {});
  if (!directory) return kStatusTrouble;
  auto listed = fs.list_files();
  if (!listed.ok()) {
    report(err, directory_name(), listed.error());
    return kStatusTrouble;
  }
  // The bytes of the scripts as they are, CR LF lines too: no line end of
  // the diff's own becomes CR LF on the way.
  use_binary_mode(out);
  ByteSink sink(out);
  bool troubled = false;
  bool changes = false;
  for (const std::string& name : script_names(listed.value())) {
    auto opened = fs.open_to_read(name);
    Result<FileInfo> info =
        opened.ok() ? fs.stat(opened.value()) : Result<FileInfo>(opened.error());
    if (!info.ok()) {
      report(err, name, info.error());
      troubled = true;
      continue;
    }
    Input input(std::move(opened.value()));
    if (!info.value().regular) continue;
    // A script that a run would refuse is not shown, but said, as a run
    // would say it, where a run would change it.
    const Status refused = refused_to_write(fs, input, info.value(), name);
    ByteSink nowhere(nullptr);
    FileDiff diff(fs, input.file, name, refused ? nowhere : sink);
    auto shown = diff.show(info.value().size);
    // Read twice: another program's change between the reads is told of.
    if (shown.ok()) {
      auto after = fs.stat(input.file);
      if (!after.ok())
        shown = after.error();
      else if (!(after.value().stamp == info.value().stamp))
        shown = Error{Step::kChangedWhileShown};
    }
    if (!shown.ok()) {
      report(err, name, shown.error());
      troubled = true;
    } else if (shown.value() && refused) {
      report(err, name, *refused);
      troubled = true;
    } else {
      changes = changes || shown.value();
    }
  }
  sink.flush();
  if (sink.error() != 0) {
    report_stream_failure(err, "output", "write", sink.error());
    troubled = true;
  }
  if (troubled) return kStatusTrouble;
  return changes ? kPreviewChanges : kPreviewSame;
}

}  // namespace blentwick
