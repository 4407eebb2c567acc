#include "rewrite.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "blocks.h"
#include "breaks.h"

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

// Filter output that goes into the new text. After a failed write it
// writes nothing more.
class ScratchOutput : public Output {
 public:
  // Writes from `offset` on. `unsynced` counts the bytes written to the
  // file since the last hint, by every output of it.
  ScratchOutput(std::span<char> buffer, const NewText& text, std::uint64_t offset,
                std::atomic<std::uint64_t>& unsynced)
      : Output(buffer), text_(text), offset_(offset), unsynced_(unsynced) {}
  const Status& error() const { return error_; }
  std::uint64_t written() const { return written_; }

 protected:
  void drain(std::span<const char> bytes) override {
    while (!error_ && !bytes.empty()) {
      auto wrote = text_.write_at(offset_ + written_, bytes);
      if (!wrote.ok()) {
        error_ = wrote.error();
        return;
      }
      bytes = bytes.subspan(wrote.value());
      written_ += wrote.value();
      if (unsynced_.fetch_add(wrote.value()) + wrote.value() >= kWritebackStep &&
          unsynced_.exchange(0) >= kWritebackStep)
        text_.start_writeback();
    }
  }

 private:
  const NewText& text_;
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

// Takes `step`, and where it failed for want of what the waiting new texts
// hold, takes it once more if they gave it back.
template <class Take>
auto with_way_made(Waiting& waiting, Take step) {
  auto result = step();
  if (!result.ok() && result.error().short_of_resources && waiting.short_of_resources())
    result = step();
  return result;
}

}  // namespace

Status refused_to_write(FileSystem& fs, const Input& input, const FileInfo& info,
                        const std::string& name) {
  if (info.read_only) return Error{Step::kReadOnly};
  if (Status refused = fs.may_write(input, info, name)) return refused;
  if (Status refused = fs.may_hold(input, info)) return refused;
  return fs.may_keep_owner(input, info);
}

Rewriter::Buffers::Buffers() : input(kWindowSize), output(kOutputBufferSize) {}

Script Rewriter::rewrite(const std::string& name, Waiting& waiting) {
  Script file{name, {}, Untouched{}};
  // Short of memory, the file is left as it was: what there was of its new
  // text goes as the stack unwinds.
  try {
    file.state = prepare(file, waiting);
  } catch (const std::bad_alloc&) {
    file.state = LeftAlone{Error{Step::kNoMemory}};
  }
  return file;
}

decltype(Script::state) Rewriter::prepare(Script& file, Waiting& waiting) {
  // A file in use is left at once. One that cannot be held is still read:
  // one whose new text is its old one is left as it is, whoever owns it,
  // and nothing is said of it.
  auto opened = with_way_made(waiting, [&] { return fs_.open_input(file.name); });
  if (!opened.ok()) return LeftAlone{opened.error()};
  Input input = std::move(opened.value());
  auto info = fs_.stat(input.file);
  // Its other name's replacement, if one waits, changes it.
  if (info.ok() && waiting.opened(info.value().stamp, info.value().size))
    info = fs_.stat(input.file);
  if (!info.ok()) return LeftAlone{info.error()};
  file.info = info.value();
  if (!file.info.regular) return LeftAlone{Error{Step::kNotRegular}};

  const Opened opened_file{input, file.info};
  std::vector<Piece> pieces;
  auto counted = count(opened_file, pieces);
  if (!counted.ok()) return LeftAlone{counted.error()};
  const std::uint64_t new_size = counted.value().new_size;
  // Every brace adds to the text: one of the same size has none, and its
  // new text is its old one. It is left as it is, its times and identity
  // too, which tools that watch files go by; and so is one that a run has
  // laid out already, which would only gain line breaks.
  if (new_size == file.info.size) return Untouched{};
  if (counted.value().laid_out) return Untouched{Untouched::Why::kLaidOut};

  if (Status refused = refused_to_write(fs_, input, file.info, file.name))
    return LeftAlone{*refused};
  // The free space as last asked, less what new texts took since, is asked
  // anew only where it seems too little.
  if (!fits(free_, new_size)) free_ = fs_.free_space();
  // The old texts of the waiting files take room until the new ones
  // replace them.
  if (!fits(free_, new_size) && waiting.short_of_resources()) free_ = fs_.free_space();
  if (!fits(free_, new_size)) {
    Error no_room{Step::kNoRoom};
    no_room.needed = new_size;
    no_room.available = *free_.value();
    return LeftAlone{no_room};
  }
  waiting.writing(new_size);
  auto text = with_way_made(waiting, [&] { return write_new_text(opened_file, new_size, pieces); });
  if (!text.ok()) return LeftAlone{text.error()};
  if (free_.ok() && free_.value()) *free_.value() -= std::min(*free_.value(), new_size);
  return Ready{counted.value().changes, std::move(input), std::move(text.value())};
}

