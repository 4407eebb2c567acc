// The real file system, but for one step that fails, or goes wrong as
// another program would make it, while one file is rewritten.
#ifndef BLENTWICK_TESTS_FAILING_FILE_SYSTEM_H_
#define BLENTWICK_TESTS_FAILING_FILE_SYSTEM_H_

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "files.h"
#include "test_util.h"

namespace blentwick::testing {

// The operations of one rewrite that the fake can make fail.
enum class Op {
  list,
  open,
  lease,
  may_write,
  stat,
  read,
  reread,  // bytes of another text where the layout reads them again, as if changed unseen
  free_space,
  create,
  reserve,
  write,
  keep_metadata,
  sync_all,  // the batch's sync of the file system, for every file
  sync,      // the sync of one file, once the batch's has failed
  name,
  lease_broken,
  stat_name,
  replace,
  swap,  // another program's file put in the place of temp.fil before the rename
  sync_directory
};

// The real file system, but for one operation that fails with `error`
// while the file `victim` is being rewritten, from its call number `from`
// on (0: the first). Writes can also be made short.
class FailingFileSystem : public SystemFileSystem {
 public:
  FailingFileSystem(Op op, std::string victim, Error error, int from = 0)
      : op_(op), victim_(std::move(victim)), error_(std::move(error)), from_(from) {}
  FailingFileSystem() = default;
  void make_writes_short() { short_writes_ = true; }
  // Whether the system kept the other program from swapping the scratch file.
  bool swap_refused() const { return swap_refused_; }

  Result<std::vector<DirectoryEntry>> list_files() override {
    if (op_ == Op::list) return error_;
    return SystemFileSystem::list_files();
  }
  Status sync_directory(const File& directory) override {
    if (op_ == Op::sync_directory) return error_;
    return SystemFileSystem::sync_directory(directory);
  }
  Result<File> open_input(const std::string& name) override {
    newest_ = name;
    if (failing(Op::open, name)) return error_;
    auto input = SystemFileSystem::open_input(name);
    if (input.ok()) names_[input.value().native()] = name;
    return input;
  }
  Result<bool> lease(const File& input) override {
    if (failing(Op::lease, input)) return error_;
    auto held = SystemFileSystem::lease(input);
    // A lease to be broken, where the system has none.
    if (op_ == Op::lease_broken && held.ok()) return true;
    return held;
  }
  Status may_write(const File& input, const std::string& name) override {
    if (failing(Op::may_write, input)) return error_;
    return SystemFileSystem::may_write(input, name);
  }
  bool lease_broken(const File& input) override {
    return failing(Op::lease_broken, input) || SystemFileSystem::lease_broken(input);
  }
  Result<FileInfo> stat(const File& file) override {
    if (failing(Op::stat, file)) return error_;
    return SystemFileSystem::stat(file);
  }
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override {
    if (failing(Op::read, file)) return error_;
    auto read = SystemFileSystem::read_at(file, offset, size, buffer);
    // A small file is read into the buffer, where a brace becomes a letter.
    if (read.ok() && failing(Op::reread, file))
      std::replace(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), '{', 'x');
    return read;
  }
  Result<std::optional<std::uint64_t>> free_space() override {
    if (failing(Op::free_space, newest_)) return std::optional<std::uint64_t>(3);
    return SystemFileSystem::free_space();
  }
  Result<Scratch> create_scratch(const File& input) override {
    if (failing(Op::create, input)) return error_;
    auto scratch = SystemFileSystem::create_scratch(input);
    if (scratch.ok()) names_[scratch.value().file.native()] = names_[input.native()];
    return scratch;
  }
  Status reserve(const Scratch& scratch, std::uint64_t size) override {
    if (failing(Op::reserve, scratch.file)) return error_;
    return SystemFileSystem::reserve(scratch, size);
  }
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override {
    if (failing(Op::write, scratch.file)) return error_;
    if (short_writes_) bytes = bytes.first(std::min<std::size_t>(bytes.size(), 3));
    return SystemFileSystem::write_at(scratch, offset, bytes);
  }
  Status keep_metadata(const File& input, const Scratch& scratch) override {
    if (failing(Op::keep_metadata, input)) return error_;
    return SystemFileSystem::keep_metadata(input, scratch);
  }
  bool sync_file_system(const File& directory) override {
    if (op_ == Op::sync_all || op_ == Op::sync) return false;
    return SystemFileSystem::sync_file_system(directory);
  }
  Status sync(const Scratch& scratch) override {
    if (failing(Op::sync, scratch.file)) return error_;
    return SystemFileSystem::sync(scratch);
  }
  Status name_scratch(const File& input, Scratch& scratch) override {
    if (failing(Op::name, input)) return error_;
    return SystemFileSystem::name_scratch(input, scratch);
  }
  Result<FileStamp> stat_name(const std::string& name) override {
    auto stamp = SystemFileSystem::stat_name(name);
    // As if another program had written to the file meanwhile.
    if (stamp.ok() && failing(Op::stat_name, name)) ++stamp.value().modified_ns;
    return stamp;
  }
  Status replace(Scratch& scratch, File& input, const std::string& name) override {
    if (failing(Op::replace, name)) return error_;
    if (failing(Op::swap, name)) {
      write_file("other", "another program's text");
      std::error_code refused;
      std::filesystem::rename("other", kScratchName, refused);
      swap_refused_ = static_cast<bool>(refused);
    }
    return SystemFileSystem::replace(scratch, input, name);
  }

 private:
  bool failing(Op op, const std::string& name) {
    if (op != op_ || name != victim_) return false;
    return calls_++ >= from_;
  }
  bool failing(Op op, const File& file) {
    auto found = names_.find(file.native());
    return found != names_.end() && failing(op, found->second);
  }

  std::optional<Op> op_;
  std::string victim_;
  Error error_;
  int from_ = 0;
  std::atomic<int> calls_ = 0;  // helper threads count too
  // The file that each open input or scratch file is for, by its handle.
  std::map<std::intptr_t, std::string> names_;
  std::string newest_;
  bool short_writes_ = false;
  bool swap_refused_ = false;
};

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_FAILING_FILE_SYSTEM_H_
