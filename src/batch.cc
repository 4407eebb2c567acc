#include "batch.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "breaks.h"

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

// As many old texts as the descriptors that a full batch leaves allow.
std::size_t old_texts(std::size_t most_open_files, std::size_t batch_files) {
  const std::size_t taken = kDescriptorsBesidesBatch + 2 * batch_files;
  return most_open_files > taken ? most_open_files - taken : 0;
}

// How long the program that wrote to an old text is waited for to close
// it, so that all it wrote is kept; then what stands is.
constexpr auto kWriterWait = std::chrono::seconds(3);
constexpr auto kWriterPoll = std::chrono::milliseconds(10);
// How often a copy is tried that a program writing meanwhile spoilt.
constexpr int kCopyTries = 3;
// The most copies of one file's old text that may stand: NAME.other,
// NAME.other.2, ...
constexpr int kMostCopies = 100;

// The name of the `number`th numbered backup of `name`, as the Unix tools
// name them.
std::string numbered_name(const std::string& name, std::uint64_t number) {
  return name + ".~" + std::to_string(number) + "~";
}

// How many numbers past the highest that stood are tried for a numbered
// backup, when other programs take them meanwhile.
constexpr int kNumberTries = 100;

// The name under which the `number`th copy of the old text of `name` is
// kept.
std::string copy_name(const std::string& name, int number) {
  std::string copy = name;
  copy.append(".other");
  if (number > 1) copy.append(".").append(std::to_string(number));
  return copy;
}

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

Batch::Batch(FileSystem& fs, const File& directory, FileListener& listener, Rewriter& rewriter,
             std::size_t most_open_files, Backups backups)
    : fs_(fs),
      directory_(directory),
      listener_(listener),
      rewriter_(rewriter),
      most_files_(batch_files(most_open_files)),
      most_old_texts_(old_texts(most_open_files, most_files_)),
      backups_(std::move(backups)) {}

void Batch::begin(const std::string& name) { listener_.taken_up(name); }

bool Batch::holds(const FileStamp& stamp) const {
  return std::any_of(files_.begin(), files_.end(),
                     [&](const Script& file) { return same_file(file.info.stamp, stamp); });
}

bool Batch::has_room_for(std::uint64_t bytes) const {
  return files_.empty() || add_saturated(bytes_, bytes) <= kBatchBytes;
}

void Batch::make_way() {
  finish();
  let_go_of_old_texts();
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
  if (waiting(files_) > 1 && !fs_.sync_all(directory_)) return;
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
      replaced->problem = fs_.sync_directory(directory_);
    listener_.dealt_with(file);
  }
  files_.clear();
  bytes_ = 0;
  // The oldest go first where the descriptors they hold are wanted.
  while (old_texts_.size() > most_old_texts_) {
    let_go(old_texts_.front());
    old_texts_.erase(old_texts_.begin());
  }
}

void Batch::let_go_of_old_texts() {
  for (OldText& old : old_texts_) let_go(old);
  old_texts_.clear();
}

void Batch::let_go(OldText& old) {
  if (fs_.still_ours(old.input)) return;
  auto now = fs_.stat(old.input.file);
  if (now.ok() && now.value().links > 0) {
    // Another name still leads to it, and to what was written. Where that
    // is its backup, the user is told: the file's name no longer holds
    // what the other program wrote.
    if (auto kept = kept_in_backup(old)) listener_.written_meanwhile(*kept);
    return;
  }
  listener_.written_meanwhile(keep(old));
}

bool Batch::writer_closed(Input& input, std::chrono::steady_clock::time_point deadline) {
  bool closed = false;
  while (!(closed = fs_.hold_again(input)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kWriterPoll);
  return closed;
}

std::optional<OldTextWritten> Batch::kept_in_backup(OldText& old) {
  auto now = fs_.stat(old.input.file);
  if (old.backup.empty() || !now.ok() || !leads_to(old.backup, now.value().stamp))
    return std::nullopt;
  OldTextWritten written{old.name, old.backup};
  written.still_open = !writer_closed(old.input, std::chrono::steady_clock::now() + kWriterWait);
  return written;
}

OldTextWritten Batch::keep(OldText& old) {
  OldTextWritten written{old.name};
  const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
  std::optional<NewText> copy;
  for (int tries = 1; !copy; ++tries) {
    const bool closed = writer_closed(old.input, deadline);
    // Past the wait, what stands is copied, though the writer has it open
    // still.
    auto made = rewriter_.copy(old.input);
    const bool last_try = tries == kCopyTries;
    if (made.ok()) {
      // A program that opened it again meanwhile may write what the copy
      // misses.
      const bool opened_again = closed && !fs_.still_ours(old.input);
      if (!opened_again || last_try) {
        copy.emplace(std::move(made.value()));
        written.still_open = !closed || opened_again;
      }
    } else if (last_try || made.error().step != Step::kChangedMeanwhile) {
      written.not_kept = made.error();
      return written;
    }
  }
  if (Status failed = copy->sync()) {
    written.not_kept = failed;
    return written;
  }
  for (int number = 1; number <= kMostCopies && written.kept_as.empty(); ++number) {
    const std::string name = copy_name(old.name, number);
    auto there = fs_.look_up(name);
    if (!there.ok()) {
      written.not_kept = there.error();
      return written;
    }
    if (there.value()) continue;
    if (Status failed = copy->keep_as(name)) {
      written.not_kept = failed;
      return written;
    }
    written.kept_as = name;
  }
  if (written.kept_as.empty()) {
    written.not_kept = Error{Step::kNoNameForCopy};
    return written;
  }
  written.not_kept = fs_.sync_directory(directory_);
  return written;
}

void Batch::put_in_place(Script& file) {
  Ready& ready = std::get<Ready>(file.state);
  Status failed = ready.new_text.name();
  if (!failed) failed = last_look(file, ready);
  std::string backup;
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
  if (failed) {
    // The new text goes, with its name, and the input is let go of.
    file.state = LeftAlone{*failed};
    return;
  }
  // The old text is held on to, where the system has not let go of it.
  if (ready.input.file.native() != -1)
    old_texts_.push_back({file.name, std::move(ready.input), backup});
  file.state = Replaced{ready.changes, std::nullopt, std::move(backup)};
}

Result<std::string> Batch::back_up(const Script& file) {
  const BackupControl control = backups_.control;
  const auto highest = backups_.highest.find(file.name);
  const std::uint64_t numbered_before = highest == backups_.highest.end() ? 0 : highest->second;
  if (control != BackupControl::kNumbered &&
      (control != BackupControl::kExisting || numbered_before == 0)) {
    const std::string simple = file.name + backups_.suffix;
    // Where it is another name of the file already, it holds the old text
    // as it is; a rename onto it would do nothing, and leave the name it
    // came from behind.
    if (leads_to(simple, file.info.stamp)) return simple;
    auto linked = fs_.link(file.name, simple);
    if (!linked.ok()) return linked.error();
    if (linked.value()) return simple;
    if (control == BackupControl::kSimple) {
      if (Status failed = back_up_over(file.name, simple)) return *failed;
      return simple;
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
      return numbered;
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