Result<Rewriter::Counted> Rewriter::count(const Opened& file, std::vector<Piece>& pieces) {
  // The exact size of the new text, before anything is written. The file's
  // count stands only once every byte has been counted.
  FilterState counting;
  LayoutCheck check;
  std::uint64_t new_size = 0;
  std::uint64_t piece_size = std::max<std::uint64_t>(file.info.size, 1);
  if (file.info.size >= kLayOutInPiecesFrom) {
    const std::uint64_t windows = (file.info.size / kMostPieces + kWindowSize - 1) / kWindowSize;
    piece_size = std::max<std::uint64_t>(windows, 1) * kWindowSize;
  }
  Status unread = each_block(file, 0, file.info.size, buffers_[0].input,
                             [&](std::uint64_t offset, std::span<const unsigned char> block) {
                               if (offset % piece_size == 0)
                                 pieces.push_back({offset, new_size, counting});
                               new_size = add_saturated(new_size, measureblock(block, counting));
                               if (!check.failed) checkblock(block, check);
                               return Status();
                             });
  if (!unread) unread = still_as_opened(file);
  if (unread) return *unread;
  return Counted{new_size, counting.numfile, laid_out(check)};
}

Result<NewText> Rewriter::write_new_text(const Opened& file, std::uint64_t size,
                                         const std::vector<Piece>& pieces) {
  auto text = NewText::create(fs_, file.input.file, file.info, size);
  if (!text.ok()) return text.error();
  if (Status failed = lay_out(file, text.value(), pieces)) return *failed;
  if (Status failed = still_as_opened(file)) return *failed;
  if (Status failed = fs_.keep_metadata(file.input.file, file.info, text.value().scratch()))
    return *failed;
  return text;
}

Result<NewText> Rewriter::copy(const Input& input) {
  try {
    auto info = fs_.stat(input.file);
    if (!info.ok()) return info.error();
    const Opened file{input, info.value(), false};
    auto text = NewText::create(fs_, input.file, file.info, file.info.size);
    if (!text.ok()) return text.error();
    std::atomic<std::uint64_t> unsynced{0};
    ScratchOutput out(buffers_[0].output, text.value(), 0, unsynced);
    Status failed =
        each_block(file, 0, file.info.size, buffers_[0].input,
                   [&](std::uint64_t, std::span<const unsigned char> block) {
                     out.append(reinterpret_cast<const char*>(block.data()), block.size());
                     return out.error();
                   });
    if (!failed) {
      out.flush();
      failed = out.error();
    }
    if (!failed && out.written() != file.info.size) failed = Error{Step::kChangedMeanwhile};
    if (!failed) failed = still_as_opened(file);
    if (!failed) failed = fs_.keep_metadata(input.file, file.info, text.value().scratch());
    if (failed) return *failed;
    return text;
  } catch (const std::bad_alloc&) {
    return Error{Step::kNoMemory};
  }
}

Status Rewriter::lay_out(const Opened& file, const NewText& text,
                         const std::vector<Piece>& pieces) {
  const std::size_t threads = std::min<std::size_t>(cores_, pieces.size());
  if (buffers_.size() < threads) buffers_.resize(threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> unsynced{0};
  std::mutex first_failure_lock;
  Status first_failure;
  auto work = [&](Buffers& buffers) {
    for (std::size_t index; !stopped && (index = next++) < pieces.size();) {
      if (Status failed = lay_out_piece(file, text, pieces, index, buffers, unsynced)) {
        std::lock_guard<std::mutex> locked(first_failure_lock);
        if (!first_failure) first_failure = failed;
        stopped = true;
      }
    }
  };
  {
    std::vector<HelperThread> helpers;
    helpers.reserve(threads);
    for (std::size_t i = 1; i < threads; ++i) {
      // Where no more threads are to be had (a limit of processes, or of
      // memory), those that started lay out the rest.
      HelperThread helper([&work, &buffers = buffers_[i]] { work(buffers); });
      if (!helper.started()) break;
      helpers.push_back(std::move(helper));
    }
    work(buffers_[0]);
  }
  return first_failure;
}

Status Rewriter::lay_out_piece(const Opened& file, const NewText& text,
                               const std::vector<Piece>& pieces, std::size_t index,
                               Buffers& buffers, std::atomic<std::uint64_t>& unsynced) {
  const Piece& piece = pieces[index];
  const bool last = index + 1 == pieces.size();
  const std::uint64_t end = last ? file.info.size : pieces[index + 1].offset;
  const std::uint64_t new_end = last ? text.size() : pieces[index + 1].new_offset;
  ScratchOutput out(buffers.output, text, piece.new_offset, unsynced);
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
  if (out.written() != new_end - piece.new_offset) return Error{Step::kChangedMeanwhile};
  return std::nullopt;
}

template <class Use>
Status Rewriter::each_block(const Opened& file, std::uint64_t from, std::uint64_t to,
                            std::vector<char>& buffer, Use use) {
  BlockReader blocks(fs_, file.input.file, from, to, buffer, Step::kChangedMeanwhile);
  for (;;) {
    auto got = blocks.next();
    if (!got.ok()) return got.error();
    const std::span<const char> bytes = got.value().bytes();
    if (bytes.empty()) return std::nullopt;
    Status failed = use(blocks.offset(),
                        std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    Status lost = got.value().lost();
    if (file.held && !fs_.still_ours(file.input)) return Error{Step::kInUse};
    if (lost) {
      // Cut short by another program, or a disk that failed under it.
      if (Status changed = still_as_opened(file)) return changed;
      return lost;
    }
    if (failed) return failed;
  }
}

Status Rewriter::still_as_opened(const Opened& file) {
  // A file that keeps growing is not chased.
  auto now = fs_.stat(file.input.file);
  if (!now.ok()) return now.error();
  if (!(now.value().stamp == file.info.stamp)) return Error{Step::kChangedMeanwhile};
  return std::nullopt;
}

}  // namespace blentwick
