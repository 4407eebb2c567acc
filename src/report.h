// Every text that the user reads, worded here once: the banner, the usage
// and version texts and the argument error; the progress lines and the
// summary on standard output, kept with the first failure to write it; and
// the problem lines on standard error, as "blentwick: NAME: what failed:
// reason". Where the systems differ, the texts go by console.h's kSystem.
#ifndef BLENTWICK_REPORT_H_
#define BLENTWICK_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "script.h"

namespace blentwick {

// The banner, which ends with the warning, and the warning alone.
std::string banner();
std::string_view warning();
// What is printed when the user stops at the key.
inline constexpr std::string_view kExiting = "Exiting.\n";
// The usage text of --help, and the version text of --version.
std::string usage();
std::string version_text();
// Another spelling of --help that the system's users type ("/?" on
// Windows), or nullptr.
const char* system_help_option();
// The complaint about a folder given to the filter, which takes none.
std::string filter_takes_no_folder(std::string_view folder);
// The complaint about an option that the program does not know, in the
// words of the Unix tools, with where to look.
std::string unknown_option(std::string_view option);
// The complaint about two options that do not go together.
std::string options_apart(std::string_view first, std::string_view second);
// The complaint about an option that goes only with another one.
std::string option_wants(std::string_view option, std::string_view other);
// The complaint about a number of lines of context that is none.
std::string invalid_context(std::string_view word);
// The complaint about an option that wants a word after it, and has none.
std::string missing_argument(std::string_view option);
// The complaint about a word that names no way of backing up, given by
// `where` (an option, or a variable of the environment), with the `valid`
// ones.
std::string invalid_backup_word(std::string_view word, std::string_view where,
                                const std::vector<std::string_view>& valid);
// The complaint about a suffix that would make each backup a script.
std::string suffix_makes_scripts(std::string_view suffix);

// Standard output, written out after each piece so that a progress line
// stands on the terminal while its file is rewritten. A failure is kept,
// not acted on: the files come first.
class StandardOutput {
 public:
  explicit StandardOutput(std::FILE* out) : out_(out) {}
  void print(std::string_view text);
  int error() const { return error_; }

 private:
  std::FILE* out_;
  int error_ = 0;
};

// What failed, in the user's words, and the system's reason where it has
// one: "could not write temp.fil: No space left on device". A scratch file
// that bears no name is `unnamed`.
std::string describe(const Error& error, std::string_view unnamed = "its new text");

// A line on standard error: "blentwick: " and the problem.
void complain(std::FILE* err, const std::string& problem);
// A problem with the file, or directory, `name`, shown safely.
void report(std::FILE* err, std::string_view name, const std::string& text);
void report(std::FILE* err, std::string_view name, const Error& error);
// Reports a write to standard output that failed, if one did, in the C
// library's words on every system; whether it did.
bool reported_output_failure(const StandardOutput& output, std::FILE* err);
// Reports that standard output could not be closed, with errno `code`.
void report_failed_close(std::FILE* err, int code);
// Reports that a standard stream, "input" or "output", could not be read or
// written (`step`), with errno `code`, in the C library's words on every
// system.
void report_stream_failure(std::FILE* err, std::string_view stream, std::string_view step,
                           int code);
// Reports that standard input, which gives the key where there is no
// terminal, held a text instead, and that nothing was touched.
void report_text_for_key(std::FILE* err);
// Reports that the program could not go on for want of memory; where it
// `rewrites` files, what it leaves of them.
void report_no_memory(std::FILE* err, bool rewrites);
// Reports that the process could not be set up for a run, which then
// touched nothing.
void report_not_set_up(std::FILE* err, const Error& error);

// The old text of a file, which another program opened for writing as
// the file's new text took its name, and which no name leads to any more;
// or which another program's file took the place of.
struct OldTextWritten {
  std::string name;         // the file's
  std::string kept_as;      // where it is kept, with what was written to it; "" if nowhere
  Status not_kept;          // why it is not kept, or not surely
  bool still_open = false;  // the other program had it open still when it was kept
  // Another name of it, which holds what was written: in the directory,
  // or elsewhere.
  std::string in_other_name;
  bool other_name_elsewhere = false;
  // Not written to: another program's file took the file's name as its new
  // text was renamed.
  bool replaced_by_another = false;
};

// Hears of each file as the run takes it up, and as it is dealt with: in
// the order the files were taken up, the one taken up longest ago first;
// of the programs still writing to old texts that the run waits for; and
// of each old text that another program wrote to.
class FileListener {
 public:
  virtual ~FileListener() = default;
  virtual void taken_up(std::string_view name) = 0;
  // Left alone, untouched or replaced.
  virtual void dealt_with(const Script& file) = 0;
  virtual void waiting_for_writers(std::size_t programs) = 0;
  virtual void written_meanwhile(const OldTextWritten& old) = 0;
};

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

// The current directory as the user knows it: its last component, or the
// whole path at the root.
std::string directory_name();
// The path of the file `name` of the folder `folder`, as the user gave it
// ("" for the current one, where the path is the name).
std::string in_folder(std::string_view folder, std::string_view name);

}  // namespace blentwick

#endif  // BLENTWICK_REPORT_H_
