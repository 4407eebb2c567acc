#include "old_texts.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "breaks.h"
#include "new_text.h"

namespace blentwick {
namespace {

// How long the programs that wrote to old texts are waited for to close
// them, so that all they wrote is kept; then what stands is.
constexpr auto kWriterWait = std::chrono::seconds(3);
constexpr auto kWriterPoll = std::chrono::milliseconds(10);
// How often a copy is tried that a program writing meanwhile spoilt.
constexpr int kCopyTries = 3;
// The most copies of one file's old text that may stand: NAME.other,
// NAME.other.2, ...
constexpr int kMostCopies = 100;
// How many bytes of the file's name each try leaves out, where a copy's
// name is too long for the file system.
constexpr std::size_t kCutStep = 16;

// The name of the `number`th copy of the old text of `name`, the name cut
// short by `cut` bytes, at the start of a character, where the whole would
// be too long for the file system; nullopt where nothing is left of it.
std::optional<std::string> copy_name(const std::string& name, int number, std::size_t cut) {
  std::size_t kept = cut < name.size() ? name.size() - cut : 0;
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  if (kept == 0) return std::nullopt;
  std::string copy = name.substr(0, kept);
  copy.append(".other");
  if (number > 1) copy.append(".").append(std::to_string(number));
  return copy;
}

}  // namespace

void OldTexts::hold(std::string name, Input input, std::string backup, bool replaced_by_another) {
  held_.push_back({std::move(name), std::move(input), std::move(backup), replaced_by_another});
}

bool OldTexts::unwritten(const Held& old) {
  return !old.replaced_by_another && fs_.still_ours(old.input);
}

bool OldTexts::let_go_of_oldest_unwritten() {
  auto found =
      std::find_if(held_.begin(), held_.end(), [&](const Held& old) { return unwritten(old); });
  if (found == held_.end()) return false;
  held_.erase(found);
  return true;
}

void OldTexts::let_go_of_unwritten() {
  std::erase_if(held_, [&](const Held& old) { return unwritten(old); });
}

void OldTexts::let_go_of_oldest() {
  if (held_.empty()) return;
  std::vector<Held> oldest;
  oldest.push_back(std::move(held_.front()));
  held_.pop_front();
  if (unwritten(oldest.front()) || told_where_written(oldest.front())) return;
  keep_all(oldest);
}

void OldTexts::let_go_of_all() {
  std::vector<Held> written;
  for (Held& old : held_)
    if (!unwritten(old) && !told_where_written(old)) written.push_back(std::move(old));
  held_.clear();
  if (!written.empty()) keep_all(written);
}

bool OldTexts::told_where_written(const Held& old) {
  auto now = fs_.stat(old.input.file);
  if (!now.ok() || now.value().links == 0) return false;
  // Another name still leads to it, and to what was written. Where that is
  // its backup, it holds it as the user asked; any other is told of, as the
  // file's own name no longer holds what was written.
  if (!old.backup.empty()) {
    auto backup = fs_.look_up(old.backup);
    if (backup.ok() && backup.value() && same_file(*backup.value(), now.value().stamp)) return true;
  }
  OldTextWritten written{old.name};
  const std::vector<std::string> names = other_names(now.value().stamp, old.name);
  written.in_other_name = names.empty() ? std::string() : names.front();
  written.other_name_elsewhere = names.empty();
  listener_.written_meanwhile(written);
  return true;
}

std::vector<std::string> OldTexts::other_names(const FileStamp& stamp, const std::string& besides) {
  std::vector<std::string> names;
  auto listed = fs_.list_files();
  if (!listed.ok()) return names;
  for (const DirectoryEntry& entry : listed.value()) {
    if (entry.name == besides) continue;
    auto found = fs_.look_up(entry.name);
    if (found.ok() && found.value() && same_file(*found.value(), stamp))
      names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void OldTexts::keep_all(std::vector<Held>& written) {
  // A break that comes meanwhile ends the wait, and the run once what can
  // be kept is: the writers that have closed theirs first, then what stands
  // of the others.
  BreaksHeld held;
  std::vector<Held*> writing;
  for (Held& old : written) {
    if (fs_.hold_again(old.input))
      listener_.written_meanwhile(keep(old, true));
    else
      writing.push_back(&old);
  }
  if (writing.empty()) return;
  listener_.waiting_for_writers(writing.size());
  const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
  while (!writing.empty() && std::chrono::steady_clock::now() < deadline && !break_waiting()) {
    std::this_thread::sleep_for(kWriterPoll);
    std::erase_if(writing, [&](Held* old) {
      if (!fs_.hold_again(old->input)) return false;
      listener_.written_meanwhile(keep(*old, true));
      return true;
    });
  }
  for (Held* old : writing) listener_.written_meanwhile(keep(*old, false));
}

OldTextWritten OldTexts::keep(Held& old, bool writer_closed) {
  OldTextWritten written{old.name};
  written.replaced_by_another = old.replaced_by_another;
  std::optional<NewText> copy;
  for (int tries = 1; !copy; ++tries) {
    auto made = rewriter_.copy(old.input);
    const bool last_try = tries == kCopyTries;
    if (made.ok()) {
      // A program that opened it again meanwhile may write what the copy
      // misses.
      const bool opened_again = writer_closed && !fs_.still_ours(old.input);
      if (!opened_again || last_try) {
        copy.emplace(std::move(made.value()));
        written.still_open = !writer_closed || opened_again;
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
  // Each name is given only where nothing bears it, in one step.
  std::size_t cut = 0;
  for (int number = 1; number <= kMostCopies && written.kept_as.empty();) {
    const auto name = copy_name(old.name, number, cut);
    if (!name) break;
    const Status failed = copy->keep_as(*name);
    if (!failed) {
      written.kept_as = *name;
    } else if (failed->name_too_long) {
      cut += kCutStep;  // a shorter one, the same number
    } else if (failed->name_taken) {
      ++number;
    } else {
      written.not_kept = failed;
      return written;
    }
  }
  if (written.kept_as.empty()) {
    written.not_kept = Error{Step::kNoNameForCopy};
    return written;
  }
  written.not_kept = fs_.sync_directory();
  return written;
}

}  // namespace blentwick
