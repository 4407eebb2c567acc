#include "run.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "filter.h"
#include "version.h"

namespace blentwick {
namespace {

// Size of each read and of the output buffer: large enough that system
// calls cost little beside the copy, small enough to stay in the caches.
constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

// Standard output, flushed after each piece so that a progress line stands
// on the terminal while its file is rewritten. A failure is kept, not
// acted on: the files come first.
class Console {
 public:
  explicit Console(std::FILE* out) : out_(out) {}

  void print(std::string_view text) {
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), out_) == text.size();
    if ((!written || std::fflush(out_) != 0) && error_ == 0) error_ = errno != 0 ? errno : EIO;
  }

  int error() const { return error_; }

 private:
  std::FILE* out_;
  int error_ = 0;
};

void report(std::FILE* err, std::string_view name, const Error& error) {
  std::fprintf(err, "blentwick: %s: %s\n", printable_name(name).c_str(), error.message().c_str());
}

// How much is written between two hints to start putting it on the disk:
// the disk then works while the rest is filtered, not only at the final sync.
constexpr std::uint64_t kWritebackStep = 4 << 20;

// Filter output of one file; error() holds the first failed write, if any.
class FileOutput : public Output {
 public:
  using Output::Output;
  const Status& error() const { return error_; }

 protected:
  Status error_;
};

// Filter output that goes into the scratch file. After a failed write it
// writes nothing more.
class ScratchOutput : public FileOutput {
 public:
  ScratchOutput(std::span<char> buffer, FileSystem& fs, const Fd& scratch)
      : FileOutput(buffer), fs_(fs), scratch_(scratch) {}

 protected:
  void drain(std::span<const char> bytes) override {
    while (!error_ && !bytes.empty()) {
      auto written = fs_.write(scratch_, bytes);
      if (!written.ok()) {
        error_ = written.error();
        return;
      }
      bytes = bytes.subspan(written.value());
      unsynced_ += written.value();
    }
    if (unsynced_ >= kWritebackStep) {
      fs_.start_writeback(scratch_);
      unsynced_ = 0;
    }
  }

 private:
  FileSystem& fs_;
  const Fd& scratch_;
  std::uint64_t unsynced_ = 0;  // bytes written since the last hint
};

// Filter output that only counts: for a file that is not to be changed.
class DiscardOutput : public FileOutput {
 public:
  using FileOutput::FileOutput;

 protected:
  void drain(std::span<const char>) override {}
};

class Run {
 public:
  Run(FileSystem& fs, Console& console, std::FILE* err)
      : fs_(fs), console_(console), err_(err), input_(kBlockSize), output_(kBlockSize) {}

  void patchfile(const std::string& name);
  std::uint64_t filecount() const { return filecount_; }
  std::uint64_t numtotal() const { return state_.numtotal; }
  std::uint64_t unchanged() const { return unchanged_; }
  bool replaced_any() const { return replaced_any_; }

 private:
  // What became of one file: whether all its bytes went through the filter
  // (so its count is whole), and the error that left it unchanged, if any.
  struct Outcome {
    bool counted;
    Status error;
  };

  Outcome rewrite(const std::string& name);
  // Completes the progress line, once every byte has been counted.
  void print_count() { console_.print(std::to_string(state_.numfile) + " changes.\n"); }
  // Every byte of `input` through the filter into `out`, to the end of the
  // file as it is read; stops at the first read or write error.
  Status pass(const Fd& input, FileOutput& out);

  FileSystem& fs_;
  Console& console_;
  std::FILE* err_;
  std::vector<char> input_;
  std::vector<char> output_;
  FilterState state_;
  std::uint64_t filecount_ = 0;
  std::uint64_t unchanged_ = 0;
  bool replaced_any_ = false;
};

void Run::patchfile(const std::string& name) {
  console_.print(std::string("Patching ").append(printable_name(name)).append("..... "));
  ++filecount_;
  state_.start_file();
  Outcome outcome = rewrite(name);
  if (!outcome.counted) {
    // A count cut short would mislead; the run total leaves it out too.
    state_.numtotal -= state_.numfile;
    console_.print("left unchanged.\n");
  }
  if (outcome.error) {
    ++unchanged_;
    report(err_, name, *outcome.error);
  }
}

