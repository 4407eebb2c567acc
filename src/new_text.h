// The new text of one file, in the scratch file that holds it until it is
// renamed over the file: the one owner of that scratch file.
//
// States of the scratch file, and what moves it on:
//
//                 written through scratch(),       sync(), or one sync of
//                 with the file's metadata         the whole file system
//   create() ──> empty ───────────────────> written ──────────────────> synced
//                                                                         │
//                                                                  name() │
//                                                                         v
//                                        in place <──put_in_place()──── named
//
// Where the system makes no unnamed files, create() gives it named at once
// and name() names nothing: it gives it the file's access control list
// where the system sets that only then (Windows). name() and put_in_place()
// belong to the named instant, with breaks held back (batch.h). From every
// state but "in place", a failed step or the object going out of scope
// discards it: an unnamed scratch file is closed and vanishes; a named one
// is closed and "temp.fil" removed. A fatal break removes a named one
// through the platform layer.
#ifndef BLENTWICK_NEW_TEXT_H_
#define BLENTWICK_NEW_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "files.h"

namespace blentwick {

class NewText {
 public:
  // A scratch file for the input's new text of `size` bytes, with the room
  // for all of it taken before anything is written.
  static Result<NewText> create(FileSystem& fs, const File& input, std::uint64_t size);

  NewText(NewText&& other) noexcept;
  NewText& operator=(NewText&& other) noexcept;
  NewText(const NewText&) = delete;
  NewText& operator=(const NewText&) = delete;
  ~NewText();

  // For writing, and everything else done to it before it is named.
  const Scratch& scratch() const { return *scratch_; }
  std::uint64_t size() const { return size_; }
  // Whether it bears the name "temp.fil": before name(), whether the
  // system made it named.
  bool named() const { return scratch_->named; }

  // Makes what was written durable.
  Status sync();
  // Gives it the name "temp.fil", as FileSystem::name_scratch does.
  Status name(const File& input);
  // Renames "temp.fil" over `name`: from then on there is nothing to
  // discard. Where the system cannot rename over an open file, the input
  // is let go of too.
  Status put_in_place(File& input, const std::string& name);

 private:
  NewText(FileSystem& fs, Scratch scratch, std::uint64_t size)
      : fs_(&fs), scratch_(std::move(scratch)), size_(size) {}
  void discard();

  FileSystem* fs_;
  std::optional<Scratch> scratch_;  // empty once discarded or in place
  std::uint64_t size_;
};

}  // namespace blentwick

#endif  // BLENTWICK_NEW_TEXT_H_
