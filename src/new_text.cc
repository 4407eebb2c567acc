/*
 * Owns one scratch file for a file's new text and keeps, in named_, whether it bears "temp.fil"
 * and is claimed. create() tries an unnamed file first and falls back to a named one, claimed
 * while breaks are held; the write steps pass to FileSystem and stamp each error with named_.
 * scratch_ goes empty once the file is discarded, put in place or kept, so the destructor then
 * does nothing.
 */
#include "new_text.h"

#include <utility>

#include "breaks.h"

namespace blentwick {

Result<NewText> NewText::create(FileSystem& fs, const File& input, const FileInfo& info,
                                std::uint64_t size) {
  auto unnamed = fs.create_unnamed(input, info, size);
  if (!unnamed.ok()) {
    Error failed = unnamed.error();
    failed.named = false;
    return failed;
  }
  // An empty value here means the file system makes no unnamed files.
  if (unnamed.value()) return NewText(fs, std::move(*unnamed.value()), false, size);
  // "temp.fil" itself, claimed before a break may act.
  BreaksHeld held;
  auto named = fs.create_named(input, size);
  if (!named.ok()) {
    Error failed = named.error();
    failed.named = true;
    return failed;
  }
  // It is claimed while breaks are still held, so that a break never finds a named file it cannot
  // remove.
  claim_scratch(named.value());
  return NewText(fs, std::move(named.value()), true, size);
}

NewText::NewText(NewText&& other) noexcept
    : fs_(other.fs_),
      scratch_(std::exchange(other.scratch_, std::nullopt)),
      named_(other.named_),
      size_(other.size_) {}

NewText& NewText::operator=(NewText&& other) noexcept {
  if (this != &other) {
    // The scratch file this object owned is discarded before being overwritten, and exchange
    // leaves the other empty so its destructor does nothing.
    discard();
    fs_ = other.fs_;
    scratch_ = std::exchange(other.scratch_, std::nullopt);
    named_ = other.named_;
    size_ = other.size_;
  }
  return *this;
}

NewText::~NewText() { discard(); }

void NewText::discard() {
  if (!scratch_) return;
  BreaksHeld held;
  fs_->discard(*scratch_, named_);
  if (named_) release_scratch();
  scratch_.reset();
}

Result<std::size_t> NewText::write_at(std::uint64_t offset, std::span<const char> bytes) const {
  auto wrote = fs_->write_at(*scratch_, offset, bytes);
  if (!wrote.ok()) return stamped(wrote.error());
  return wrote;
}

void NewText::start_writeback() const { fs_->start_writeback(*scratch_); }

Status NewText::sync() const { return stamped(fs_->sync(*scratch_)); }

Status NewText::name() {
  if (named_) return std::nullopt;
  if (Status failed = fs_->name_scratch(*scratch_)) return stamped(*failed);
  named_ = true;
  claim_scratch(*scratch_);
  return std::nullopt;
}

Status NewText::put_in_place(Input& input, const std::string& name) {
  if (Status failed = fs_->replace(*scratch_, input, name)) return stamped(*failed);
  release_scratch();
  scratch_.reset();
  return std::nullopt;
}

Status NewText::keep_as(const std::string& name) {
  BreaksHeld held;
  if (Status failed = fs_->keep_as(*scratch_, named_, name)) return stamped(*failed);
  if (named_) release_scratch();
  scratch_.reset();
  return std::nullopt;
}

}  // namespace blentwick
