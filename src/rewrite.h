// The rewrite of one file, up to a new text that waits to be put in place:
// open, lease, stat, the count and the plan of pieces, the scratch file and
// its room, the layout on threads, the look that the file is still as it
// was opened, and its metadata. Knows nothing of batches or the console.
#ifndef BLENTWICK_REWRITE_H_
#define BLENTWICK_REWRITE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "filter.h"
#include "new_text.h"
#include "script.h"
#include "sizes.h"

namespace blentwick {

// Why a run would leave the file open on `input` alone rather than write
// it, if it would: read-only, not this process's to write, not to be held
// against other programs' writes, or with an owner, group or set-id bits
// that a new text could not have. What a rewrite and a preview both ask.
Status refused_to_write(FileSystem& fs, const Input& input, const FileInfo& info,
                        const std::string& name);

// The new texts written before this file's, which wait to be put in place
// (a batch). A rewrite tells them what it meets as it goes, and they decide
// whether to be put in place first: they hold descriptors, inodes and
// room, and one may be this very file under another name.
class Waiting {
 public:
  virtual ~Waiting() = default;
  // The file of `stamp`, of `size` bytes, is open. Whether one of them was
  // this file under another name, and was put in place: the file changed.
  virtual bool opened(const FileStamp& stamp, std::uint64_t size) = 0;
  // A new text of `bytes` is about to be written.
  virtual void writing(std::uint64_t bytes) = 0;
  // A step fell short of descriptors, inodes or room. Whether they gave
  // back what they held, so that the step may be taken once more.
  virtual bool short_of_resources() = 0;
};

// Where a piece of a file begins, in it and in its new text, and the
// filter's state there.
struct Piece {
  std::uint64_t offset;
  std::uint64_t new_offset;
  FilterState state;
};

// Rewrites files one after the other, keeping the memory of each thread
// from one file to the next.
class Rewriter {
 public:
  explicit Rewriter(FileSystem& fs)
      : fs_(fs), cores_(std::max(std::thread::hardware_concurrency(), 1u)), buffers_(1) {}
  // The script as its rewrite leaves it: ready, left alone or untouched.
  Script rewrite(const std::string& name, Waiting& waiting);
  // A copy of the input's bytes as they are now, unchanged, with all that
  // the file carries, in a new text that waits to be kept under a name of
  // its own: the old text of a file that another program wrote to as its
  // new text took its name. Whether other programs ask to write to it
  // meanwhile is for the caller to ask; one that writes to it spoils the
  // copy.
  Result<NewText> copy(const Input& input);

 private:
  // Memory for reading windows and writing the layout, one for each thread.
  struct Buffers {
    std::vector<char> input;
    std::vector<char> output;
    Buffers();
  };
  // The file being rewritten, as it was opened.
  struct Opened {
    const Input& input;
    const FileInfo& info;
    // Whether it is to be ours throughout: a file that another program
    // asks to write to meanwhile is left alone.
    bool held = true;
  };
  // What a count finds: the size of the file's new text, its braces, and
  // whether it is laid out already.
  struct Counted {
    std::uint64_t new_size;
    std::uint64_t changes;
    bool laid_out;
  };
  decltype(Script::state) prepare(Script& file, Waiting& waiting);
  // Counts the file in one pass, noting where each piece of it begins, and
  // checks whether the layout made it.
  Result<Counted> count(const Opened& file, std::vector<Piece>& pieces);
  Result<NewText> write_new_text(const Opened& file, std::uint64_t size,
                                 const std::vector<Piece>& pieces);
  // Lays out the pieces on every core, each thread taking the next piece
  // not yet taken.
  Status lay_out(const Opened& file, const NewText& text, const std::vector<Piece>& pieces);
  Status lay_out_piece(const Opened& file, const NewText& text, const std::vector<Piece>& pieces,
                       std::size_t index, Buffers& buffers, std::atomic<std::uint64_t>& unsynced);
  // Hands `use` every byte of the input from `from` to `to`, a window at a
  // time, with its offset; stops at the first error that `use` returns, and
  // at a read that comes short or a held file no longer ours.
  template <class Use>
  Status each_block(const Opened& file, std::uint64_t from, std::uint64_t to,
                    std::vector<char>& buffer, Use use);
  // Whether the file is still as it was when it was opened: not cut short,
  // not grown, not written, so that the bytes read were its own.
  Status still_as_opened(const Opened& file);

  FileSystem& fs_;
  std::size_t cores_;  // asked of the system once, not for each file
  // The free space as last asked, less what new texts took since; nothing,
  // until it is asked.
  Result<std::optional<std::uint64_t>> free_ = std::optional<std::uint64_t>(0);
  std::vector<Buffers> buffers_;  // the main thread's first
};

}  // namespace blentwick

#endif  // BLENTWICK_REWRITE_H_
