#include "new_text.h"

#include <utility>

namespace blentwick {

Result<NewText> NewText::create(FileSystem& fs, const File& input, std::uint64_t size) {
  auto scratch = fs.create_scratch(input);
  if (!scratch.ok()) return scratch.error();
  NewText text(fs, std::move(scratch.value()), size);
  if (Status failed = fs.reserve(text.scratch(), size)) return *failed;
  return text;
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
  if (scratch_) fs_->discard(*scratch_);
  scratch_.reset();
}

Status NewText::sync() { return fs_->sync(*scratch_); }

Status NewText::name(const File& input) { return fs_->name_scratch(input, *scratch_); }

Status NewText::put_in_place(File& input, const std::string& name) {
  Status failed = fs_->replace(*scratch_, input, name);
  if (!failed) scratch_.reset();
  return failed;
}

}  // namespace blentwick
