// The progress lines of a run, a file's problems and the summary, shown as
// the batch tells of each file, in the words of report.h.
#ifndef BLENTWICK_PROGRESS_H_
#define BLENTWICK_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "script.h"

namespace blentwick {

// The progress lines, a file's problems and the summary, with the counts
// that the exit status needs. A line's first half, "Patching NAME..... ",
// shows as soon as no file taken up before it waits to be dealt with, and
// stands while its file is worked on; its second half, the count or "left
// unchanged.", once the file was dealt with.
class Progress : public FileListener {
 public:
  Progress(StandardOutput& output, std::FILE* err) : output_(output), err_(err) {}
  // The folder whose files come next, as the user gave it ("" for the
  // current one): their names are shown in it.
  void begin_folder(std::string folder);
  void taken_up(std::string_view name) override;
  void dealt_with(const Script& file) override;
  void waiting_for_writers(std::size_t programs) override;
  void written_meanwhile(const OldTextWritten& old) override;
  // The files dealt with, their braces and those left unchanged.
  void summary();
  // Whether a file was left unchanged, or something went wrong with one
  // that was rewritten.
  bool troubled() const { return unchanged_ > 0 || late_problems_ > 0; }

 private:
  std::string first_half(std::string_view name) const;
  // Prints `text`; where it ends with the first half of a line, that is
  // written again on a continue.
  void show(const std::string& text, bool ends_unfinished);

  // A file renamed over that had more names: its first name in the run,
  // the names it had then, and how many of them the run renamed over.
  struct OldNames {
    std::string first_name;
    FileStamp stamp;
    std::uint64_t links;
    std::uint64_t renamed_over;
  };

  StandardOutput& output_;
  std::FILE* err_;
  std::string folder_;  // of the files taken up now
  // The files taken up and not yet dealt with, in order; the first one's
  // line is on the screen, unfinished.
  std::deque<std::string> waiting_;
  std::uint64_t files_ = 0;
  std::uint64_t changes_ = 0;  // made: of the files rewritten
  std::uint64_t unchanged_ = 0;
  std::uint64_t late_problems_ = 0;
  std::vector<OldNames> old_names_;
};

}  // namespace blentwick

#endif  // BLENTWICK_PROGRESS_H_
