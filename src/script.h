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

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace blentwick

#endif  // BLENTWICK_SCRIPT_H_
