#include "run.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "filter.h"
#include "names.h"
#include "report.h"

namespace blentwick {
namespace {

// Large enough that system calls cost little beside the copy, small enough
// to stay in the caches.
constexpr std::size_t kOutputBufferSize = std::size_t{256} * 1024;
// The most of an input file read at once: memory stays the same whatever
// the file's size.
constexpr std::size_t kWindowSize = std::size_t{1} << 20;

// A file this large is laid out on every core at once, a piece on each:
// the count tells where each piece's new text begins and the filter's state
// before its first byte. Smaller files stay on one thread, which costs
// them nothing.
constexpr std::uint64_t kLayOutInPiecesFrom = std::uint64_t{4} << 20;
// Pieces are whole windows, and no more than this many to a file, so that
// the record of them stays small whatever the file's size.
constexpr std::uint64_t kMostPieces = 1024;

// How much is written between two hints to start putting it on the disk:
// the disk then works while the rest is filtered, not only at the sync.
constexpr std::uint64_t kWritebackStep = 4 << 20;

// A batch: files whose new text, written but not yet named, waits for one
// sync of the file system that makes all of it durable at once, rather
// than one flush of the disk per file. Its bounds keep the descriptors
// held, and the work lost to a failing sync, small; a file larger than the
// batch is a batch of its own.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
// A file of the batch holds two descriptors, its input and its new text;
// these are kept for the standard streams, the directory, the file being
// worked on and the system's libraries.
constexpr std::size_t kDescriptorsBesidesBatch = 10;

// As many files as the descriptors the process may hold allow, and at
// least one.
std::size_t batch_files(std::size_t most_open_files) {
  if (most_open_files <= kDescriptorsBesidesBatch + 2) return 1;
  return std::min(kBatchFiles, (most_open_files - kDescriptorsBesidesBatch) / 2);
}

constexpr std::uint64_t kMostBytes = ~std::uint64_t{0};

// Sizes add up to the largest count and stop there: a sum that wrapped
// would let a file that cannot fit seem small.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  return a > kMostBytes - b ? kMostBytes : a + b;
}

// Filter output that goes into the scratch file. After a failed write it
// writes nothing more.
class ScratchOutput : public Output {
 public:
  // Writes from `offset` on. `unsynced` counts the bytes written to the
  // file since the last hint, by every output of it.
  ScratchOutput(std::span<char> buffer, FileSystem& fs, const Scratch& scratch,
                std::uint64_t offset, std::atomic<std::uint64_t>& unsynced)
      : Output(buffer), fs_(fs), scratch_(scratch), offset_(offset), unsynced_(unsynced) {}
  const Status& error() const { return error_; }
  std::uint64_t written() const { return written_; }

 protected:
  void drain(std::span<const char> bytes) override {
    while (!error_ && !bytes.empty()) {
      auto wrote = fs_.write_at(scratch_, offset_ + written_, bytes);
      if (!wrote.ok()) {
        error_ = wrote.error();
        return;
      }
      bytes = bytes.subspan(wrote.value());
      written_ += wrote.value();
      if (unsynced_.fetch_add(wrote.value()) + wrote.value() >= kWritebackStep &&
          unsynced_.exchange(0) >= kWritebackStep)
        fs_.start_writeback(scratch_);
    }
  }

