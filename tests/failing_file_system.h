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
#include "system_files.h"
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
  sync_all,      // the batch's sync of the file system, for every file
  lease_broken,  // another program opens the file for writing
  swap,          // another program's file put in the place of temp.fil before the rename
  sync_directory
};

// The real file system, but for one operation that fails with `error`
// while the file `victim` is being rewritten, from its call number `from`
// on (0: the first). Writes can also be made short.
class FailingFileSystem : public SystemFileSystem {
 public:
  FailingFileSystem(Op op, std::string victim, Error error, int from = 0)
      : op_(op), victim_(std::move(victim)), error_(error), from_(from) {}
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
  Result<Input> open_input(const std::string& name) override {
    newest_ = name;
    if (failing(Op::open, name) || failing(Op::lease, name)) return error_;
    auto input = SystemFileSystem::open_input(name);
    if (input.ok()) names_[input.value().file.native()] = name;
    return input;
  }
  Status may_write(const Input& input, const FileInfo& info, const std::string& name) override {
    if (failing(Op::may_write, input.file)) return error_;
    return SystemFileSystem::may_write(input, info, name);
  }
  bool still_ours(const Input& input) override {
    return !failing(Op::lease_broken, input.file) && SystemFileSystem::still_ours(input);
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
  Result<std::optional<Scratch>> create_unnamed(const File& input, const FileInfo& info,
                                                std::uint64_t size) override {
    if (failing(Op::create, input) || failing(Op::reserve, input)) return error_;
    auto scratch = SystemFileSystem::create_unnamed(input, info, size);
    if (scratch.ok() && scratch.value())
      names_[scratch.value()->file.native()] = names_[input.native()];
    return scratch;
  }
  Result<Scratch> create_named(const File& input, std::uint64_t size) override {
    if (failing(Op::create, input) || failing(Op::reserve, input)) return error_;
    auto scratch = SystemFileSystem::create_named(input, size);
    if (scratch.ok()) names_[scratch.value().file.native()] = names_[input.native()];
    return scratch;
  }
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override {
    if (failing(Op::write, scratch.file)) return error_;
    if (short_writes_) bytes = bytes.first(std::min<std::size_t>(bytes.size(), 3));
    return SystemFileSystem::write_at(scratch, offset, bytes);
  }
  Status keep_metadata(const File& input, const FileInfo& info, const Scratch& scratch) override {
    if (failing(Op::keep_metadata, input)) return error_;
    return SystemFileSystem::keep_metadata(input, info, scratch);
  }
  Status sync_all(const File& directory) override {
    if (op_ == Op::sync_all) return error_;
    return SystemFileSystem::sync_all(directory);
  }
  Status replace(Scratch& scratch, Input& input, const std::string& name) override {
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
