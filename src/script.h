// A script of the directory as the run deals with it: the one record that
// travels from its rewrite (rewrite.h) through its batch (batch.h) to its
// line on the screen (report.h).
//
// States of a script, and what moves it on:
//
//                            the batch's sync, name,
//   rewrite() ──> Ready ──────────────────────────────────> Replaced
//       │           │          last look and rename
//       │           │ a step that fails
//       │           v
//       ├──────> LeftAlone
//       │
//       └──────> Untouched
//
// The listener hears of it once it is LeftAlone, Untouched or Replaced.
#ifndef BLENTWICK_SCRIPT_H_
#define BLENTWICK_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors.h"
#include "files.h"
#include "new_text.h"

namespace blentwick {

// Left as it was, and why.
struct LeftAlone {
  Error reason;
};
// Not touched, and why: it has no brace, so that its new text would be its
// old one; or it is already what the layout makes of some text, which laid
// out again would gain a line break in front of every brace; or it is a
// symbolic link, which is not followed.
struct Untouched {
  enum class Why { kNoBrace, kLaidOut, kLink };
  Why why = Why::kNoBrace;
};
// Its new text waits to be put in place.
struct Ready {
  std::uint64_t changes;
  Input input;  // held open, with its lease, until the rename
  NewText new_text;
};
// Its new text took its name.
struct Replaced {
  std::uint64_t changes;
  Status problem;                 // what went wrong once it was in place
  std::string backup;             // the name its old text keeps, where it is backed up
  std::uint64_t other_names = 0;  // names of the file but these two, which keep its old text
};

struct Script {
  std::string name;
  FileInfo info;  // as it was opened
  std::variant<LeftAlone, Untouched, Ready, Replaced> state;
};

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

}  // namespace blentwick

#endif  // BLENTWICK_SCRIPT_H_
