/*
 * A file system held in memory for the tests, whose files are Nodes shared by name through names_,
 * and by test-given inode through inodes_ while they are being added. Each open gets a real
 * descriptor of the empty anchor file; open_ maps that descriptor to what it stands for, which is
 * how every method taking a File finds its node. Recorded steps go through record(), which appends
 * to steps_ and then asks fault(); queries ask fault() alone. scratch_named_ and new_files_ follow
 * the new texts from create through name_scratch to keep_as, replace or discard.
 */
#include "recording_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "system_files.h"

namespace blentwick::testing {

// The anchor gives hold() a real file to open; its emptiness keeps any real read of it harmless.
RecordingFileSystem::RecordingFileSystem() { write_file(anchors_.file("anchor"), ""); }

void RecordingFileSystem::add(const std::string& name, const std::string& text, int inode) {
  // A nonzero inode joins names to one node. add("a.hc", "x", 7) then add("b.hc", "y", 7) leaves
  // both names on one node of text "x" with links 2; the second text is ignored.
  std::shared_ptr<Node>& node = inode != 0 ? inodes_[inode] : names_[name];
  if (!node) {
    node = std::make_shared<Node>();
    node->text = text;
    node->id = next_id_++;
    node->changed = clock_++;
  } else {
    ++node->links;
  }
  names_[name] = node;
}

std::string RecordingFileSystem::text(const std::string& name) const {
  // An unknown name throws std::out_of_range from map::at.
  return names_.at(name)->text;
}

std::vector<std::string> RecordingFileSystem::names() const {
  std::vector<std::string> names;
  // std::map keeps the names sorted, so tests can compare against a sorted list.
  for (const auto& [name, node] : names_) names.push_back(name);
  return names;
}

Status RecordingFileSystem::fault(const std::string& step) {
  const std::lock_guard<std::mutex> locked(failures_lock_);
  // An out-of-memory step throws only once, because it is erased as it fires.
  if (out_of_memory_.erase(step) > 0) throw std::bad_alloc();
  auto failure = failures_.find(step);
  if (failure == failures_.end()) return std::nullopt;
  // The count is checked before it is decremented. With after 2, the step succeeds twice and fails
  // on the third ask; the failure is then erased, so later asks succeed.
  if (failure->second.after-- > 0) return std::nullopt;
  Error error = failure->second.error;
  failures_.erase(failure);
  return error;
}

Status RecordingFileSystem::record(const std::string& step) {
  // The step is appended before its fault is looked up, so a step that fails still shows in
  // steps().
  steps_.push_back(step);
  return fault(step);
}

File RecordingFileSystem::hold(Open open) {
  SystemFileSystem real;
  auto anchor = real.open_input(anchors_.file("anchor"));
  if (!anchor.ok()) throw std::runtime_error("could not open the anchor");
  // Descriptor numbers are reused once closed, and a later hold overwrites the entry for a reused
  // number.
  open_[anchor.value().file.native()] = std::move(open);
  return std::move(anchor.value().file);
}

const RecordingFileSystem::Open& RecordingFileSystem::of(const File& file) const {
  return open_.at(file.native());
}

Result<std::vector<DirectoryEntry>> RecordingFileSystem::list_files() {
  // Listing is a query: it can fail but is never recorded.
  if (Status failed = fault("list")) return *failed;
  std::vector<DirectoryEntry> files;
  for (const auto& [name, node] : names_) files.push_back({name});
  return files;
}

Result<std::optional<FileStamp>> RecordingFileSystem::look_up(const std::string& name) {
  auto found = names_.find(name);
  if (found == names_.end()) return std::optional<FileStamp>();
  const Node& node = *found->second;
  // The extra 1 makes this stamp differ from the one stat() gave for the same node, as if another
  // program had replaced the file under its name.
  const std::int64_t changed = node.changed + (changed_before_rename.contains(name) ? 1 : 0);
  return std::optional<FileStamp>(FileStamp{1, node.id, node.text.size(), changed, changed});
}

bool RecordingFileSystem::still_ours(const Input& input) {
  const std::lock_guard<std::mutex> locked(texts_lock_);
  auto asked = taken_back_after.find(of(input.file).for_name);
  // With a count of 1, the first ask returns true and leaves 0; every ask after that returns
  // false. A name with no entry is always still ours.
  return asked == taken_back_after.end() || asked->second-- > 0;
}

bool RecordingFileSystem::hold_again(Input& input) {
  const std::lock_guard<std::mutex> locked(texts_lock_);
  // Erasing the entry makes every later still_ours() for this name true.
  taken_back_after.erase(of(input.file).for_name);
  return true;
}

Result<Input> RecordingFileSystem::open_input(const std::string& name) {
  if (Status failed = record("open " + name)) return *failed;
  // The step is recorded before names_.at, so opening an unknown name records it and then throws.
  Input input(hold({names_.at(name), name, false}), true);
  if (unleased.contains(name)) {
    input.leased = false;
    input.unheld = Error{Step::kLeaseNotOwner};
  }
  return input;
}

Result<File> RecordingFileSystem::open_to_read(const std::string& name) {
  if (Status failed = record("open to read " + name)) return *failed;
  return hold({names_.at(name), name, false});
}

Status RecordingFileSystem::may_write(const Input&, const FileInfo&, const std::string& name) {
  // An unwritable name is refused before any told failure is looked up.
  if (unwritable.contains(name)) return Error{Step::kNoPermission};
  return fault("may write " + name);
}

Status RecordingFileSystem::may_hold(const Input& input, const FileInfo&) {
  // The error stored on the input by open_input comes first.
  if (input.unheld) return input.unheld;
  if (!input.leased && unleased.contains(of(input.file).for_name))
    return Error{Step::kLeaseNotOwner};
  return std::nullopt;
}

Result<FileInfo> RecordingFileSystem::stat(const File& file) {
  if (Status failed = fault("stat " + of(file).for_name)) return *failed;
  const std::lock_guard<std::mutex> locked(texts_lock_);
  const Node& node = *of(file).node;
  FileInfo info;
  info.regular = true;
  info.size = node.text.size();
  info.links = node.links;
  // The stamp uses the same fields as look_up's, so the two match unless changed_before_rename
  // adds its 1.
  info.stamp = {1, node.id, node.text.size(), node.changed, node.changed};
  return info;
}

Result<InputView> RecordingFileSystem::read_at(const File& file, std::uint64_t offset,
                                               std::size_t size, std::span<char> buffer) {
  if (Status failed = fault("read " + of(file).for_name)) return *failed;
  const std::lock_guard<std::mutex> locked(texts_lock_);
  const Open& open = of(file);
  Node& node = *open.node;
  // An offset past the end reads nothing. With text of 10 bytes, offset 8 and size 5, from is 8
  // and got is 2.
  const std::size_t from = std::min<std::size_t>(offset, node.text.size());
  const std::size_t got = std::min(size, node.text.size() - from);
  std::copy_n(node.text.data() + from, got, buffer.data());
  // The append happens after the copy, so this read still returns the old bytes; only later stat
  // or read calls see "appended" and the new stamp. The name is erased, so this happens once.
  if (from + got == node.text.size() && changed_after_count.erase(open.for_name) > 0) {
    node.text += "appended";
    node.changed = clock_++;
  }
  return InputView({buffer.data(), got});
}

Result<Scratch> RecordingFileSystem::create(const File& input, bool named) {
  const std::string& name = of(input).for_name;
  // The refusal is noted, not recorded, so no "create" step appears and no told failure is used
  // up.
  if (new_files_ >= new_files_allowed) {
    note("no inode for " + name);
    Error full{Step::kCreate, ENOSPC};
    full.short_of_resources = true;
    return full;
  }
  if (named) {
    if (scratch_named_) ADD_FAILURE() << "a second temp.fil, for " << name;
    scratch_named_ = true;
  }
  if (Status failed = record("create " + name)) {
    // A failed create leaves no temp.fil standing, so scratch_named_ is reset.
    if (named) scratch_named_ = false;
    return *failed;
  }
  if (Status failed = fault("reserve " + name)) {
    if (named) scratch_named_ = false;
    return *failed;
  }
  ++new_files_;
  auto node = std::make_shared<Node>();
  node->id = next_id_++;
  Scratch scratch{hold({node, name, true, named})};
  // A new text starts empty, with size and change time 0.
  scratch.info.stamp = {1, node->id, 0, 0, 0};
  return scratch;
}

Result<std::optional<Scratch>> RecordingFileSystem::create_unnamed(const File& input,
                                                                   const FileInfo&, std::uint64_t) {
  // No step is recorded when unnamed files are off.
  if (!makes_unnamed_files) return std::optional<Scratch>();
  auto scratch = create(input, false);
  if (!scratch.ok()) return scratch.error();
  return std::optional<Scratch>(std::move(scratch.value()));
}

Result<Scratch> RecordingFileSystem::create_named(const File& input, std::uint64_t) {
  return create(input, true);
}

Result<std::size_t> RecordingFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                                  std::span<const char> bytes) {
  if (Status failed = fault("write " + of(scratch.file).for_name)) return *failed;
  const std::lock_guard<std::mutex> locked(texts_lock_);
  std::string& text = of(scratch.file).node->text;
  // Writing past the end grows the text with null bytes. Three bytes at offset 5 into an empty
  // text make it 8 bytes, the first five '\0'.
  if (text.size() < offset + bytes.size()) text.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes.size();
}

