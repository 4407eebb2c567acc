#include "new_text.h"

#include <utility>

#include "breaks.h"

namespace blentwick {

Result<NewText> NewText::create(FileSystem& fs, const File& input, const FileInfo& info,
                                std::uint64_t size) {
  auto unnamed = fs.create_unnamed(input, info, size);
  if (!unnamed.ok()) return unnamed.error();
  if (unnamed.value()) return NewText(fs, std::move(*unnamed.value()), size);
  // "temp.fil" itself, claimed before a break may act.
  BreaksHeld held;
  auto named = fs.create_named(input, size);
  if (!named.ok()) return named.error();
  claim_scratch(named.value());
  return NewText(fs, std::move(named.value()), size);
}

NewText::NewText(NewText&& other) noexcept
    : fs_(other.fs_), scratch_(std::exchange(other.scratch_, std::nullopt)), size_(other.size_) {}

NewText& NewText::operator=(NewText&& other) noexcept {
  if (this != &other) {
    discard();
    fs_ = other.fs_;
    scratch_ = std::exchange(other.scratch_, std::nullopt);
    size_ = other.size_;
  }
  return *this;
}

NewText::~NewText() { discard(); }

void NewText::discard() {
  if (!scratch_) return;
  BreaksHeld held;
  const bool claimed = scratch_->named;
  fs_->discard(*scratch_);
  if (claimed) release_scratch();
  scratch_.reset();
}

Status NewText::name() {
  if (scratch_->named) return std::nullopt;
  Status failed = fs_->name_scratch(*scratch_);
  if (!failed) claim_scratch(*scratch_);
  return failed;
}

Status NewText::put_in_place(Input& input, const std::string& name) {
  Status failed = fs_->replace(*scratch_, input, name);
  if (failed) return failed;
  release_scratch();
  scratch_.reset();
  return std::nullopt;
}

Status NewText::keep_as(const std::string& name) {
  BreaksHeld held;
  const bool claimed = scratch_->named;
  Status failed = fs_->keep_as(*scratch_, name);
  if (failed) return failed;
  if (claimed) release_scratch();
  scratch_.reset();
  return std::nullopt;
}

}  // namespace blentwick