Run::Outcome Run::rewrite(const std::string& name) {
  auto input = fs_.open_input(name);
  if (!input.ok()) return {false, input.error()};
  auto info = fs_.stat(input.value());
  if (!info.ok()) return {false, info.error()};
  if (!info.value().regular) return {false, Error{"not a regular file", 0}};

  if (info.value().read_only()) {
    DiscardOutput discard(output_);
    if (Status failed = pass(input.value(), discard)) return {false, failed};
    print_count();
    return {true, Error{"left unchanged: it is read-only", 0}};
  }

  auto scratch = fs_.create_scratch();
  if (!scratch.ok()) return {false, scratch.error()};
  Status failed;
  {
    ScratchOutput out(output_, fs_, scratch.value());
    failed = pass(input.value(), out);
  }
  if (failed) {
    fs_.remove_scratch();
    return {false, failed};
  }
  print_count();
  failed = fs_.set_attributes(scratch.value(), info.value());
  if (!failed) failed = fs_.sync(scratch.value());
  if (!failed) failed = fs_.close(scratch.value());
  if (!failed) failed = fs_.replace(name);
  if (failed) {
    fs_.remove_scratch();
    return {true, failed};
  }
  replaced_any_ = true;
  return {true, std::nullopt};
}

Status Run::pass(const Fd& input, FileOutput& out) {
  for (;;) {
    auto got = fs_.read(input, input_);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    patchblock({reinterpret_cast<const unsigned char*>(input_.data()), got.value()}, out, state_);
    if (out.error()) return out.error();
  }
  out.flush();
  return out.error();
}

constexpr const char* kUsage =
    "Usage: blentwick [--help | --version]\n"
    "\n"
    "Rewrites, in place, every *.hc script in the current directory so that\n"
    "each brace stands at the start of a line of its own, indented three\n"
    "spaces per level, and the byte after a closing brace ends its line.\n"
    "\n"
    "It first warns you to make a backup and waits for one key: ESC stops\n"
    "without touching anything, any other key goes on. Without a terminal it\n"
    "reads one byte of standard input instead: ESC or none stops.\n"
    "\n"
    "Each file is rewritten through the scratch file temp.fil and renamed into\n"
    "place; a file that cannot be rewritten is left exactly as it was.\n"
    "\n"
    "Exit status: 0 all rewritten; 1 stopped at the key; 2 a file left\n"
    "unchanged, a leftover temp.fil, or another failure.\n"
    "\n"
    "  -h, --help   show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "More in the manual: man blentwick\n";

int patch_all(FileSystem& fs, Console& console, std::FILE* err) {
  auto listed = fs.list_scripts();
  if (!listed.ok()) {
    report(err, ".", listed.error());
    return kStatusTrouble;
  }
  const std::vector<std::string>& names = listed.value();
  if (!names.empty()) {
    // A "temp.fil" left by a run that was killed may hold the only copy of
    // a file's new text: never reuse it.
    auto found = fs.exists(kScratchName);
    if (!found.ok() || found.value()) {
      report(err, kScratchName,
             found.ok() ? Error{"already exists; it may be left from an "
                                "interrupted run: move it away and run again",
                                0}
                        : found.error());
      return kStatusTrouble;
    }
  }

  Run run(fs, console, err);
  for (const std::string& name : names) run.patchfile(name);
  int status = run.unchanged() > 0 ? kStatusTrouble : kStatusClean;
  if (run.replaced_any()) {
    if (Status failed = fs.sync_directory()) {
      report(err, ".", *failed);
      status = kStatusTrouble;
    }
  }

  console.print("\n");
  console.print(std::to_string(run.filecount()) + " total files.\n");
  console.print(std::to_string(run.numtotal()) + " total changes.\n");
  if (run.unchanged() > 0)
    console.print(std::to_string(run.unchanged()) + (run.unchanged() == 1 ? " file" : " files") +
                  " left unchanged.\n");
  if (console.error() != 0) {
    report(err, "standard output", Error{"could not write", console.error()});
    status = kStatusTrouble;
  }
  return status;
}

}  // namespace

std::string printable_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  auto escape = [&shown](unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    shown += "\\x";
    shown += kHex[c >> 4];
    shown += kHex[c & 0xF];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escape(c);
      escape(next);
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

int patch_all(FileSystem& fs, std::FILE* out, std::FILE* err) {
  Console console(out);
  return patch_all(fs, console, err);
}

std::optional<int> answer_info_option(std::span<char* const> args, std::FILE* out) {
  for (const char* arg : args) {
    std::string_view option = arg;
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, out);
    } else if (option == "--version") {
      std::fprintf(out, "blentwick %s\n", kVersion);
    } else {
      continue;
    }
    return std::fflush(out) == 0 && !std::ferror(out) ? kStatusClean : kStatusTrouble;
  }
  return std::nullopt;
}

int run(FileSystem& fs, std::FILE* out, std::FILE* err) {
  Console console(out);
  KeyAnswer answer;
  {
    KeyGuard guard;
    console.print(std::string("Blentwick\n"
                              "Written by the Blentwick developers\n") +
                  kHomepage +
                  "\n"
                  "\n"
                  "If you didnt make a backup hit ESCAPE and do so now!\n");
    answer = guard.read_key();
  }
  if (answer == KeyAnswer::stop) {
    console.print("Exiting.\n");
    return kStatusStopped;
  }
  return patch_all(fs, console, err);
}

}  // namespace blentwick