 private:
  FileSystem& fs_;
  const Scratch& scratch_;
  std::uint64_t offset_;
  Status error_;
  std::uint64_t written_ = 0;
  std::atomic<std::uint64_t>& unsynced_;
};

// Whether the file system has room for so many more bytes. Where it cannot
// say, the reservation and the checked writes still keep the file whole.
bool fits(const Result<std::optional<std::uint64_t>>& free, std::uint64_t bytes) {
  return !free.ok() || !free.value() || bytes <= *free.value();
}

Error changed_meanwhile() { return Error{"changed while it was rewritten; left as it is now", 0}; }

constexpr const char* kOpenedAsReplaced =
    "opened for writing by another program as its new text took its place: what that program "
    "writes goes to the old text, which no name leads to now";

// Where a piece of a file begins, in it and in its new text, and the
// filter's state there.
struct Piece {
  std::uint64_t offset;
  std::uint64_t new_offset;
  FilterState state;
};

// Memory for reading windows and writing the layout, one for each thread.
struct Buffers {
  std::vector<char> input = std::vector<char>(kWindowSize);
  std::vector<char> output = std::vector<char>(kOutputBufferSize);
};

// A file that the run has taken up, from the first half of its progress
// line to the second.
struct TakenFile {
  std::string name;
  bool shown = false;      // the first half of its progress line is out
  bool counted = false;    // every byte was counted, so numfile is its count
  bool untouched = false;  // it has no brace: its new text would be its old one
  std::uint64_t numfile = 0;
  Status error;         // what left it unchanged
  Status late_problem;  // what went wrong once its new text was in place
  // While it is worked on, and while its new text waits for the batch:
  File input;
  bool leased = false;
  FileInfo info;
  std::uint64_t new_size = 0;
  std::optional<Scratch> scratch;
};

// Rewrites the files it is given, one after the other. A file's new text
// is written as soon as it is taken up, and put in place with the rest of
// its batch; progress lines come in the order the files were taken up, and
// a completed one means that its file was dealt with.
class Rewriter {
 public:
  Rewriter(FileSystem& fs, const File& directory, Console& console, std::FILE* err)
      : fs_(fs),
        directory_(directory),
        console_(console),
        err_(err),
        batch_files_(batch_files(fs.most_open_files())),
        buffers_(1) {}

  void take_up(const std::string& name);
  // Puts every new text of the batch in place, or leaves its file as it
  // was, and completes the progress lines, in order.
  void finish_batch();

  std::uint64_t filecount() const { return filecount_; }
  std::uint64_t numtotal() const { return state_.numtotal; }
  std::uint64_t unchanged() const { return unchanged_; }
  // Whether a file was left unchanged, or something went wrong with one
  // that was rewritten.
  bool troubled() const { return unchanged_ > 0 || late_problems_ > 0; }
  bool renamed_any() const { return renamed_any_; }

 private:
  // Counts the file and writes its new text, to wait for the batch.
  Status prepare(TakenFile& file);
  Status write_new_text(TakenFile& file, const std::vector<Piece>& pieces);
  // Lays out the pieces on every core, each thread taking the next piece
  // not yet taken.
  Status lay_out(const TakenFile& file, const std::vector<Piece>& pieces);
  Status lay_out_piece(const TakenFile& file, const std::vector<Piece>& pieces, std::size_t index,
                       Buffers& buffers, std::atomic<std::uint64_t>& unsynced);
  // Hands `use` every byte of the input from `from` to `to`, a window at a
  // time, with its offset; stops at the first error that `use` returns, and
  // at a read that comes short or a broken lease.
  template <class Use>
  Status each_block(const TakenFile& file, std::uint64_t from, std::uint64_t to,
                    std::vector<char>& buffer, Use use);
  // Whether the file is still as it was when it was opened: not cut short,
  // not grown, not written, so that the bytes read were its own.
  Status still_as_opened(const TakenFile& file);
  // Whether the file's work may join the batch: otherwise it starts alone,
  // once the batch so far is dealt with, with its progress line out while
  // it is worked on.
  bool batch_has_room(std::uint64_t bytes) const {
    return batch_.empty() || add_saturated(batch_bytes_, bytes) <= kBatchBytes;
  }
  void start_alone(TakenFile& file);
  // Whether the file is another name of one that waits in the batch.
  bool in_batch(const FileStamp& stamp) const;
  void put_in_place(TakenFile& file, bool durable);
  Status replace(TakenFile& file);
  Status last_look(const TakenFile& file);
  void discard_new_text(TakenFile& file);
  // Lets go of the file: its new text goes, and its input is closed.
  void drop(TakenFile& file);
  void show(TakenFile& file);
  void complete(TakenFile& file);