Status RecordingFileSystem::sync_all() { return record("sync all"); }

Status RecordingFileSystem::sync(const Scratch& scratch) {
  return record("sync " + of(scratch.file).for_name);
}

Status RecordingFileSystem::name_scratch(Scratch& scratch) {
  if (scratch_named_) ADD_FAILURE() << "a second temp.fil, for " << of(scratch.file).for_name;
  if (Status failed = record("name " + of(scratch.file).for_name)) return failed;
  open_.at(scratch.file.native()).named = true;
  scratch_named_ = true;
  return std::nullopt;
}

Status RecordingFileSystem::keep_as(Scratch& scratch, bool named, const std::string& name) {
  if (named != of(scratch.file).named) ADD_FAILURE() << "kept as named " << named << ": " << name;
  // A taken name is refused before the step is recorded, so it never consumes a told failure.
  if (names_.contains(name)) {
    Error taken{Step::kNameCopy, EEXIST};
    taken.name_taken = true;
    return taken;
  }
  if (Status failed = record("keep " + of(scratch.file).for_name + " as " + name)) return failed;
  names_[name] = of(scratch.file).node;
  --new_files_;
  if (named) scratch_named_ = false;
  // An empty File releases the descriptor; discard() treats its -1 as a text already let go.
  scratch.file = File();
  return std::nullopt;
}

