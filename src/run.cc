#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "filter.h"
#include "names.h"
#include "version.h"

namespace blentwick {
namespace {

// Large enough that system calls cost little beside the copy, small enough
// to stay in the caches.
constexpr std::size_t kOutputBufferSize = std::size_t{256} * 1024;
// The most of an input file looked at at once, read or mapped: memory stays
// the same whatever the file's size.
constexpr std::size_t kWindowSize = std::size_t{1} << 20;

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

void report(std::FILE* err, std::string_view name, const std::string& text) {
  std::fprintf(err, "blentwick: %s: %s\n", printable_name(name).c_str(), text.c_str());
}

void report(std::FILE* err, std::string_view name, const Error& error) {
  report(err, name, error.message());
}

// How much is written between two hints to start putting it on the disk:
// the disk then works while the rest is filtered, not only at the final sync.
constexpr std::uint64_t kWritebackStep = 4 << 20;

// Filter output that goes into the scratch file. After a failed write it
// writes nothing more.
class ScratchOutput : public Output {
 public:
  ScratchOutput(std::span<char> buffer, FileSystem& fs, const File& scratch)
      : Output(buffer), fs_(fs), scratch_(scratch) {}
  const Status& error() const { return error_; }
  std::uint64_t written() const { return written_; }

 protected:
  void drain(std::span<const char> bytes) override {
    while (!error_ && !bytes.empty()) {
      auto wrote = fs_.write(scratch_, bytes);
      if (!wrote.ok()) {
        error_ = wrote.error();
        return;
      }
      bytes = bytes.subspan(wrote.value());
      written_ += wrote.value();
      unsynced_ += wrote.value();
    }
    if (unsynced_ >= kWritebackStep) {
      fs_.start_writeback(scratch_);
      unsynced_ = 0;
    }
  }

 private:
  FileSystem& fs_;
  const File& scratch_;
  Status error_;
  std::uint64_t written_ = 0;
  std::uint64_t unsynced_ = 0;  // bytes written since the last hint
};

Error changed_meanwhile() { return Error{"changed while it was rewritten; left as it is now", 0}; }

class Rewriter {
 public:
  Rewriter(FileSystem& fs, Console& console, std::FILE* err)
      : fs_(fs), console_(console), err_(err), input_(kWindowSize), output_(kOutputBufferSize) {}

  void patchfile(const std::string& name);
  std::uint64_t filecount() const { return filecount_; }
  std::uint64_t numtotal() const { return state_.numtotal; }
  std::uint64_t unchanged() const { return unchanged_; }
  bool replaced_any() const { return replaced_any_; }

 private:
  // What became of one file: whether all its bytes were counted (so its
  // count is whole), and the error that left it unchanged, if any.
  struct Outcome {
    bool counted;
    Status error;
  };

