#include "batch.h"

#include <algorithm>
#include <utility>

#include "breaks.h"

namespace blentwick {
namespace {

// A batch's bounds keep the descriptors held, and the work lost to a
// failing sync, small.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;

// As many files as a quarter of the descriptors allow, each holding two:
// the old texts that the batches leave have the other half. At least one.
std::size_t batch_files(std::size_t descriptors) {
  return std::clamp<std::size_t>(descriptors / 4, 1, kBatchFiles);
}

// The name of the `number`th numbered backup of `name`, as the Unix tools
// name them.
std::string numbered_name(const std::string& name, std::uint64_t number) {
  return name + ".~" + std::to_string(number) + "~";
}

// How many numbers past the highest that stood are tried for a numbered
// backup, when other programs take them meanwhile.
constexpr int kNumberTries = 100;

// How many files of `files` have a new text that waits to be put in place.
std::size_t waiting(const std::vector<Script>& files) {
  return static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const Script& file) {
    return std::holds_alternative<Ready>(file.state);
  }));
}

// Whether the file's new text waits as "temp.fil" itself, named from the
// start.
bool named_from_start(const Script& file) {
  const auto* ready = std::get_if<Ready>(&file.state);
  return ready != nullptr && ready->new_text.named();
}

}  // namespace

std::map<std::string, std::uint64_t> numbered_backups(const std::vector<DirectoryEntry>& files) {
  std::map<std::string, std::uint64_t> highest;
  for (const DirectoryEntry& file : files) {
    const std::string& name = file.name;
    // NAME.~N~: N in decimal digits, with no leading zero.
    if (name.size() < 5 || name.back() != '~') continue;
    const std::size_t mark = name.rfind(".~", name.size() - 2);
    if (mark == std::string::npos || mark == 0) continue;
    const std::string_view digits(name.data() + mark + 2, name.size() - mark - 3);
    if (digits.empty() || digits.size() > 18 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::uint64_t& number = highest[name.substr(0, mark)];
    number = std::max<std::uint64_t>(number, std::stoull(std::string(digits)));
  }
  return highest;
}

Batch::Batch(FileSystem& fs, FileListener& listener, Rewriter& rewriter, std::size_t descriptors,
             Backups backups)
    : fs_(fs),
      listener_(listener),
      descriptors_(descriptors),
      most_files_(batch_files(descriptors)),
      backups_(std::move(backups)),
      old_texts_(fs, listener, rewriter) {}

std::size_t Batch::descriptors_held() const { return 2 * waiting(files_) + old_texts_.size(); }

void Batch::begin(const std::string& name) {
  listener_.taken_up(name);
  // The file holds two descriptors while it waits, and a copy of an old
  // text one more: the oldest old text that no program wrote to goes
  // first, then the batch's files become old texts, holding one each; the
  // oldest written to is kept only where nothing else is left.
  while (descriptors_held() + 3 > descriptors_) {
    if (old_texts_.let_go_of_oldest_unwritten()) continue;
    if (waiting(files_) > 0) {
      finish();
      continue;
    }
    if (old_texts_.empty()) break;
    old_texts_.let_go_of_oldest();
  }
}

bool Batch::opened(const FileStamp& stamp, std::uint64_t size) {
  const bool itself = std::any_of(files_.begin(), files_.end(), [&](const Script& file) {
    return same_file(file.info.stamp, stamp);
  });
  if (itself || !has_room_for(size)) make_way();
  return itself;
}

void Batch::writing(std::uint64_t bytes) {
  if (!has_room_for(bytes)) make_way();
}

bool Batch::short_of_resources() {
  if (files_.empty() && old_texts_.empty()) return false;
  make_way();
  return true;
}

bool Batch::has_room_for(std::uint64_t bytes) const {
  return files_.empty() || add_saturated(bytes_, bytes) <= kBatchBytes;
}

void Batch::make_way() {
  finish();
  old_texts_.let_go_of_unwritten();
}

void Batch::add(Script file) {
  const auto* ready = std::get_if<Ready>(&file.state);
  // Only one named scratch file can be made at a time; a batch of files
  // that all failed has nothing to wait for.
  const bool named = named_from_start(file);
  bytes_ = add_saturated(bytes_, ready != nullptr ? ready->new_text.size() : 0);
  files_.push_back(std::move(file));
  if (named || waiting(files_) == 0 || files_.size() >= most_files_ || bytes_ >= kBatchBytes)
    finish();
}

void Batch::make_durable() {
  if (waiting(files_) > 1 && !fs_.sync_all()) return;
  for (Script& file : files_) {
    auto* ready = std::get_if<Ready>(&file.state);
    if (ready == nullptr) continue;
    if (Status failed = ready->new_text.sync()) file.state = LeftAlone{*failed};
  }
}

void Batch::finish() {
  make_durable();
  // A new text named from the start is a batch of its own.
  const bool named = std::any_of(files_.begin(), files_.end(), named_from_start);
  {
    // From the first name to the last rename, "temp.fil" has a name at
    // times: no break may leave it. Breaks are held once for the batch.
    BreaksHeld held;
    for (Script& file : files_)
      if (std::holds_alternative<Ready>(file.state)) put_in_place(file);
  }
  for (Script& file : files_) {
    // Made durable before another "temp.fil" is named: a power cut would
    // otherwise find the next one beside a rename that it undid.
    if (auto* replaced = std::get_if<Replaced>(&file.state); replaced != nullptr && named)
      replaced->problem = fs_.sync_directory();
    listener_.dealt_with(file);
  }
  files_.clear();
  bytes_ = 0;
}

Status Batch::close() {
  finish();
  Status failed;
  if (renamed_any_) failed = fs_.sync_directory();
  old_texts_.let_go_of_all();
  return failed;
}

void Batch::put_in_place(Script& file) {
  Ready& ready = std::get<Ready>(file.state);
  Status failed = ready.new_text.name();
  if (!failed) failed = last_look(file, ready);
  BackedUp backup;
  if (!failed && backups_.control != BackupControl::kNone) {
    auto backed_up = back_up(file);
    if (backed_up.ok())
      backup = std::move(backed_up.value());
    else
      failed = backed_up.error();
  }
  if (!failed) {
    renamed_any_ = true;
    failed = replace(file, ready);
  }
  const bool held = ready.input.file.native() != -1;  // where the system has not let go of it
  if (failed && failed->step == Step::kReplacedWhileRenamed) {
    // Another program's file took the name: the old text, which no name
    // but its backup leads to any more, is kept as any other would be.
    if (held) old_texts_.hold(file.name, std::move(ready.input), backup.name, true);
    file.state = Replaced{0, failed};
    return;
  }
  if (failed) {
    // The new text goes, with its name, and the input is let go of.
    file.state = LeftAlone{*failed};
    return;
  }
  if (held) old_texts_.hold(file.name, std::move(ready.input), backup.name);
  // Its other names, as it was opened, keep the old text: a backup that
  // was one of them already is none of those.
  const std::uint64_t other_names = file.info.links - 1 - (backup.stood ? 1 : 0);
  file.state = Replaced{ready.changes, std::nullopt, std::move(backup.name), other_names};
}

Result<Batch::BackedUp> Batch::back_up(const Script& file) {
  const BackupControl control = backups_.control;
  const auto highest = backups_.highest.find(file.name);
  const std::uint64_t numbered_before = highest == backups_.highest.end() ? 0 : highest->second;
  if (control != BackupControl::kNumbered &&
      (control != BackupControl::kExisting || numbered_before == 0)) {
    const std::string simple = file.name + backups_.suffix;
    // Where it is another name of the file already, it holds the old text
    // as it is; a rename onto it would do nothing, and leave the name it
    // came from behind.
    if (leads_to(simple, file.info.stamp)) return BackedUp{simple, true};
    auto linked = fs_.link(file.name, simple);
    if (!linked.ok()) return linked.error();
    if (linked.value()) return BackedUp{simple};
    if (control == BackupControl::kSimple) {
      if (Status failed = back_up_over(file.name, simple)) return *failed;
      return BackedUp{simple};
    }
  }
  // Taken, though free as the run began: other programs make names too.
  for (std::uint64_t number = numbered_before + 1; number <= numbered_before + kNumberTries;
       ++number) {
    const std::string numbered = numbered_name(file.name, number);
    auto linked = fs_.link(file.name, numbered);
    if (!linked.ok()) return linked.error();
    if (linked.value()) {
      backups_.highest[file.name] = number;
      return BackedUp{numbered};
    }
  }
  return Error{Step::kNoNameForBackup};
}

Status Batch::back_up_over(const std::string& name, const std::string& backup) {
  auto linked = fs_.link(name, kOldTextScratchName);
  if (!linked.ok()) return linked.error();
  if (!linked.value()) return Error{Step::kKeepOldText};  // taken meanwhile
  if (Status failed = fs_.rename_over(kOldTextScratchName, backup)) {
    fs_.remove(kOldTextScratchName);
    return failed;
  }
  return std::nullopt;
}

// Renames the new text over the file, then checks that the name leads to
// it: another program may have put a file of its own in the place of
// "temp.fil" in the instant before the rename. That cannot be undone, but
// it must not pass for the new text.
Status Batch::replace(Script& file, Ready& ready) {
  const FileStamp written = ready.new_text.scratch().info.stamp;
  if (Status failed = ready.new_text.put_in_place(ready.input, file.name)) return failed;
  if (!leads_to(file.name, written)) return Error{Step::kReplacedWhileRenamed};
  return std::nullopt;
}

bool Batch::leads_to(const std::string& name, const FileStamp& stamp) {
  auto there = fs_.look_up(name);
  return there.ok() && there.value() && same_file(*there.value(), stamp);
}

// The name must still lead to the file that was read, as it was, and no
// other program may have asked to write to it. What another program does
// between this and the rename is not seen.
Status Batch::last_look(const Script& file, const Ready& ready) {
  if (!fs_.still_ours(ready.input)) return Error{Step::kInUse};
  auto now = fs_.look_up(file.name);
  if (!now.ok()) return now.error();
  if (!now.value() || !(*now.value() == file.info.stamp)) return Error{Step::kChangedMeanwhile};
  return std::nullopt;
}

}  // namespace blentwick
