// A file system held in memory that records every step a run asks of it,
// so that a test can state the order and number of the steps: which file
// each new text is for, where each batch is synced, where each name is
// given. Its files are plain texts; it can be told to allow few new files
// at once, to refuse what another user's file would, or to fail any step,
// the queries that it does not record included. It fails the test on an
// order the real systems would refuse: a rename of a new text not yet
// named, a second "temp.fil" while one stands, a new text discarded after
// its rename, one named or discarded as what it is not. Each file it opens
// holds a real, harmless descriptor (of an empty anchor file), which File
// closes as usual.
#ifndef BLENTWICK_TESTS_RECORDING_FILE_SYSTEM_H_
#define BLENTWICK_TESTS_RECORDING_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "test_util.h"

namespace blentwick::testing {

class RecordingFileSystem : public FileSystem {
 public:
  RecordingFileSystem();

  // A file of the directory; files given the same `inode` are two names of
  // one file.
  void add(const std::string& name, const std::string& text, int inode = 0);
  std::string text(const std::string& name) const;
  // The steps so far, one line each: "open a.hc", "create a.hc" (its new
  // text), "sync all", "sync a.hc", "name a.hc", "link a.hc as a.hc~"
  // (where the name is free), "rename temp.fil~ over a.hc~", "remove
  // temp.fil~", "replace a.hc", "keep a.hc as a.hc.other", "discard a.hc",
  // "sync the directory"; queries are not recorded.
  const std::vector<std::string>& steps() const { return steps_; }
  // The names of the directory.
  std::vector<std::string> names() const;
  // Whether "temp.fil" stands, and how many new texts are open.
  bool scratch_named() const { return scratch_named_; }
  std::size_t new_files() const { return new_files_; }
  // A step of the test's own, recorded among the run's.
  void note(std::string step) { steps_.push_back(std::move(step)); }
  // The step fails with `error`, once, the `after`th time it is asked (0:
  // the first): a recorded one as it is recorded, or a query by its name,
  // "list", "stat a.hc", "read a.hc", "may write a.hc", "free space",
  // "reserve a.hc", "write a.hc", "keep metadata a.hc".
  void fail(const std::string& step, Error error, int after = 0) {
    failures_[step] = {error, after};
  }
  // The query throws std::bad_alloc instead, as a failed allocation would.
  void run_out_of_memory(const std::string& step) { out_of_memory_.insert(step); }

  // Files that this process may not write, and files on which no lease is
  // to be had, as for another user's files.
  std::set<std::string> unwritable;
  std::set<std::string> unleased;
  // Files that another program writes to once they have been read to
  // their end for the first time; files whose names lead to another
  // program's version of them by the time a new text is to take them; and
  // files that another program opens for writing once the run has asked
  // so many times whether they are still ours.
  std::set<std::string> changed_after_count;
  std::set<std::string> changed_before_rename;
  std::map<std::string, int> taken_back_after;
  // New texts that may exist at once: one more fails for want of inodes.
  std::size_t new_files_allowed = 1000000;
  // The bytes free, as free_space() tells them (nullopt: no count kept),
  // and how many times it was asked.
  std::optional<std::uint64_t> free_bytes;
  int free_space_asked = 0;

  Status lock_directory() override { return std::nullopt; }
  Result<std::vector<DirectoryEntry>> list_files() override;
  Result<std::optional<FileStamp>> look_up(const std::string& name) override;
  Result<Input> open_input(const std::string& name) override;
  Result<File> open_to_read(const std::string& name) override;
  bool still_ours(const Input& input) override;
  // The other program has closed it: it is held again, and stays so.
  bool hold_again(Input& input) override;
  Status may_write(const Input& input, const FileInfo& info, const std::string& name) override;
  Status may_hold(const Input& input, const FileInfo& info) override;
  Status may_keep_owner(const Input& input, const FileInfo&) override {
    return fault("may keep owner " + of(input.file).for_name);
  }
  Result<FileInfo> stat(const File& file) override;
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override;
  Result<std::optional<std::uint64_t>> free_space() override {
    ++free_space_asked;
    if (Status failed = fault("free space")) return *failed;
    return free_bytes;
  }
  Result<std::optional<Scratch>> create_unnamed(const File& input, const FileInfo& info,
                                                std::uint64_t size) override;
  Result<Scratch> create_named(const File& input, std::uint64_t size) override;
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override;
  void start_writeback(const Scratch&) override {}
  Status keep_metadata(const File& input, const FileInfo&, const Scratch&) override {
    return fault("keep metadata " + of(input).for_name);
  }
  Status sync_all() override;
  Status sync(const Scratch& scratch) override;
  Status name_scratch(Scratch& scratch) override;
  Status keep_as(Scratch& scratch, bool named, const std::string& name) override;
  Result<bool> link(const std::string& name, const std::string& as) override;
  Status rename_over(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  Status replace(Scratch& scratch, Input& input, const std::string& name) override;
  void discard(Scratch& scratch, bool named) override;
  Status sync_directory() override;

  // Where no unnamed file can be made: each new text is "temp.fil" from the
  // start.
  bool makes_unnamed_files = true;

 private:
  struct Node {
    std::string text;
    std::uint64_t id = 0;
    std::uint64_t links = 1;
    std::int64_t changed = 0;
  };
  // What an open descriptor stands for: the file it reads, or the new text
  // it writes and the file that text is for.
  struct Open {
    std::shared_ptr<Node> node;
    std::string for_name;
    bool scratch = false;
    bool named = false;  // a new text that bears the name "temp.fil"
  };

  // A real descriptor that stands for `open` until it is closed.
  File hold(Open open);
  const Open& of(const File& file) const;
  // Records the step; the error it was told to fail with, if any.
  Status record(const std::string& step);
  // The error that a query was told to fail with, if any: from any
  // thread.
  Status fault(const std::string& step);
  Result<Scratch> create(const File& input, bool named);

  // Held while the text of a file is read or written: the layout of a
  // large file writes its pieces on several threads at once.
  std::mutex texts_lock_;
  TempDir anchors_;
  std::map<std::string, std::shared_ptr<Node>> names_;
  std::map<int, std::shared_ptr<Node>> inodes_;
  std::map<std::intptr_t, Open> open_;
  std::uint64_t next_id_ = 1;
  std::int64_t clock_ = 1;
  std::size_t new_files_ = 0;   // new texts that exist
  bool scratch_named_ = false;  // "temp.fil" stands
  struct Failure {
    Error error;
    int after;  // times it is still to succeed
  };
  std::mutex failures_lock_;  // the layout's threads read and write at once
  std::map<std::string, Failure> failures_;
  std::set<std::string> out_of_memory_;
  std::vector<std::string> steps_;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_RECORDING_FILE_SYSTEM_H_