  FileSystem& fs_;
  const File& directory_;
  Console& console_;
  std::FILE* err_;
  std::size_t batch_files_;
  std::vector<Buffers> buffers_;  // the main thread's first
  FilterState state_;             // numtotal: the run's count
  std::vector<TakenFile> batch_;
  std::uint64_t batch_bytes_ = 0;
  // The first half of the progress line on the screen, until it is
  // completed: written again if the process is stopped and continued.
  std::string unfinished_line_;
  std::uint64_t filecount_ = 0;
  std::uint64_t unchanged_ = 0;
  std::uint64_t late_problems_ = 0;
  bool renamed_any_ = false;
};

void Rewriter::take_up(const std::string& name) {
  ++filecount_;
  TakenFile file;
  file.name = name;
  if (batch_.empty()) show(file);
  state_.start_file();
  file.error = prepare(file);
  if (file.error || file.untouched) drop(file);
  const bool named = file.scratch && file.scratch->named;
  batch_bytes_ = add_saturated(batch_bytes_, file.scratch ? file.new_size : 0);
  batch_.push_back(std::move(file));
  // Only one named scratch file can be made at a time; a batch of files
  // that all failed has nothing to wait for.
  const bool waiting = std::any_of(batch_.begin(), batch_.end(), [](const TakenFile& taken) {
    return taken.scratch.has_value();
  });
  if (named || !waiting || batch_.size() >= batch_files_ || batch_bytes_ >= kBatchBytes)
    finish_batch();
}

Status Rewriter::prepare(TakenFile& file) {
  auto input = fs_.open_input(file.name);
  // The batch holds descriptors until its files are replaced.
  if (!input.ok() && input.error().short_of_resources && !batch_.empty()) {
    start_alone(file);
    input = fs_.open_input(file.name);
  }
  if (!input.ok()) return input.error();
  file.input = std::move(input.value());
  auto leased = fs_.lease(file.input);
  if (!leased.ok()) return leased.error();
  file.leased = leased.value();
  auto info = fs_.stat(file.input);
  if (info.ok() && in_batch(info.value().stamp)) {
    // Its other name's replacement changes it: that comes first.
    start_alone(file);
    info = fs_.stat(file.input);
  }
  if (!info.ok()) return info.error();
  file.info = info.value();
  if (!file.info.regular) return Error{"could not rewrite: not a regular file", 0};
  if (!batch_has_room(file.info.size)) start_alone(file);

  // The count, and the exact size of the new text, before anything is
  // written. The count works on a copy of the run's state, which it takes
  // over only once every byte has been counted. It notes where each piece
  // of a large file begins.
  FilterState counting = state_;
  std::uint64_t new_size = 0;
  std::uint64_t piece_size = std::max<std::uint64_t>(file.info.size, 1);
  if (file.info.size >= kLayOutInPiecesFrom) {
    const std::uint64_t windows = (file.info.size / kMostPieces + kWindowSize - 1) / kWindowSize;
    piece_size = std::max<std::uint64_t>(windows, 1) * kWindowSize;
  }
  std::vector<Piece> pieces;
  Status unread = each_block(file, 0, file.info.size, buffers_[0].input,
                             [&](std::uint64_t offset, std::span<const unsigned char> block) {
                               if (offset % piece_size == 0)
                                 pieces.push_back({offset, new_size, counting});
                               new_size = add_saturated(new_size, measureblock(block, counting));
                               return Status();
                             });
  if (!unread) unread = still_as_opened(file);
  if (unread) return unread;
  state_ = counting;
  file.counted = true;
  file.numfile = counting.numfile;
  file.new_size = new_size;
  // Every brace adds to the text: one of the same size has none, and its
  // new text is its old one. It is left as it is, its times and identity
  // too, which tools that watch files go by.
  if (new_size == file.info.size) {
    file.untouched = true;
    return std::nullopt;
  }

  if (file.info.read_only) return Error{"could not rewrite: it is read-only", 0};
  auto free = fs_.free_space();
  if (!fits(free, new_size) && !batch_.empty()) {
    // The old texts of the batch take room until the new ones replace them.
    start_alone(file);
    free = fs_.free_space();
  }
  if (!fits(free, new_size))
    return Error{"could not rewrite: needs " +
                     // A size that reached the largest count may be larger still.
                     (new_size == kMostBytes ? std::string("16 EiB or more")
                                             : std::to_string(new_size) + " bytes") +
                     ", " + std::to_string(*free.value()) + " free",
                 0};
  if (!batch_has_room(new_size)) start_alone(file);
  Status failed = write_new_text(file, pieces);
  if (failed && failed->short_of_resources && !batch_.empty()) {
    // The batch's new texts hold inodes, room and descriptors that their
    // replacement gives back.
    discard_new_text(file);
    start_alone(file);
    failed = write_new_text(file, pieces);
  }
  return failed;
}

Status Rewriter::write_new_text(TakenFile& file, const std::vector<Piece>& pieces) {
  auto scratch = fs_.create_scratch(file.input);
  if (!scratch.ok()) return scratch.error();
  file.scratch = std::move(scratch.value());
  if (Status failed = fs_.reserve(*file.scratch, file.new_size)) return failed;
  if (Status failed = lay_out(file, pieces)) return failed;
  if (Status failed = still_as_opened(file)) return failed;
  return fs_.keep_metadata(file.input, *file.scratch);
}

Status Rewriter::lay_out(const TakenFile& file, const std::vector<Piece>& pieces) {
  const std::size_t threads =
      std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), pieces.size());
  if (buffers_.size() < threads) buffers_.resize(threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> unsynced{0};
  std::mutex first_failure_lock;
  Status first_failure;
  auto work = [&](Buffers& buffers) {
    for (std::size_t index; !stopped && (index = next++) < pieces.size();) {
      if (Status failed = lay_out_piece(file, pieces, index, buffers, unsynced)) {
        std::lock_guard<std::mutex> locked(first_failure_lock);
        if (!first_failure) first_failure = failed;
        stopped = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i)
      helpers.push_back(helper_thread([&work, &buffers = buffers_[i]] { work(buffers); }));
    work(buffers_[0]);
  }
  return first_failure;
}

Status Rewriter::lay_out_piece(const TakenFile& file, const std::vector<Piece>& pieces,
                               std::size_t index, Buffers& buffers,
                               std::atomic<std::uint64_t>& unsynced) {
  const Piece& piece = pieces[index];
  const bool last = index + 1 == pieces.size();
  const std::uint64_t end = last ? file.info.size : pieces[index + 1].offset;
  const std::uint64_t new_end = last ? file.new_size : pieces[index + 1].new_offset;
  ScratchOutput out(buffers.output, fs_, *file.scratch, piece.new_offset, unsynced);
  FilterState layout = piece.state;
  Status failed = each_block(file, piece.offset, end, buffers.input,
                             [&](std::uint64_t, std::span<const unsigned char> block) {
                               patchblock(block, out, layout);
                               return out.error();
                             });
  if (failed) return failed;
  out.flush();
  if (out.error()) return out.error();
  // The layout is fixed by the bytes: another length means other bytes.
  if (out.written() != new_end - piece.new_offset) return changed_meanwhile();
  return std::nullopt;
}

template <class Use>
Status Rewriter::each_block(const TakenFile& file, std::uint64_t from, std::uint64_t to,
                            std::vector<char>& buffer, Use use) {
  for (std::uint64_t offset = from; offset < to;) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - offset));
    auto got = fs_.read_at(file.input, offset, wanted, buffer);
    if (!got.ok()) return got.error();
    const std::span<const char> bytes = got.value().bytes();
    if (bytes.empty()) return changed_meanwhile();  // shorter than it was
    Status failed =
        use(offset, std::span<const unsigned char>(
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    Status lost = got.value().lost();
    if (file.leased && fs_.lease_broken(file.input)) return Error{kInUseElsewhere, 0};
    if (lost) {
      // Cut short by another program, or a disk that failed under it.
      if (Status changed = still_as_opened(file)) return changed;
      return lost;
    }
    if (failed) return failed;
    offset += bytes.size();
  }
  return std::nullopt;
}

