// Every text that the user reads, worded here once: the banner, the usage
// and version texts and the argument error; the progress lines and the
// summary on standard output, kept with the first failure to write it; and
// the problem lines on standard error, as "blentwick: NAME: what failed:
// reason". Where the systems differ, the texts go by console.h's kSystem.
#ifndef BLENTWICK_REPORT_H_
#define BLENTWICK_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "option_table.h"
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
// The complaint about a folder given to the filter, which takes none.
std::string filter_takes_no_folder(std::string_view folder);
// The complaint about an option that the program does not know, in the
// words of the Unix tools, with where to look.
std::string unknown_option(std::string_view option);
// The complaint about two options that do not go together.
std::string options_apart(const OptionSpec& first, const OptionSpec& second);
// The complaint about an option that goes only with another one.
std::string option_wants(std::string_view option, std::string_view other);
// The complaint about a number of lines of context that is none.
std::string invalid_context(std::string_view word);
// The complaint about a word given to an option that takes none.
std::string option_takes_no_argument(std::string_view option);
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

// The halves of a file's progress line: the first, with its path, as it
// is taken up; the second, from the file as it was dealt with, in its
// folder as the user gave it ("" for the current one).
std::string first_half_of_line(std::string_view path);
std::string end_of_line(const Script& file, std::string_view folder);
// The line that tells of the wait for programs still writing to old
// texts, as the run ends.
std::string waiting_for_writers_line(std::size_t programs);
// What became of an old text that another program wrote to, in its
// folder as the user gave it.
std::string written_meanwhile_text(const OldTextWritten& old, std::string_view folder);
// The note on a file's other names, which keep its old text.
std::string other_names_text(std::uint64_t names);
// The summary: the files dealt with, the changes made and the files left
// unchanged.
std::string summary_text(std::uint64_t files, std::uint64_t changes, std::uint64_t unchanged);

// The path of the file `name` of the folder `folder`, as the user gave it
// ("" for the current one, where the path is the name).
std::string in_folder(std::string_view folder, std::string_view name);

}  // namespace blentwick

#endif  // BLENTWICK_REPORT_H_
