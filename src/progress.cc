#include "progress.h"

#include <algorithm>
#include <optional>

#include "breaks.h"

namespace blentwick {

void Progress::begin_folder(std::string folder) { folder_ = std::move(folder); }

void Progress::taken_up(std::string_view name) {
  waiting_.emplace_back(name);
  if (waiting_.size() == 1) show(first_half(waiting_.front()), true);
}

std::string Progress::first_half(std::string_view name) const {
  return first_half_of_line(in_folder(folder_, name));
}

void Progress::show(const std::string& text, bool ends_unfinished) {
  // Where the line is written again on a continue, its copy is not read
  // while it changes, and a stop between the print and the copy would
  // leave the line unwritten again, or written twice.
  std::optional<BreaksHeld> held;
  if (reminders_wanted()) held.emplace();
  output_.print(text);
  remind_on_continue(ends_unfinished ? std::string_view(text).substr(text.rfind('\n') + 1)
                                     : std::string_view());
}

void Progress::dealt_with(const Script& file) {
  waiting_.pop_front();
  ++files_;
  // A file left as it was says so in place of a count, and its braces are
  // not in the run's total: only the changes made are.
  std::string text = end_of_line(file, folder_);
  std::vector<std::string> problems;
  if (const auto* left = std::get_if<LeftAlone>(&file.state)) {
    ++unchanged_;
    problems.push_back(describe(left->reason));
  } else if (const auto* replaced = std::get_if<Replaced>(&file.state)) {
    changes_ += replaced->changes;
    if (replaced->problem) {
      ++late_problems_;
      problems.push_back(describe(*replaced->problem));
    }
    // Other names of a file renamed over keep its old text: told once the
    // run knows which, as it ends.
    auto known = std::find_if(old_names_.begin(), old_names_.end(), [&](const OldNames& old) {
      return same_file(old.stamp, file.info.stamp);
    });
    if (known != old_names_.end())
      ++known->renamed_over;
    else if (replaced->other_names > 0)
      old_names_.push_back(
          {in_folder(folder_, file.name), file.info.stamp, replaced->other_names + 1, 1});
  }
  // The next line begins with this one's end, in one write, unless
  // problems are told between them.
  const bool next_now = problems.empty() && !waiting_.empty();
  if (next_now) text += first_half(waiting_.front());
  show(text, next_now);
  for (const std::string& problem : problems) report(err_, in_folder(folder_, file.name), problem);
  if (!next_now && !waiting_.empty()) show(first_half(waiting_.front()), true);
}

void Progress::waiting_for_writers(std::size_t programs) {
  output_.print(waiting_for_writers_line(programs));
}

void Progress::written_meanwhile(const OldTextWritten& old) {
  ++late_problems_;
  report(err_, in_folder(folder_, old.name), written_meanwhile_text(old, folder_));
}

void Progress::summary() {
  for (const OldNames& old : old_names_) {
    const std::uint64_t other_names = old.links - std::min(old.links, old.renamed_over);
    if (other_names > 0) report(err_, old.first_name, other_names_text(other_names));
  }
  output_.print(summary_text(files_, changes_, unchanged_));
}

}  // namespace blentwick