Status Rewriter::still_as_opened(const TakenFile& file) {
  // A file that keeps growing is not chased.
  auto now = fs_.stat(file.input);
  if (!now.ok()) return now.error();
  if (!(now.value().stamp == file.info.stamp)) return changed_meanwhile();
  return std::nullopt;
}

void Rewriter::start_alone(TakenFile& file) {
  finish_batch();
  show(file);
}

bool Rewriter::in_batch(const FileStamp& stamp) const {
  return std::any_of(batch_.begin(), batch_.end(), [&](const TakenFile& waiting) {
    return waiting.info.stamp.device == stamp.device && waiting.info.stamp.id == stamp.id;
  });
}

void Rewriter::finish_batch() {
  // One sync for all the unnamed new texts; where it fails, each is synced
  // alone, so that a failure leaves only its own file unchanged. A new text
  // alone is synced alone: the file system may hold other programs' writes.
  const auto unnamed = std::count_if(batch_.begin(), batch_.end(), [](const TakenFile& file) {
    return file.scratch && !file.scratch->named;
  });
  const bool durable = unnamed > 1 && !fs_.sync_file_system(directory_);
  for (TakenFile& file : batch_) {
    if (file.scratch) put_in_place(file, durable);
    complete(file);
  }
  batch_.clear();
  batch_bytes_ = 0;
}

