/*
 * Words every text the user reads. A path is shown through shown(), which escapes each folder
 * component and the last name on its own while keeping separators as written. Each failure Step
 * maps to a phrase, which describe() extends with sizes or the system's reason. The usage text is
 * built from option_table(): one synopsis line per mode, then a two-column list of spellings and
 * help. StandardOutput keeps the first failed write's errno without stopping. complain() and
 * report() prefix every problem line with "blentwick: " and, for report(), the shown name.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "console.h"
#include "files.h"
#include "names.h"
#include "version.h"

namespace blentwick {
namespace {

// The separator of a folder's name and a file's, as the system writes it,
// and those it takes.
char separator() { return kSystem == System::kWindows ? '\\' : '/'; }
// On Windows either slash splits a path; elsewhere only '/'. separator() is the one added when
// joining.
const char* separators() { return kSystem == System::kWindows ? "\\/" : "/"; }

// A file by the path the run uses for it, its folder's name as the user
// gave it (if any) and its own name, as it is shown: the folder's name as
// given and the name the user knows the file by, each escaped where the
// terminal could not show it.
std::string shown(std::string_view path) {
  // The folder part is taken from the path itself, up to and including its last separator. The
  // file part comes from shown_name(path), cut to its last component.
  const std::size_t cut = path.find_last_of(separators());
  std::string known = shown_name(path);
  if (const std::size_t last = known.find_last_of(separators()); last != std::string::npos)
    known.erase(0, last + 1);
  // A bare name with no folder: only the name is escaped.
  if (cut == std::string_view::npos) return printable_name(known);
  // The folder's components escaped, its separators as they are.
  std::string folder;
  // The slice ends with a separator, so find_first_of always finds one in `rest` and rest[next]
  // stays in range. For "d/e/" the passes add "d/" and then "e/". An empty component, as in "a//",
  // keeps both separators.
  for (std::string_view rest = path.substr(0, cut + 1); !rest.empty();) {
    const std::size_t next = rest.find_first_of(separators());
    folder += printable_name(rest.substr(0, next));
    folder += rest[next];
    rest.remove_prefix(next + 1);
  }
  return folder + printable_name(known);
}

// What failed at `step`, where the step alone tells it all or the system's
// reason follows; `new_text` names a scratch file as the user can find it.
std::string what_failed(Step step, const std::string& new_text) {
  // Steps that concern the scratch file put `new_text` into the phrase; the rest need no name.
  switch (step) {
    case Step::kServeLeases:
      return "could not start the thread that lets other programs open the scripts while it "
             "works";
    case Step::kOpenDirectory:
      return "could not open the directory";
    case Step::kDirectoryInUse:
      return "could not lock the directory: another blentwick is at work in it";
    case Step::kNamedTwice:
      return "named twice: the run would lay it out twice";
    case Step::kReadDirectory:
      return "could not read the directory";
    case Step::kCreateFiles:
      return "cannot create files in the directory";
    case Step::kAppendOnly:
      return "cannot replace files in the directory: it is append-only";
    case Step::kLookFor:
      return "could not look for it";
    case Step::kTooFewDescriptors:
      return "cannot keep what other programs write to the scripts with so few files open at "
             "once";
    case Step::kScratchLeftOver:
      return "already exists; an interrupted run may have left it, holding the new text of a "
             "script, or the old text of one with what another program wrote to it: look at it, "
             "move it away and run again";
    case Step::kSyncDirectory:
      return "could not sync the directory";
    case Step::kNameMisread:
      return "Windows takes its name for a device's, or a stream's (after ':'): left as it is";
    case Step::kNameUnseen:
      return "under Wine, in this locale, its name cannot be given to a Windows program: left "
             "as it is";
    case Step::kOpen:
      return "could not open";
    case Step::kInUse:
      return "in use by another program; left as it is";
    case Step::kLeaseNotOwner:
      return "could not take a lease on it, as it is not its owner; without one, what another "
             "program writes to it could be lost: left as it is";
    case Step::kLease:
      return "could not take a lease on it; without one, what another program writes to it "
             "could be lost: left as it is";
    case Step::kStat:
      return "could not stat";
    case Step::kRead:
      return "could not read";
    case Step::kFindFreeSpace:
      return "could not find the free space";
    case Step::kNotRegular:
      return "could not rewrite: not a regular file";
    case Step::kReadOnly:
      return "could not rewrite: it is read-only";
    case Step::kNoPermission:
      return "no permission to write it: left as it is";
    case Step::kNoRoom:
      return "could not rewrite";
    case Step::kChangedMeanwhile:
      return "changed while it was rewritten; left as it is now";
    case Step::kChangedWhileShown:
      return "changed while its diff was made: the diff may not match it";
    case Step::kNoMemory:
      return "not enough memory to rewrite it: left as it is";
    case Step::kCreate:
      return "could not create " + new_text;
    case Step::kMakePrivate:
      return "could not make " + new_text + " private";
    case Step::kReserve:
      return "could not reserve the room for " + new_text;
    case Step::kWrite:
      return "could not write " + new_text;
    case Step::kKeepOwner:
      return "could not keep its owner and group";
    case Step::kKeepPermissions:
      return "could not keep its permissions";
    case Step::kKeepAccessControlList:
      return "could not keep its access control list";
    case Step::kRightsNotKept:
      return "its rights cannot be kept here: left as it is";
    case Step::kLinuxUnseen:
      return "under Wine, could not see its Linux owner, group and mode, which Wine does not "
             "show";
    case Step::kKeepAttributes:
      return "could not keep its attributes";
    case Step::kKeepExtendedAttributes:
      return "could not keep its extended attributes";
    case Step::kSync:
      return "could not sync " + new_text;
    case Step::kName:
      // Always kScratchName, whatever `new_text` is.
      return std::string("could not name ") + kScratchName;
    case Step::kClose:
      return "could not close " + new_text;
    case Step::kKeepOldText:
      return "could not keep its old text as its backup; left as it is";
    case Step::kNoNameForBackup:
      return "could not keep its old text as its backup, as no number for it is free; left as "
             "it is";
    case Step::kRename:
      return "could not rename " + new_text + " over it";
    case Step::kReplacedWhileRenamed:
      return "replaced by another program while it was renamed";
    case Step::kNameCopy:
      return "could not give " + new_text + " its name";
    case Step::kNoNameForCopy:
      return "no name is free for " + new_text;
  }
  // Reached only for a Step value that none of the cases name.
  return "failed";
}

// Shared by the end of the banner and by warning(), so both print the same text.
constexpr std::string_view kWarning = "If you didnt make a backup hit ESCAPE and do so now!\n";

}  // namespace

std::string banner() {
  return std::string(
             "Blentwick\n"
             "Written by the Blentwick developers\n") +
         kHomepage + "\n\n" + std::string(kWarning);
}

std::string_view warning() { return kWarning; }

namespace {

// An option's spellings, as the usage's column shows them: "-U N,
// --unified=N", "--backup[=CONTROL]", "-h, --help".
std::string spellings(const OptionSpec& spec) {
  std::string text;
  // A '\0' short name means there is none. For short 'U', a required "N" and "--unified", this
  // gives "-U N, --unified=N"; an optional argument gives "--backup[=CONTROL]".
  if (spec.short_name != '\0') {
    text.append(1, '-').append(1, spec.short_name);
    if (spec.argument != OptionArgument::kNone) text.append(" ").append(spec.argument_name);
    text.append(", ");
  }
  text.append(spec.name);
  if (spec.argument == OptionArgument::kRequired) text.append("=").append(spec.argument_name);
  if (spec.argument == OptionArgument::kOptional)
    text.append("[=").append(spec.argument_name).append("]");
  // The help option also lists the system's own help spelling, where system_help_option() gives
  // one.
  if (spec.mode == Mode::kHelp && system_help_option() != nullptr)
    text.append(", ").append(system_help_option());
  return text;
}

// An option as a usage line shows it: its short name if it has one.
std::string in_synopsis(const OptionSpec& spec) {
  // With no short name, the long spellings stand in the synopsis.
  if (spec.short_name == '\0') return spellings(spec);
  std::string text{'-', spec.short_name};
  if (spec.argument != OptionArgument::kNone) text.append(" ").append(spec.argument_name);
  return text;
}

// The usage lines: one for each mode, its choosing option first, then the
// others in brackets; --help and --version share the last.
std::string synopsis() {
  std::string text;
  // The modes come in a fixed order. The first line starts "Usage: blentwick" and later lines use
  // seven spaces, so both prefixes are 16 characters wide and the options line up.
  for (const Mode mode : {Mode::kRun, Mode::kDiff, Mode::kFilter}) {
    text.append(text.empty() ? "Usage: blentwick" : "       blentwick");
    // Two passes put the option that chooses the mode first, wherever it sits in the table.
    for (const OptionSpec& spec : option_table())
      if (spec.mode == mode && spec.chooses_mode) text.append(" ").append(in_synopsis(spec));
    for (const OptionSpec& spec : option_table())
      if (spec.mode == mode && !spec.chooses_mode)
        text.append(" [").append(in_synopsis(spec)).append("]");
    if (takes_folders(mode)) text.append(" [FOLDER]...");
    text.append("\n");
  }
  // Help and version share one line, every spelling set apart by " | ".
  text.append("       blentwick");
  const char* separator = " ";
  for (const OptionSpec& spec : option_table()) {
    if (spec.mode != Mode::kHelp && spec.mode != Mode::kVersion) continue;
    std::string spelled = spellings(spec);
    // "-h, --help" becomes "-h | --help". The replacement holds no ", ", so the loop ends.
    for (std::size_t comma; (comma = spelled.find(", ")) != spelled.npos;)
      spelled.replace(comma, 2, " | ");
    text.append(separator).append(spelled);
    separator = " | ";
  }
  return text + "\n";
}

// The options, each its spellings and then its help in a second column.
std::string option_lines() {
  // Spellings are padded to 28 columns. A line of 28 or more characters, counting its two leading
  // spaces, puts its help on the next line, indented 28.
  constexpr std::size_t kColumn = 28;
  const std::string indent(kColumn, ' ');
  std::string text;
  for (const OptionSpec& spec : option_table()) {
    std::string line = "  " + spellings(spec);
    if (line.size() < kColumn)
      line.resize(kColumn, ' ');
    else
      line.append("\n").append(indent);
    // Help is split at each '\n'. npos exceeds size(), so min() gives size() for the last piece,
    // and start = end + 1 then passes size() and ends the loop.
    for (std::size_t start = 0; start < spec.help.size();) {
      const std::size_t end = std::min(spec.help.find('\n', start), spec.help.size());
      // Every help line after the first is indented to the column.
      if (start != 0) line.append(indent);
      line.append(spec.help.substr(start, end - start)).append("\n");
      start = end + 1;
    }
    text += line;
  }
  return text;
}

}  // namespace

// The key prompt's description differs by system; the rest of the text is shared.
std::string usage() {
  const char* const guard_keys =
      kSystem == System::kWindows
          ? "It first warns you to make a backup and waits for one key, from the\n"
            "console even when standard input is redirected. ESC, Ctrl-Z (the\n"
            "console's end of input) or Ctrl-D stops without touching anything; any\n"
            "other key goes on, Alt chords included. With no console, standard input\n"
            "gives the key: one byte and a line end (echo.| blentwick); ESC or none\n"
            "stops, and a longer text is refused.\n"
          : "It first warns you to make a backup and waits for one key, from the\n"
            "terminal even when standard input is redirected. ESC stops without\n"
            "touching anything, and so does the terminal's end-of-input key (Ctrl-D),\n"
            "or Ctrl-C, Ctrl-\\ or Ctrl-Z when its signal keys are off; any other key\n"
            "goes on. With no terminal (cron, setsid), standard input gives the key:\n"
            "one byte and a line end (echo | blentwick); ESC or none stops, and a\n"
            "longer text is refused.\n";
  const char* const more_help = kSystem == System::kWindows
                                    ? "More in the README, beside blentwick.exe.\n"
                                    : "More in the manual (man blentwick) and the README.\n";
  // Synopsis, description, key guard, exit statuses, options and where to read more. A report line
  // is added only when kReportAddress is not empty.
  return synopsis() +
         "\n"
         "Rewrites, in place, every *.hc script in the current directory, or in\n"
         "each FOLDER named, so that each brace stands at the start of a line of\n"
         "its own, indented three spaces per level, and the byte after a closing\n"
         "brace ends its line.\n"
         "\n" +
         guard_keys +
         "\n"
         "A script that an earlier run laid out is left as it is.\n"
         "\n"
         "Each file is rewritten through the scratch file temp.fil and renamed into\n"
         "place; a file that cannot be rewritten is left exactly as it was.\n"
         "\n"
         "Exit status: 0 all rewritten; 1 stopped at the key; 2 a file left\n"
         "unchanged, a leftover temp.fil, another run in a folder, a folder that\n"
         "cannot be taken, a wrong argument, or another failure.\n"
         "\n" +
         option_lines() + "\n" + more_help +
         (*kReportAddress != '\0' ? std::string("Report problems at <") + kReportAddress + ">.\n"
                                  : std::string());
}

// The fixed version text: program name and kVersion, then the notice lines.
std::string version_text() {
  return std::string("blentwick ") + kVersion +
         "\n"
         "Copyright (C) 2026 The Blentwick developers.\n"
         "License MIT: <https://opensource.org/license/mit>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

std::string filter_takes_no_folder(std::string_view folder) {
  // The folder is passed through printable_name before it is quoted.
  return "- takes no folder ('" + printable_name(folder) +
         "'): it lays out standard input, and touches no file (see --help)";
}

std::string unknown_option(std::string_view option) {
  // A long option, or one of a single character, is quoted whole. A short cluster names only the
  // letter after the dash: "-xyz" gives "invalid option -- 'x'".
  const std::string said = option.starts_with("--") || option.size() == 1
                               ? "unrecognized option '" + printable_name(option) + "'"
                               : "invalid option -- '" + printable_name(option.substr(1, 1)) + "'";
  return said + "\nTry 'blentwick --help' for more information.";
}

std::string options_apart(const OptionSpec& first, const OptionSpec& second) {
  // Each option's purpose is given, so the user sees why they clash.
  return std::string(first.name) + " and " + std::string(second.name) +
         " do not go together: " + std::string(first.purpose) + "; " + std::string(second.purpose) +
         " (see --help)";
}

std::string option_wants(std::string_view option, std::string_view other) {
  return std::string(option) + " goes with " + std::string(other) + " alone (see --help)";
}

std::string invalid_context(std::string_view word) {
  return "invalid context length '" + printable_name(word) + "' (see --help)";
}

std::string option_takes_no_argument(std::string_view option) {
  return "option '" + std::string(option) + "' takes no argument (see --help)";
}

std::string missing_argument(std::string_view option) {
  return "option '" + std::string(option) + "' requires an argument (see --help)";
}

std::string invalid_backup_word(std::string_view word, std::string_view where,
                                const std::vector<std::string_view>& valid) {
  std::string text = "invalid argument '" + printable_name(word) + "' for '" + std::string(where) +
                     "': valid arguments are ";
  // The first is bare, the last follows " and " and the others ", ": {a, b, c} gives "'a', 'b' and
  // 'c'", two give "'a' and 'b'", and one gives "'a'".
  for (std::size_t i = 0; i < valid.size(); ++i)
    text.append(i == 0                  ? ""
                : i + 1 == valid.size() ? " and "
                                        : ", ")
        .append("'")
        .append(valid[i])
        .append("'");
  return text + " (see --help)";
}

std::string suffix_makes_scripts(std::string_view suffix) {
  return "the suffix '" + printable_name(suffix) +
         "' would make each backup a script, which a later run would lay out (see --help)";
}

std::string describe(const Error& error, std::string_view unnamed) {
  // A named error speaks of the scratch file by kScratchName; otherwise the caller's `unnamed`
  // words stand in.
  std::string text = what_failed(error.step, error.named ? kScratchName : std::string(unnamed));
  // Only these two steps carry counts, in `needed` and `available`.
  if (error.step == Step::kTooFewDescriptors)
    text += ": it needs " + std::to_string(error.needed) + ", and the limit (ulimit -n) is " +
            std::to_string(error.available) + "; nothing was touched";
  if (error.step == Step::kNoRoom) {
    text += ": needs ";
    // A size that reached the largest count may be larger still.
    text += error.needed == kMostBytes ? std::string("16 EiB or more")
                                       : std::to_string(error.needed) + " bytes";
    text += ", " + std::to_string(error.available) + " free";
  }
  // A code of 0 means the system gave no reason, so none is appended.
  if (error.code != 0) text += ": " + system_reason(error.code);
  return text;
}

void StandardOutput::print(std::string_view text) {
  // errno is cleared so that a write that fails without setting it is kept as EIO, not as an
  // earlier errno. Only the first failure is kept, and later prints still go ahead.
  errno = 0;
  if (!write_text(out_, text) && error_ == 0) error_ = errno != 0 ? errno : EIO;
}

void complain(std::FILE* err, const std::string& problem) {
  // The result of the write is not looked at.
  write_text(err, "blentwick: " + problem + "\n");
}

void report(std::FILE* err, std::string_view name, const std::string& text) {
  complain(err, shown(name) + ": " + text);
}

void report(std::FILE* err, std::string_view name, const Error& error) {
  report(err, name, describe(error));
}

void report_stream_failure(std::FILE* err, std::string_view stream, std::string_view step,
                           int code) {
  // Worded with strerror rather than system_reason, so the text is the C library's on every
  // system: "standard output: could not write: REASON".
  complain(err, std::string("standard ")
                    .append(stream)
                    .append(": could not ")
                    .append(step)
                    .append(": ")
                    .append(std::strerror(code)));
}

bool reported_output_failure(const StandardOutput& output, std::FILE* err) {
  // True only when some print recorded an error.
  if (output.error() == 0) return false;
  report_stream_failure(err, "output", "write", output.error());
  return true;
}

void report_failed_close(std::FILE* err, int code) {
  report_stream_failure(err, "output", "close", code);
}

void report_text_for_key(std::FILE* err) {
  complain(err,
           "standard input holds a text, not a key: to lay out a text, run 'blentwick -'; "
           "nothing was touched");
}

void report_no_memory(std::FILE* err, bool rewrites) {
  complain(err, rewrites ? "not enough memory to go on: every file is as it was, or wholly "
                           "rewritten where its line says so"
                         : "not enough memory to go on");
}

void report_not_set_up(std::FILE* err, const Error& error) {
  complain(err, describe(error) + "; nothing was touched");
}

std::string first_half_of_line(std::string_view path) {
  // Ends with a space, so the second half carries on the same terminal line.
  return std::string("Patching ").append(shown(path)).append("..... ");
}

std::string end_of_line(const Script& file, std::string_view folder) {
  // LeftAlone is checked first, then each reason of Untouched; any other state is taken to be
  // Replaced.
  if (std::holds_alternative<LeftAlone>(file.state)) return "left unchanged.\n";
  if (const auto* untouched = std::get_if<Untouched>(&file.state)) {
    switch (untouched->why) {
      case Untouched::Why::kNoBrace:
        return "0 changes.\n";
      case Untouched::Why::kLaidOut:
        return "already laid out.\n";
      case Untouched::Why::kLink:
        return "a symbolic link, not followed.\n";
    }
  }
  const Replaced& replaced = std::get<Replaced>(file.state);
  // This problem replaces the count, since the file now holds another program's text.
  if (replaced.problem && replaced.problem->step == Step::kReplacedWhileRenamed)
    return "replaced by another program.\n";
  // For "a.hc" with backup "a.hc~" this gives "2 changes."; a backup "a.hc.bak" adds ", old text
  // kept as a.hc.bak", shown in the user's folder.
  std::string text = std::to_string(replaced.changes) + " changes";
  // NAME~ goes without saying; any other name is told.
  if (!replaced.backup.empty() && replaced.backup != file.name + "~")
    text += ", old text kept as " + shown(in_folder(folder, replaced.backup));
  return text + ".\n";
}

std::string waiting_for_writers_line(std::size_t programs) {
  // Singular for exactly one program: "Waiting up to 3 s for 1 program ...".
  return "Waiting up to 3 s for " + std::to_string(programs) +
         (programs == 1 ? " program" : " programs") + " still writing to scripts it replaced.\n";
}

std::string written_meanwhile_text(const OldTextWritten& old, std::string_view folder) {
  // Another program either replaced the file or opened it for writing while the new text took its
  // place. In the second case, its writes may have gone to another name, which is told and ends
  // the text.
  std::string text =
      old.replaced_by_another
          ? std::string("replaced by another program while it was renamed: its old text ")
          : std::string("opened for writing by another program as its new text took its place: ");
  if (!old.replaced_by_another && (!old.in_other_name.empty() || old.other_name_elsewhere)) {
    return text + "what that program wrote is in " +
           (old.other_name_elsewhere
                ? std::string("another name of it, outside this directory")
                : "its other name, " + shown(in_folder(folder, old.in_other_name)));
  }
  if (!old.replaced_by_another) text += "its old text, with what that program wrote, ";
  // An empty `kept_as` means the copy failed; `not_kept` is then read for the reason.
  if (old.kept_as.empty())
    return text + "could not be kept: " + describe(*old.not_kept, "the copy");
  text += "is kept as " + shown(in_folder(folder, old.kept_as));
  // A copy taken while the other program still writes is as it stood at the run's end.
  if (old.still_open)
    text +=
        ", as it stood when the run ended; that program still has it open, and what it "
        "writes from now on is lost";
  // The copy was made, but a later step on it failed; that is told too.
  if (old.not_kept) text += "; " + describe(*old.not_kept, "the copy");
  return text;
}

std::string other_names_text(std::uint64_t names) {
  // Singular only for exactly one other name.
  return "has " + std::to_string(names) +
         (names == 1 ? " more name (a hard link) that keeps"
                     : " more names (hard links) that keep") +
         " the old text";
}

std::string summary_text(std::uint64_t files, std::uint64_t changes, std::uint64_t unchanged) {
  // The blank line sets the summary off from the last progress line. The unchanged count appears
  // only when it is above 0.
  std::string text = "\n";
  text.append(std::to_string(files)).append(" total files.\n");
  text.append(std::to_string(changes)).append(" total changes.\n");
  if (unchanged > 0)
    text +=
        std::to_string(unchanged) + (unchanged == 1 ? " file" : " files") + " left unchanged.\n";
  return text;
}

std::string in_folder(std::string_view folder, std::string_view name) {
  // An empty folder means the current one, so the name is the path.
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  // folder is non-empty here, so back() is valid. A separator is added only if none ends it: "src"
  // and "src/" both give "src/a.hc".
  if (std::string_view(separators()).find(path.back()) == std::string_view::npos)
    path += separator();
  return path.append(name);
}

}  // namespace blentwick