  Outcome rewrite(const std::string& name);
  Outcome write_new_text(const std::string& name, File& input, const FileInfo& file,
                         std::uint64_t new_size);
  // Hands `use` every byte of the input, a window at a time, as far as the
  // size it had when it was opened; stops at the first error that `use`
  // returns. A file that has changed meanwhile is an error.
  template <class Use>
  Status each_block(const File& input, const FileInfo& file, Use use);
  // Completes the progress line with the file's count.
  void print_count() { console_.print(std::to_string(state_.numfile) + " changes.\n"); }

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

void Rewriter::patchfile(const std::string& name) {
  console_.print(std::string("Patching ").append(printable_name(name)).append("..... "));
  ++filecount_;
  state_.start_file();
  Outcome outcome = rewrite(name);
  // A count cut short would mislead: it is neither shown nor added to the
  // run's total.
  if (!outcome.counted) console_.print("left unchanged.\n");
  if (outcome.error) {
    if (outcome.counted) print_count();
    ++unchanged_;
    report(err_, name, *outcome.error);
  }
}

Rewriter::Outcome Rewriter::rewrite(const std::string& name) {
  auto input = fs_.open_input(name);
  if (!input.ok()) return {false, input.error()};
  auto info = fs_.stat(input.value());
  if (!info.ok()) return {false, info.error()};
  const FileInfo& file = info.value();
  if (!file.regular) return {false, Error{"could not rewrite: not a regular file", 0}};

  // The count, and the exact size of the new text, before anything is
  // written. The count works on a copy of the run's state, which it takes
  // over only once every byte has been counted.
  FilterState counting = state_;
  std::uint64_t new_size = 0;
  Status failed = each_block(input.value(), file, [&](std::span<const unsigned char> block) {
    new_size += measureblock(block, counting);
    return Status();
  });
  if (failed) return {false, failed};
  state_ = counting;
  if (file.read_only) return {true, Error{"could not rewrite: it is read-only", 0}};
  auto free = fs_.free_space();
  // Where the file system cannot say, the reservation and the checked
  // writes still keep the file whole.
  if (free.ok() && new_size > free.value())
    return {true, Error{"could not rewrite: needs " + std::to_string(new_size) + " bytes, " +
                            std::to_string(free.value()) + " free",
                        0}};

  Outcome outcome = write_new_text(name, input.value(), file, new_size);
  if (outcome.error) return outcome;

  print_count();
  replaced_any_ = true;
  if (file.links > 1) {
    const std::uint64_t others = file.links - 1;
    report(err_, name,
           "has " + std::to_string(others) +
               (others == 1 ? " more name (a hard link) that keeps"
                            : " more names (hard links) that keep") +
               " the old text");
  }
  return outcome;
}

Rewriter::Outcome Rewriter::write_new_text(const std::string& name, File& input,
                                           const FileInfo& file, std::uint64_t new_size) {
  auto scratch = fs_.create_scratch();
  if (!scratch.ok()) return {true, scratch.error()};
  Status failed = fs_.reserve(scratch.value(), new_size);
  if (!failed) {
    ScratchOutput out(output_, fs_, scratch.value());
    // The layout starts from the file's own start; its counts were taken
    // by the first pass.
    FilterState layout;
    failed = each_block(input, file, [&](std::span<const unsigned char> block) {
      patchblock(block, out, layout);
      return out.error();
    });
    if (!failed) {
      out.flush();
      failed = out.error();
    }
    // The layout is fixed by the bytes: another length means other bytes.
    if (!failed && out.written() != new_size) failed = changed_meanwhile();
  }
  if (!failed) failed = fs_.keep_metadata(input, scratch.value());
  // Read and copied from: let go, since some systems refuse to rename over
  // a file that is open.
  input = File();
  if (!failed) failed = fs_.sync(scratch.value());
  if (!failed) failed = fs_.close(scratch.value());
  if (!failed) {
    // Last look before the rename: the name must still be the file that was
    // read, as it was. What another program does between this and the rename
    // is not seen.
    auto now = fs_.stat_name(name);
    if (!now.ok())
      failed = now.error();
    else if (!(now.value() == file.stamp))
      failed = changed_meanwhile();
  }
  if (!failed) failed = fs_.replace(name);
  if (failed) fs_.remove_scratch();
  return {true, failed};
}

template <class Use>
Status Rewriter::each_block(const File& input, const FileInfo& file, Use use) {
  for (std::uint64_t offset = 0; offset < file.size;) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, file.size - offset));
    auto got = fs_.read_at(input, offset, wanted, input_);
    if (!got.ok()) return got.error();
    const std::span<const char> bytes = got.value().bytes();
    if (bytes.empty()) return changed_meanwhile();  // shorter than it was
    if (Status failed = use(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())))
      return failed;
    offset += bytes.size();
  }
  // The bytes went by as they were only if the file is still as it was when
  // it was opened: not cut short, not grown, not written. A file that keeps
  // growing is not chased.
  auto now = fs_.stat(input);
  if (!now.ok()) return now.error();
  if (!(now.value().stamp == file.stamp)) return changed_meanwhile();
  return std::nullopt;
}

// The files that a run rewrites, in byte order of their names: those with
// a script's name that the system does not keep out of sight.
std::vector<std::string> script_names(const std::vector<DirectoryEntry>& files) {
  std::vector<std::string> names;
  for (const DirectoryEntry& file : files)
    if (!file.hidden && is_script_name(file.name)) names.push_back(file.name);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kUsage =
    "Usage: blentwick [--help | --version]\n"
    "\n"
    "Rewrites, in place, every *.hc script in the current directory so that\n"
    "each brace stands at the start of a line of its own, indented three\n"
    "spaces per level, and the byte after a closing brace ends its line.\n"
    "\n"
    "It first warns you to make a backup and waits for one key: ESC, or the\n"
    "end of input (Ctrl-D), stops without touching anything; any other key\n"
    "goes on. Without a terminal it reads one byte of standard input instead:\n"
    "ESC or none stops. Run it once: a second run adds line breaks again.\n"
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
    "More in the manual (man blentwick) and the README.\n";

int patch_scripts(FileSystem& fs, Console& console, std::FILE* err) {
  auto lock = fs.lock_directory();
  if (!lock.ok()) {
    report(err, ".", lock.error());
    return kStatusTrouble;
  }
  auto listed = fs.list_files();
  if (!listed.ok()) {
    report(err, ".", listed.error());
    return kStatusTrouble;
  }
  const std::vector<std::string> names = script_names(listed.value());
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

  Rewriter rewriter(fs, console, err);
  for (const std::string& name : names) rewriter.patchfile(name);
  int status = rewriter.unchanged() > 0 ? kStatusTrouble : kStatusClean;
  if (rewriter.replaced_any()) {
    if (Status failed = fs.sync_directory()) {
      report(err, ".", *failed);
      status = kStatusTrouble;
    }
  }

  console.print("\n");
  console.print(std::to_string(rewriter.filecount()) + " total files.\n");
  console.print(std::to_string(rewriter.numtotal()) + " total changes.\n");
  if (rewriter.unchanged() > 0)
    console.print(std::to_string(rewriter.unchanged()) +
                  (rewriter.unchanged() == 1 ? " file" : " files") + " left unchanged.\n");
  if (console.error() != 0) {
    // A C library error, in the C library's words on every system.
    report(err, "standard output",
           std::string("could not write: ") + std::strerror(console.error()));
    status = kStatusTrouble;
  }
  return status;
}

}  // namespace

int patch_all(FileSystem& fs, std::FILE* out, std::FILE* err) {
  Console console(out);
  return patch_scripts(fs, console, err);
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
  return patch_scripts(fs, console, err);
}

}  // namespace blentwick
