// The file system of the platform layer on the system's own calls:
// platform_linux_files.cc or platform_win32_files.cc, whichever the build
// takes.
#ifndef BLENTWICK_SYSTEM_FILES_H_
#define BLENTWICK_SYSTEM_FILES_H_

#include <memory>
#include <optional>
#include <string>

#include "files.h"

namespace blentwick {

class SystemFileSystem : public FileSystem {
 public:
  // The file system of the folder `folder`, which every name is taken in;
  // a folder that cannot be opened fails every call, with why.
  explicit SystemFileSystem(const std::string& folder = ".");
  ~SystemFileSystem() override;
  SystemFileSystem(const SystemFileSystem&) = delete;
  SystemFileSystem& operator=(const SystemFileSystem&) = delete;

  Status lock_directory() override;
  Result<std::vector<DirectoryEntry>> list_files() override;
  Result<std::optional<FileStamp>> look_up(const std::string& name) override;
  Result<Input> open_input(const std::string& name) override;
  Result<File> open_to_read(const std::string& name) override;
  bool still_ours(const Input& input) override;
  bool hold_again(Input& input) override;
  Status may_write(const Input& input, const FileInfo& info, const std::string& name) override;
  Status may_hold(const Input& input, const FileInfo& info) override;
  Status may_keep_owner(const Input& input, const FileInfo& info) override;
  Result<FileInfo> stat(const File& file) override;
  Result<InputView> read_at(const File& file, std::uint64_t offset, std::size_t size,
                            std::span<char> buffer) override;
  Result<std::optional<std::uint64_t>> free_space() override;
  Result<std::optional<Scratch>> create_unnamed(const File& input, const FileInfo& info,
                                                std::uint64_t size) override;
  Result<Scratch> create_named(const File& input, std::uint64_t size) override;
  Result<std::size_t> write_at(const Scratch& scratch, std::uint64_t offset,
                               std::span<const char> bytes) override;
  void start_writeback(const Scratch& scratch) override;
  Status keep_metadata(const File& input, const FileInfo& info, const Scratch& scratch) override;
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

 private:
  // The folder, as the system's calls take it: each platform's own.
  struct Folder;
  std::unique_ptr<Folder> folder_;
  // Whether a new file made here carries extended attributes of its own,
  // such as a default ACL's entries, where the system has them: as the
  // first new text was found; the next ones need no look.
  std::optional<bool> new_files_carry_attributes_;
};

}  // namespace blentwick

#endif  // BLENTWICK_SYSTEM_FILES_H_
