// The new text of one file, in the scratch file that holds it until it is
// renamed over the file: the one owner of that scratch file, and the one
// that claims it for a break to remove while it bears the name "temp.fil"
// (breaks.h).
//
// States of the scratch file, and what moves it on:
//
//                 written through scratch(),        made durable with
//                 with the file's metadata          the batch's others
//   create() ──> empty ───────────────────> written ──────────────────> durable
//                                                                          │
//                                                                   name() │
//                                                                          v
//                                         in place <──put_in_place()──── named
//
// Where the file system makes no unnamed files, create() gives it named,
// and claimed, at once, and name() names nothing. name() and
// put_in_place() belong to the named instant, with breaks held back
// (batch.h). From every state but "in place", a failed step or the object
// going out of scope discards it: an unnamed scratch file is closed and
// vanishes; a named one is closed, "temp.fil" removed and the claim
// released. A fatal break removes a claimed one through the platform
// layer.
#ifndef BLENTWICK_NEW_TEXT_H_
#define BLENTWICK_NEW_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "files.h"

namespace blentwick {

class NewText {
 public:
  // A scratch file for the new text of `size` bytes of the input, as
  // `info` found it, with the room for all of it taken before anything is
  // written where the file system can.
  static Result<NewText> create(FileSystem& fs, const File& input, const FileInfo& info,
                                std::uint64_t size);

  NewText(NewText&& other) noexcept;
  NewText& operator=(NewText&& other) noexcept;
  NewText(const NewText&) = delete;
  NewText& operator=(const NewText&) = delete;
  ~NewText();

  // For what the file system does to it before it is named.
  const Scratch& scratch() const { return *scratch_; }
  std::uint64_t size() const { return size_; }
  // Whether it bears the name "temp.fil": before name(), whether it was
  // made named.
  bool named() const { return named_; }

  // The steps on the scratch file, as FileSystem's, with the error of one
  // that failed telling whether it bears the name "temp.fil". write_at()
  // and start_writeback() may come from several threads at once.
  Result<std::size_t> write_at(std::uint64_t offset, std::span<const char> bytes) const;
  void start_writeback() const;
  Status sync() const;
  // Gives it the name "temp.fil", as FileSystem::name_scratch does, and
  // claims it. Breaks are held back.
  Status name();
  // Renames "temp.fil" over `name`: from then on there is nothing to
  // discard, and nothing claimed. Where the system cannot rename over an
  // open file, the input is let go of too. Breaks are held back.
  Status put_in_place(Input& input, const std::string& name);
  // Gives it the name `name`, which nothing may bear, for good, as
  // FileSystem::keep_as does: from then on there is nothing to discard,
  // and nothing claimed.
  Status keep_as(const std::string& name);

 private:
  NewText(FileSystem& fs, Scratch scratch, bool named, std::uint64_t size)
      : fs_(&fs), scratch_(std::move(scratch)), named_(named), size_(size) {}
  void discard();
  // The error of a step on the scratch file, as it stands.
  Error stamped(Error error) const {
    error.named = named_;
    return error;
  }
  Status stamped(Status status) const {
    if (status) return stamped(*status);
    return status;
  }

  FileSystem* fs_;
  std::optional<Scratch> scratch_;  // empty once discarded or in place
  bool named_;                      // claimed for a break to remove, too
  std::uint64_t size_;
};

}  // namespace blentwick

#endif  // BLENTWICK_NEW_TEXT_H_