void Rewriter::put_in_place(TakenFile& file, bool durable) {
  const bool named_from_start = file.scratch->named;
  Status failed = durable ? std::nullopt : fs_.sync(*file.scratch);
  bool replaced = false;
  {
    // From here to the rename "temp.fil" has a name: no break may leave it.
    BreaksHeld held;
    if (!failed) failed = fs_.name_scratch(file.input, *file.scratch);
    if (!failed) failed = last_look(file);
    if (!failed) {
      renamed_any_ = true;
      failed = replace(file);
      replaced = !failed;
    }
    // A new text that was not put in place goes, with its name.
    drop(file);
  }
  file.error = failed;
  // Made durable before another "temp.fil" is named: a power cut would
  // otherwise find the next one beside a rename that it undid.
  if (replaced && named_from_start) file.late_problem = fs_.sync_directory(directory_);
}

// Renames the new text over the file, then checks that the name leads to
// it: another program may have put a file of its own in the place of
// "temp.fil" in the instant before the rename. That cannot be undone, but
// it must not pass for the new text. A program that opened the file for
// writing in that instant writes to the old text, which no name leads to
// any more: that is told too.
Status Rewriter::replace(TakenFile& file) {
  auto written = fs_.stat(file.scratch->file);
  if (!written.ok()) return written.error();
  if (Status failed = fs_.replace(*file.scratch, file.input, file.name)) return failed;
  if (file.leased && fs_.lease_broken(file.input)) file.late_problem = Error{kOpenedAsReplaced, 0};
  auto there = fs_.stat_name(file.name);
  if (!there.ok() || there.value().device != written.value().stamp.device ||
      there.value().id != written.value().stamp.id)
    return Error{"replaced by another program while it was renamed", 0};
  return std::nullopt;
}

// The name must still lead to the file that was read, as it was, and no
// other program may have asked to write to it. What another program does
// between this and the rename is not seen.
Status Rewriter::last_look(const TakenFile& file) {
  if (file.leased && fs_.lease_broken(file.input)) return Error{kInUseElsewhere, 0};
  auto now = fs_.stat_name(file.name);
  if (!now.ok()) return now.error();
  if (!(now.value() == file.info.stamp)) return changed_meanwhile();
  return std::nullopt;
}

