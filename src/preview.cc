#include "preview.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blocks.h"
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

// The filter's output for a line, counted and not kept: how many bytes and
// line breaks, and whether the last byte is a line break.
class CountingOutput : public Output {
 public:
  explicit CountingOutput(std::span<char> buffer) : Output(buffer) {}
  std::uint64_t bytes() {
    flush();
    return bytes_;
  }
  // The lines that the output makes: one per line break, and a last one
  // without.
  std::uint64_t lines() {
    flush();
    return breaks_ + (bytes_ > 0 && !ends_with_break_ ? 1 : 0);
  }
  void restart() {
    flush();
    bytes_ = breaks_ = 0;
    ends_with_break_ = false;
  }

 protected:
  void drain(std::span<const char> bytes) override {
    bytes_ += bytes.size();
    breaks_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    ends_with_break_ = bytes.back() == '\n';
  }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t breaks_ = 0;
  bool ends_with_break_ = false;
};

// A line of the old text, and what the layout makes of it.
struct Line {
  std::uint64_t start;  // offset of its first byte, and of the byte past its last
  std::uint64_t end;
  std::int64_t depth;       // the filter's depth before its first byte
  bool changed;             // the layout changes it: it holds a brace
  std::uint64_t new_lines;  // the lines the layout makes of it
  bool has_line_end;        // its last byte is a line break; else it is the file's last
};

// The lines of a file from an offset on, as the filter lays them out, read
// a block at a time: memory stays the same whatever the length of a line.
class LineReader {
 public:
  LineReader(FileSystem& fs, const File& file, std::uint64_t from, std::uint64_t end,
             std::int64_t depth)
      : input_(kReadBlock),
        output_(kWriteBlock),
        blocks_(fs, file, from, end, input_, Step::kChangedWhileShown),
        at_(from),
        end_(end) {
    state_.ident = depth;
  }

  // The next line, nullopt past the last; or what failed. A file shorter
  // than it was is another program's change.
  Result<std::optional<Line>> next() {
    if (at_ >= end_) return std::optional<Line>();
    Line line{at_, at_, state_.ident, false, 0, false};
    counted_.restart();
    for (;;) {
      if (rest_.empty()) {
        auto got = blocks_.next();
        if (!got.ok()) return got.error();
        block_ = std::move(got.value());
        rest_ = {block_.bytes().data(), block_.bytes().size()};
      }
      const std::size_t line_end = rest_.find('\n');
      const std::size_t part = line_end == std::string_view::npos ? rest_.size() : line_end + 1;
      patchblock({reinterpret_cast<const unsigned char*>(rest_.data()), part}, counted_, state_);
      rest_.remove_prefix(part);
      at_ += part;
      if (line_end != std::string_view::npos || at_ >= end_) {
        line.end = at_;
        line.has_line_end = line_end != std::string_view::npos;
        line.changed = counted_.bytes() != line.end - line.start;
        line.new_lines = counted_.lines();
        return std::optional<Line>(line);
      }
    }
  }

 private:
  std::vector<char> input_;
  std::vector<char> output_;
  BlockReader blocks_;
  std::uint64_t at_;
  std::uint64_t end_;
  InputView block_;        // the block last read
  std::string_view rest_;  // what of it is not yet taken
  FilterState state_;
  CountingOutput counted_{output_};
};

// A line of a hunk, each begun with its mark (' ', '-' or '+'), written to
// the sink as the bytes come: the old bytes, or the filter's output.
class MarkedOutput : public Output {
 public:
  MarkedOutput(std::span<char> buffer, ByteSink& sink, char mark)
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

// A hunk: the lines from `start` to `end`, changed ones among unchanged
// ones that stand for context, and where they are in the old text and the
// new one.
struct Hunk {
  std::uint64_t start;
  std::uint64_t end;
  std::int64_t depth;  // the filter's depth before its first byte
  std::uint64_t old_first;
  std::uint64_t new_first;
  std::uint64_t old_lines;
  std::uint64_t new_lines;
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

// The diff of one script: hunks of the lines that the layout changes, with
// `context` unchanged lines around each, hunks nearer than that joined.
class FileDiff {
 public:
  FileDiff(FileSystem& fs, const File& file, std::string name, ByteSink& sink,
           std::uint64_t context)
      : fs_(fs), file_(file), name_(std::move(name)), sink_(sink), context_(context) {}

