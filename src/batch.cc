#include "batch.h"

#include <algorithm>
#include <utility>

namespace blentwick {
namespace {

// A batch's bounds keep the descriptors held, and the work lost to a
// failing sync, small.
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

}  // namespace

Batch::Batch(FileSystem& fs, const File& directory, Progress& progress)
    : fs_(fs),
      directory_(directory),
      progress_(progress),
      most_files_(batch_files(fs.most_open_files())) {}

void Batch::begin(const std::string& name) {
  current_ = name;
  current_shown_ = false;
  if (files_.empty()) show_current();
}

void Batch::show_current() {
  if (current_shown_) return;
  progress_.start(current_);
  current_shown_ = true;
}

bool Batch::holds(const FileStamp& stamp) const {
  return std::any_of(files_.begin(), files_.end(),
                     [&](const Entry& entry) { return same_file(entry.file.info.stamp, stamp); });
}

bool Batch::has_room_for(std::uint64_t bytes) const {
  return files_.empty() || add_saturated(bytes_, bytes) <= kBatchBytes;
}

void Batch::make_way() {
  finish();
  show_current();
}

void Batch::add(RewrittenFile file) {
  const bool named = file.new_text && file.new_text->named();
  bytes_ = add_saturated(bytes_, file.new_text ? file.new_text->size() : 0);
  files_.push_back({std::move(file), current_shown_, std::nullopt});
  // Only one named scratch file can be made at a time; a batch of files
  // that all failed has nothing to wait for.
  const bool waiting = std::any_of(files_.begin(), files_.end(), [](const Entry& entry) {
    return entry.file.new_text.has_value();
  });
  if (named || !waiting || files_.size() >= most_files_ || bytes_ >= kBatchBytes) finish();
}

void Batch::finish() {
  // A new text alone is synced alone: the file system may hold other
  // programs' writes.
  const auto unnamed = std::count_if(files_.begin(), files_.end(), [](const Entry& entry) {
    return entry.file.new_text && !entry.file.new_text->named();
  });
  const bool durable = unnamed > 1 && fs_.sync_file_system(directory_);
  for (Entry& entry : files_) {
    if (entry.file.new_text) put_in_place(entry, durable);
    if (!entry.shown) progress_.start(entry.file.name);
    const RewrittenFile& file = entry.file;
    // Other names of a file renamed over keep its old text.
    const bool renamed_over = !file.untouched && !file.error;
    const std::uint64_t other_names = renamed_over && file.info.links > 1 ? file.info.links - 1 : 0;
    progress_.complete({file.name, file.changes, file.error, entry.late_problem, other_names});
  }
  files_.clear();
  bytes_ = 0;
}

void Batch::put_in_place(Entry& entry, bool durable) {
  RewrittenFile& file = entry.file;
  const bool named_from_start = file.new_text->named();
  Status failed = durable ? std::nullopt : file.new_text->sync();
  bool replaced = false;
  {
    // From here to the rename "temp.fil" has a name: no break may leave it.
    BreaksHeld held;
    if (!failed) failed = file.new_text->name(file.input);
    if (!failed) failed = last_look(file);
    if (!failed) {
      renamed_any_ = true;
      failed = replace(entry);
      replaced = !failed;
    }
    // A new text that was not put in place goes, with its name.
    file.new_text.reset();
    file.input = File();
  }
  file.error = failed;
  // Made durable before another "temp.fil" is named: a power cut would
  // otherwise find the next one beside a rename that it undid.
  if (replaced && named_from_start) entry.late_problem = fs_.sync_directory(directory_);
}

// Renames the new text over the file, then checks that the name leads to
// it: another program may have put a file of its own in the place of
// "temp.fil" in the instant before the rename. That cannot be undone, but
// it must not pass for the new text. A program that opened the file for
// writing in that instant writes to the old text, which no name leads to
// any more: that is told too.
Status Batch::replace(Entry& entry) {
  RewrittenFile& file = entry.file;
  auto written = fs_.stat(file.new_text->scratch().file);
  if (!written.ok()) return written.error();
  if (Status failed = file.new_text->put_in_place(file.input, file.name)) return failed;
  if (file.leased && fs_.lease_broken(file.input))
    entry.late_problem = Error{Step::kOpenedAsReplaced};
  auto there = fs_.stat_name(file.name);
  if (!there.ok() || !same_file(there.value(), written.value().stamp))
    return Error{Step::kReplacedWhileRenamed};
  return std::nullopt;
}

// The name must still lead to the file that was read, as it was, and no
// other program may have asked to write to it. What another program does
// between this and the rename is not seen.
Status Batch::last_look(const RewrittenFile& file) {
  if (file.leased && fs_.lease_broken(file.input)) return Error{Step::kInUse};
  auto now = fs_.stat_name(file.name);
  if (!now.ok()) return now.error();
  if (!(now.value() == file.info.stamp)) return Error{Step::kChangedMeanwhile};
  return std::nullopt;
}

}  // namespace blentwick