void Rewriter::discard_new_text(TakenFile& file) {
  if (file.scratch) fs_.discard(*file.scratch);
  file.scratch.reset();
}

void Rewriter::drop(TakenFile& file) {
  discard_new_text(file);
  file.input = File();
}

void Rewriter::show(TakenFile& file) {
  if (file.shown) return;
  {
    // The reminder is not read while it changes; and a stop between the
    // print and the reminder would leave the line unwritten again, or
    // written twice.
    BreaksHeld held;
    unfinished_line_ = std::string("Patching ").append(printable_name(file.name)).append("..... ");
    console_.print(unfinished_line_);
    remind_on_continue(unfinished_line_);
  }
  file.shown = true;
}

void Rewriter::complete(TakenFile& file) {
  show(file);
  // A count cut short would mislead: it is neither shown nor in the run's
  // total.
  {
    BreaksHeld held;
    console_.print(file.counted ? std::to_string(file.numfile) + " changes.\n"
                                : std::string("left unchanged.\n"));
    remind_on_continue({});
  }
  if (file.error) {
    ++unchanged_;
    report(err_, file.name, *file.error);
    return;
  }
  if (file.late_problem) {
    ++late_problems_;
    report(err_, file.name, *file.late_problem);
  }
  if (file.info.links > 1 && !file.untouched) {
    const std::uint64_t others = file.info.links - 1;
    report(err_, file.name,
           "has " + std::to_string(others) +
               (others == 1 ? " more name (a hard link) that keeps"
                            : " more names (hard links) that keep") +
               " the old text");
  }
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

}  // namespace

std::optional<File> take_directory(FileSystem& fs, std::FILE* err) {
  auto lock = fs.lock_directory();
  if (!lock.ok()) {
    report(err, directory_name(), lock.error());
    return std::nullopt;
  }
  if (Status refused = fs.can_create_files()) {
    report(err, directory_name(), *refused);
    return std::nullopt;
  }
  auto found = fs.exists(kScratchName);
  if (!found.ok()) {
    report(err, kScratchName, found.error());
    return std::nullopt;
  }
  if (found.value()) {
    report(err, kScratchName,
           "already exists; it may be left from an interrupted run: move it away and run again");
    return std::nullopt;
  }
  return std::move(lock.value());
}

int patch_scripts(FileSystem& fs, const File& directory, Console& console, std::FILE* err) {
  auto listed = fs.list_files();
  if (!listed.ok()) {
    report(err, directory_name(), listed.error());
    return kStatusTrouble;
  }
  Rewriter rewriter(fs, directory, console, err);
  for (const std::string& name : script_names(listed.value())) rewriter.take_up(name);
  rewriter.finish_batch();
  int status = rewriter.troubled() ? kStatusTrouble : kStatusClean;
  if (rewriter.renamed_any()) {
    if (Status failed = fs.sync_directory(directory)) {
      report(err, directory_name(), *failed);
      status = kStatusTrouble;
    }
  }

  console.print("\n");
  console.print(std::to_string(rewriter.filecount()) + " total files.\n");
  console.print(std::to_string(rewriter.numtotal()) + " total changes.\n");
  if (rewriter.unchanged() > 0)
    console.print(std::to_string(rewriter.unchanged()) +
                  (rewriter.unchanged() == 1 ? " file" : " files") + " left unchanged.\n");
  if (reported_output_failure(console, err)) status = kStatusTrouble;
  return status;
}

int patch_all(FileSystem& fs, std::FILE* out, std::FILE* err) {
  Console console(out);
  std::optional<File> directory = take_directory(fs, err);
  if (!directory) return kStatusTrouble;
  return patch_scripts(fs, *directory, console, err);
}

}  // namespace blentwick
