// The real file system of a folder, with steps that a test tells to fail,
// to wait for it (by a handshake of its own), or to do something more, and
// answers that it alters: the one stand-in for what a disk or another
// program may do to a run on real files. The fake that keeps files in
// memory (recording_file_system.h) is for the run's steps alone.
#ifndef BLENTWICK_TESTS_STAND_IN_FILE_SYSTEM_H_
#define BLENTWICK_TESTS_STAND_IN_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "system_files.h"

namespace blentwick::testing {

class StandInFileSystem : public SystemFileSystem {
 public:
  explicit StandInFileSystem(const std::string& folder = ".") : SystemFileSystem(folder) {}

  // A step is named as the recording fake names it: "open a.hc", "stat
  // a.hc", "read a.hc", "write a.hc", "free space", "create a.hc" (a new
  // text, unnamed where it can be), "create named a.hc" (one that is
  // "temp.fil" from the start), "sync all", "sync a.hc" (its new text
  // alone), "replace a.hc", "sync the directory".
  //
  // Runs `action` each time just before `step` is taken, from whichever
  // thread takes it; an error that it gives fails the step in the real
  // one's place. An action may wait for the test, write, kill or take as
  // long as a slow disk would.
  void before(const std::string& step, std::function<Status()> action);
  // Runs `action` each time just after `step` was taken.
  void after(const std::string& step, std::function<void()> action);
  // Fails `step` with `error` once, the `after`th time it is taken (0: the
  // first).
  void fail(const std::string& step, Error error, int after = 0);
  // Every step taken so far, in order.
  std::vector<std::string> steps() const;

  // Alterations of the real file system's answers. Where false, no new
  // text is unnamed: each is "temp.fil" from the start, as where the
  // system cannot make unnamed files.
  bool makes_unnamed_files = true;
  // The most bytes that a write takes at once.
  std::size_t most_written_at_once = std::numeric_limits<std::size_t>::max();
  // The free space shown in place of the real one.
  std::optional<std::optional<std::uint64_t>> free_space_shown;
  // Changes what a stat of the file `name` shows.
  std::function<void(const std::string& name, FileInfo& info)> alter_stat;
  // In place of a read of the file `name`, where it gives a count: fills
  // `buffer`, the caller's and as long as the read asks, with that many
  // bytes. Else the real read is made into the buffer (a read that the
  // real file system maps is not altered), and `alter_read` may change
  // what it put there.
  std::function<std::optional<std::size_t>(const std::string& name, std::uint64_t offset,
                                           std::span<char> buffer)>
      read_instead;
  std::function<void(const std::string& name, std::span<char> read)> alter_read;

  Result<Input> open_input(const std::string& name) override;
  Result<FileInfo> stat(const File& file) override;
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override;
  Result<std::optional<std::uint64_t>> free_space() override;
  Result<std::optional<Scratch>> create_unnamed(const File& input, const FileInfo& info,
                                                std::uint64_t size) override;
  Result<Scratch> create_named(const File& input, std::uint64_t size) override;
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override;
  Status sync_all() override;
  Status sync(const Scratch& scratch) override;
  Status replace(Scratch& scratch, Input& input, const std::string& name) override;
  Status sync_directory() override;

 private:
  // Records the step and runs what the test set before it: the error that
  // fails it, if any.
  Status arrive(const std::string& step);
  void leave(const std::string& step);
  // The file that the descriptor `file` is open on, by name; "" where it
  // is none that the stand-in opened.
  std::string name_of(const File& file) const;
  void remember(const File& file, const std::string& name);

  mutable std::mutex lock_;
  std::vector<std::string> steps_;
  std::map<std::string, std::vector<std::function<Status()>>> before_;
  std::map<std::string, std::vector<std::function<void()>>> after_;
  std::map<std::intptr_t, std::string> names_;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_STAND_IN_FILE_SYSTEM_H_