Result<bool> RecordingFileSystem::link(const std::string& name, const std::string& as) {
  // An existing target returns false without recording or failing.
  if (names_.contains(as)) return false;
  if (Status failed = record("link " + name + " as " + as)) return *failed;
  std::shared_ptr<Node> file = names_.at(name);
  ++file->links;
  names_[as] = file;
  return true;
}

Status RecordingFileSystem::rename_over(const std::string& from, const std::string& to) {
  if (Status failed = record("rename " + from + " over " + to)) return failed;
  std::shared_ptr<Node>& over = names_[to];
  // names_[to] creates the entry when `to` is absent, with nothing to unlink.
  if (over) --over->links;
  over = names_.at(from);
  names_.erase(from);
  return std::nullopt;
}

void RecordingFileSystem::remove(const std::string& name) {
  // Removal cannot fail here; a name that does not exist is only noted.
  note("remove " + name);
  if (auto found = names_.find(name); found != names_.end()) {
    --found->second->links;
    names_.erase(found);
  }
}

Status RecordingFileSystem::replace(Scratch& scratch, Input&, const std::string& name) {
  if (!of(scratch.file).named) ADD_FAILURE() << "renamed before it was named: " << name;
  if (Status failed = record("replace " + name)) return failed;
  std::shared_ptr<Node> old = names_.at(name);
  --old->links;
  // The old node stays alive while the input's Open still holds it, so reads through that
  // descriptor go on seeing the old text.
  old->changed = clock_++;
  std::shared_ptr<Node> replacement = of(scratch.file).node;
  replacement->changed = clock_++;
  names_[name] = replacement;
  --new_files_;
  // The named new text now bears the file's name, so temp.fil no longer stands.
  scratch_named_ = false;
  scratch.file = File();
  return std::nullopt;
}

void RecordingFileSystem::discard(Scratch& scratch, bool named) {
  // Only a rename, or a discard, lets go of the file here.
  if (scratch.file.native() == -1) {
    ADD_FAILURE() << "a new text discarded after its rename";
    return;
  }
  if (named != of(scratch.file).named) ADD_FAILURE() << "discarded as named " << named;
  note("discard " + of(scratch.file).for_name);
  if (named) scratch_named_ = false;
  // new_files_ drops here as in keep_as and replace, so one of the three ends each new text.
  --new_files_;
  scratch.file = File();
}

Status RecordingFileSystem::sync_directory() { return record("sync the directory"); }

}  // namespace blentwick::testing
