#include "recording_file_system.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace blentwick::testing {

RecordingFileSystem::RecordingFileSystem() { write_file(anchors_.file("anchor"), ""); }

void RecordingFileSystem::add(const std::string& name, const std::string& text, int inode) {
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
  return names_.at(name)->text;
}

File RecordingFileSystem::hold(Open open) {
  SystemFileSystem real;
  auto anchor = real.open_input(anchors_.file("anchor"));
  if (!anchor.ok()) throw std::runtime_error("could not open the anchor");
  open_[anchor.value().native()] = std::move(open);
  return std::move(anchor.value());
}

const RecordingFileSystem::Open& RecordingFileSystem::of(const File& file) const {
  return open_.at(file.native());
}

Result<File> RecordingFileSystem::lock_directory() { return hold({}); }

Result<std::vector<DirectoryEntry>> RecordingFileSystem::list_files() {
  std::vector<DirectoryEntry> files;
  for (const auto& [name, node] : names_) files.push_back({name});
  return files;
}

Result<bool> RecordingFileSystem::exists(const std::string& name) { return names_.contains(name); }

Result<File> RecordingFileSystem::open_input(const std::string& name) {
  record("open " + name);
  return hold({names_.at(name), name, false});
}

Result<bool> RecordingFileSystem::lease(const File& input) {
  if (unleased.contains(of(input).for_name)) return Error{Step::kLeaseNotOwner};
  return true;
}

Status RecordingFileSystem::may_write(const File&, const std::string& name) {
  if (unwritable.contains(name)) return Error{Step::kNoPermission};
  return std::nullopt;
}

Result<FileInfo> RecordingFileSystem::stat(const File& file) {
  const Node& node = *of(file).node;
  FileInfo info;
  info.regular = true;
  info.size = node.text.size();
  info.links = node.links;
  info.stamp = {1, node.id, node.text.size(), node.changed, node.changed};
  return info;
}

Result<FileStamp> RecordingFileSystem::stat_name(const std::string& name) {
  auto found = names_.find(name);
  if (found == names_.end()) return Error{Step::kStat, ENOENT};
  const Node& node = *found->second;
  return FileStamp{1, node.id, node.text.size(), node.changed, node.changed};
}

Result<InputView> RecordingFileSystem::read_at(const File& file, std::uint64_t offset,
                                               std::size_t size, std::span<char> buffer) {
  const std::lock_guard<std::mutex> locked(texts_lock_);
  const Open& open = of(file);
  Node& node = *open.node;
  const std::size_t from = std::min<std::size_t>(offset, node.text.size());
  const std::size_t got = std::min(size, node.text.size() - from);
  std::copy_n(node.text.data() + from, got, buffer.data());
  if (from + got == node.text.size() && changed_after_count.erase(open.for_name) > 0) {
    node.text += "appended";
    node.changed = clock_++;
  }
  return InputView({buffer.data(), got});
}

Result<Scratch> RecordingFileSystem::create_scratch(const File& input) {
  const std::string& name = of(input).for_name;
  if (new_files_ >= new_files_allowed) {
    record("no inode for " + name);
    Error full{Step::kCreate, ENOSPC};
    full.short_of_resources = true;
    return full;
  }
  record("create " + name);
  ++new_files_;
  auto node = std::make_shared<Node>();
  node->id = next_id_++;
  return Scratch{hold({node, name, true}), false};
}

Result<std::size_t> RecordingFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                                  std::span<const char> bytes) {
  const std::lock_guard<std::mutex> locked(texts_lock_);
  std::string& text = of(scratch.file).node->text;
  if (text.size() < offset + bytes.size()) text.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes.size();
}

Status RecordingFileSystem::sync(const Scratch& scratch) {
  record("sync " + of(scratch.file).for_name);
  return std::nullopt;
}

bool RecordingFileSystem::sync_file_system(const File&) {
  record("sync all");
  return true;
}

Status RecordingFileSystem::name_scratch(const File&, Scratch& scratch) {
  record("name " + of(scratch.file).for_name);
  scratch.named = true;
  return std::nullopt;
}

Status RecordingFileSystem::replace(Scratch& scratch, File&, const std::string& name) {
  record("replace " + name);
  std::shared_ptr<Node> old = names_.at(name);
  --old->links;
  old->changed = clock_++;
  std::shared_ptr<Node> replacement = of(scratch.file).node;
  replacement->changed = clock_++;
  names_[name] = replacement;
  --new_files_;
  scratch.file = File();
  return std::nullopt;
}

void RecordingFileSystem::discard(Scratch& scratch) {
  if (scratch.file.native() == -1) return;
  record("discard " + of(scratch.file).for_name);
  --new_files_;
  scratch.file = File();
}

Status RecordingFileSystem::sync_directory(const File&) {
  record("sync the directory");
  return std::nullopt;
}

}  // namespace blentwick::testing
