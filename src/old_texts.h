// The old texts of the files that a run replaced. Each stays open, with its
// lease, until the run ends: a program whose open looked the name up just
// before the rename (held inside its open by a scanner, say) reaches the
// old text, which no name leads to any more, and what it writes there must
// not be lost unseen. Part of the batch (batch.h), which hands each one
// over as its file is replaced.
//
// Letting go of an old text:
//
//   still_ours(input)      -> no program asked to write to it: it goes
//   stat(input)            -> another name leads to it, and to what was written:
//                             its backup, which holds it as the user asked; any
//                             other name is told of
//   hold_again(input), every 10 ms, 3 s at most, one wait for all the writers
//                          -> the writers are waited for to close them, the
//                             wait told of; a break cuts it short
//   copy (rewrite.h), sync, keep_as(NAME.other), sync_directory()
//                          -> each is kept, with what was written to it, under the
//                             first name that is free (NAME.other.2, ...) and not
//                             too long for the file system
//
// Before the run ends, where it is short of descriptors or room, the
// oldest go first, and those that no program asked to write to before any
// other; as it ends, all.
#ifndef BLENTWICK_OLD_TEXTS_H_
#define BLENTWICK_OLD_TEXTS_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "files.h"
#include "report.h"
#include "rewrite.h"

namespace blentwick {

class OldTexts {
 public:
  // Old texts that are to be kept are copied by `rewriter`; `listener`
  // hears of each that another program wrote to.
  OldTexts(FileSystem& fs, FileListener& listener, Rewriter& rewriter)
      : fs_(fs), listener_(listener), rewriter_(rewriter) {}

  // Holds the old text of the file `name`, open on `input`, with its
  // lease; `backup`, if not empty, is another name of it, its backup. One
  // that `replaced_by_another` program's file took the place of is kept
  // whether or not it is written to: nothing else holds it.
  void hold(std::string name, Input input, std::string backup, bool replaced_by_another = false);
  // How many are held, each with a descriptor.
  std::size_t size() const { return held_.size(); }
  bool empty() const { return held_.empty(); }

  // Lets go of the oldest one that no program asked to write to: whether
  // there was one.
  bool let_go_of_oldest_unwritten();
  // Lets go of every one that no program asked to write to.
  void let_go_of_unwritten();
  // Lets go of the oldest one, waiting for its writer first and keeping
  // what was written to it.
  void let_go_of_oldest();
  // Lets go of every one, keeping those that programs wrote to, with one
  // wait for all their writers.
  void let_go_of_all();

 private:
  struct Held {
    std::string name;
    Input input;
    std::string backup;
    bool replaced_by_another = false;
  };

  // Whether no program asked to write to it, and nothing else is to keep
  // it: then it goes as it is.
  bool unwritten(const Held& old);
  // Tells where what was written to it is, where another name holds it:
  // whether one does.
  bool told_where_written(const Held& old);
  // Lets go of these, keeping each, with one wait for their writers.
  void keep_all(std::vector<Held>& written);
  // Keeps it under a name of its own, as it stands: `writer_closed` once
  // its writer has closed it, else while that program has it open still.
  OldTextWritten keep(Held& old, bool writer_closed);
  // The names of the directory that lead to the file of `stamp`, but
  // `besides`.
  std::vector<std::string> other_names(const FileStamp& stamp, const std::string& besides);

  FileSystem& fs_;
  FileListener& listener_;
  Rewriter& rewriter_;
  std::deque<Held> held_;  // the oldest first
};

}  // namespace blentwick

#endif  // BLENTWICK_OLD_TEXTS_H_