  // Reads the file once to find its hunks, and shows each as it ends.
  // Whether it changes, or what failed.
  Result<bool> show(std::uint64_t size) {
    // A script laid out already would be left as it is: there is nothing
    // to show. Most show that they are not at their first brace.
    auto laid_out_already = already_laid_out(size);
    if (!laid_out_already.ok()) return laid_out_already.error();
    if (laid_out_already.value()) return false;
    LineReader lines(fs_, file_, 0, size, 0);
    std::uint64_t old_line = 1;
    std::uint64_t new_line = 1;
    for (;;) {
      auto next = lines.next();
      if (!next.ok()) return next.error();
      if (!next.value()) break;
      if (Status failed = take(*next.value(), old_line, new_line)) return *failed;
      ++old_line;
      new_line += next.value()->new_lines;
    }
    if (hunk_)
      if (Status failed = show_hunk()) return *failed;
    return shown_any_;
  }

 private:
  // A line, and where it stands in the old text and the new one.
  struct Context {
    Line line;
    std::uint64_t old_line;
    std::uint64_t new_line;
  };

  // Whether the script is what the layout makes of some text.
  Result<bool> already_laid_out(std::uint64_t size) {
    BlockReader blocks(fs_, file_, 0, size, read_buffer_, Step::kChangedWhileShown);
    LayoutCheck check;
    while (!check.failed) {
      auto got = blocks.next();
      if (!got.ok()) return got.error();
      const std::span<const char> bytes = got.value().bytes();
      if (bytes.empty()) break;
      checkblock({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, check);
    }
    return laid_out(check);
  }

  // Takes the next line, the `old_line`th of the old text, which the
  // `new_line`th of the new one begins.
  Status take(const Line& line, std::uint64_t old_line, std::uint64_t new_line) {
    const Context here{line, old_line, new_line};
    if (!line.changed) {
      if (!hunk_) {
        before_.push_back(here);
        if (before_.size() > context_) before_.pop_front();
        return std::nullopt;
      }
      ++since_changed_;
      if (since_changed_ <= context_) {
        extend(line);
        return std::nullopt;
      }
      held_.push_back(here);
      // Its context is whole, and no change came near enough to join it:
      // it is shown, and the last lines held stand before the next one.
      if (since_changed_ > 2 * context_) {
        if (Status failed = show_hunk()) return failed;
        hunk_.reset();
        while (held_.size() > context_) held_.pop_front();
        before_ = std::move(held_);
        held_.clear();
      }
      return std::nullopt;
    }
    if (!hunk_) {
      const Context first = before_.empty() ? here : before_.front();
      hunk_ = Hunk{first.line.start,
                   first.line.start,
                   first.line.depth,
                   first.old_line,
                   first.new_line,
                   0,
                   0};
      for (const Context& context : before_) extend(context.line);
      before_.clear();
    }
    // The lines between the last change and this one join the hunk.
    for (const Context& held : held_) extend(held.line);
    held_.clear();
    since_changed_ = 0;
    extend(line);
    return std::nullopt;
  }

  void extend(const Line& line) {
    hunk_->end = line.end;
    ++hunk_->old_lines;
    hunk_->new_lines += line.changed ? line.new_lines : 1;
  }

  // Shows the hunk: each unchanged line as it is; each run of changed ones
  // as their old lines, then the new ones that the filter makes of them.
  Status show_hunk() {
    const Hunk& hunk = *hunk_;
    if (!shown_any_)
      sink_.write(std::string("--- ")
                      .append(diff_name("a/", name_))
                      .append("\n+++ ")
                      .append(diff_name("b/", name_))
                      .append("\n"));
    shown_any_ = true;
    sink_.write("@@ -" + line_range(hunk.old_first, hunk.old_lines) + " +" +
                line_range(hunk.new_first, hunk.new_lines) + " @@\n");
    LineReader lines(fs_, file_, hunk.start, hunk.end, hunk.depth);
    std::optional<Line> pending;
    for (;;) {
      std::optional<Line> line = pending;
      pending.reset();
      if (!line) {
        auto next = lines.next();
        if (!next.ok()) return next.error();
        line = next.value();
      }
      if (!line) return std::nullopt;
      if (!line->changed) {
        if (Status failed = show_range(line->start, line->end, ' ', std::nullopt)) return failed;
        continue;
      }
      // The run of changed lines that begins here.
      Line run = *line;
      for (;;) {
        auto next = lines.next();
        if (!next.ok()) return next.error();
        if (!next.value() || !next.value()->changed) {
          pending = next.value();
          break;
        }
        run.end = next.value()->end;
      }
      if (Status failed = show_range(run.start, run.end, '-', std::nullopt)) return failed;
      if (Status failed = show_range(run.start, run.end, '+', run.depth)) return failed;
    }
  }

  // Shows the bytes from `start` to `end`, each line begun with `mark`: as
  // they are, or where `depth` is given, as the filter lays them out from
  // that depth.
  Status show_range(std::uint64_t start, std::uint64_t end, char mark,
                    std::optional<std::int64_t> depth) {
    MarkedOutput side(write_buffer_, sink_, mark);
    FilterState state;
    state.ident = depth.value_or(0);
    BlockReader blocks(fs_, file_, start, end, read_buffer_, Step::kChangedWhileShown);
    for (;;) {
      auto got = blocks.next();
      if (!got.ok()) return got.error();
      const std::span<const char> bytes = got.value().bytes();
      if (bytes.empty()) break;
      if (depth)
        patchblock({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, side,
                   state);
      else
        side.append(bytes.data(), bytes.size());
    }
    side.end();
    return std::nullopt;
  }

  FileSystem& fs_;
  const File& file_;
  std::string name_;
  ByteSink& sink_;
  std::uint64_t context_;
  bool shown_any_ = false;
  std::optional<Hunk> hunk_;
  std::deque<Context> before_;       // unchanged lines since the last hunk, the last `context_`
  std::uint64_t since_changed_ = 0;  // unchanged lines since the hunk's last change
  std::deque<Context> held_;         // those of them past its context, which a change may join
  std::vector<char> read_buffer_ = std::vector<char>(kReadBlock);
  std::vector<char> write_buffer_ = std::vector<char>(kWriteBlock);
};

}  // namespace

namespace {

// The name of a file of a folder in a diff: the folder as the user gave it,
// with the separators that diff paths have.
std::string diff_path(std::string_view folder, std::string_view name) {
  std::string path = in_folder(folder, name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

int preview_scripts(std::span<const Folder> folders, std::FILE* out, std::FILE* err,
                    std::uint64_t context) {
  // Where a run would stop before its banner, so does its preview, for the
  // same reasons: it shows what a run would do. The folders are held
  // against a run meanwhile.
  if (!take_folders(folders, err, {})) return kStatusTrouble;
  // The bytes of the scripts as they are, CR LF lines too: no line end of
  // the diff's own becomes CR LF on the way.
  use_binary_mode(out);
  ByteSink sink(out);
  bool troubled = false;
  bool changes = false;
  for (const Folder& folder : folders) {
    FileSystem& fs = folder.fs;
    auto listed = fs.list_files();
    if (!listed.ok()) {
      report(err, folder_label(folder), listed.error());
      troubled = true;
      continue;
    }
    for (const DirectoryEntry& script : scripts_of(listed.value())) {
      // A link, which a run does not follow, would not change.
      if (script.link) continue;
      const std::string& name = script.name;
      const std::string path = in_folder(folder.name, name);
      if (script.unreachable) {
        report(err, path, *script.unreachable);
        troubled = true;
        continue;
      }
      auto opened = fs.open_to_read(name);
      Result<FileInfo> info =
          opened.ok() ? fs.stat(opened.value()) : Result<FileInfo>(opened.error());
      if (!info.ok()) {
        report(err, path, info.error());
        troubled = true;
        continue;
      }
      Input input(std::move(opened.value()));
      if (!info.value().regular) continue;
      // A script that a run would refuse is not shown, but said, as a run
      // would say it, where a run would change it.
      const Status refused = refused_to_write(fs, input, info.value(), name);
      ByteSink nowhere(nullptr);
      FileDiff diff(fs, input.file, diff_path(folder.name, name), refused ? nowhere : sink,
                    context);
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
        report(err, path, shown.error());
        troubled = true;
      } else if (shown.value() && refused) {
        report(err, path, *refused);
        troubled = true;
      } else {
        changes = changes || shown.value();
      }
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
