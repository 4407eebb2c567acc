/*
 * Wraps each call of the real file system in a named step. `arrive` records the step and runs the
 * test's before-actions, and the first error one gives is returned in place of the real call.
 * Otherwise the real call is made, its answer may be altered, and `leave` runs the after-actions;
 * a step failed in `arrive` never reaches `leave`. Steps on a descriptor are named by the file it
 * was opened or created for, kept in a map filled by `open_input` and the create calls. All shared
 * state sits behind one mutex, which is never held while an action runs.
 */
#include "stand_in_file_system.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace blentwick::testing {

void StandInFileSystem::before(const std::string& step, std::function<Status()> action) {
  const std::lock_guard<std::mutex> locked(lock_);
  before_[step].push_back(std::move(action));
}

void StandInFileSystem::after(const std::string& step, std::function<void()> action) {
  const std::lock_guard<std::mutex> locked(lock_);
  after_[step].push_back(std::move(action));
}

void StandInFileSystem::fail(const std::string& step, Error error, int after) {
  // The counter is shared by every copy of the action and counts the step's arrivals; `fetch_add`
  // gives the old value, so with `after` = 2 the third arrival fails and every other succeeds. It
  // is atomic because the step may be taken from several threads.
  auto times = std::make_shared<std::atomic<int>>(0);
  before(step, [times, error, after]() -> Status {
    return times->fetch_add(1) == after ? Status(error) : Status();
  });
}

std::vector<std::string> StandInFileSystem::steps() const {
  const std::lock_guard<std::mutex> locked(lock_);
  return steps_;
}

Status StandInFileSystem::arrive(const std::string& step) {
  std::vector<std::function<Status()>> actions;
  {
    const std::lock_guard<std::mutex> locked(lock_);
    steps_.push_back(step);
    // The actions are copied under the lock so that they can run without it; an action added
    // meanwhile takes effect only from the next arrival.
    if (auto found = before_.find(step); found != before_.end()) actions = found->second;
  }
  // Outside the lock: an action may wait, and other threads go on.
  for (const auto& action : actions)
    if (Status failed = action()) return failed;
  return std::nullopt;
}

void StandInFileSystem::leave(const std::string& step) {
  std::vector<std::function<void()>> actions;
  {
    const std::lock_guard<std::mutex> locked(lock_);
    if (auto found = after_.find(step); found != after_.end()) actions = found->second;
  }
  for (const auto& action : actions) action();
}

std::string StandInFileSystem::name_of(const File& file) const {
  const std::lock_guard<std::mutex> locked(lock_);
  const auto found = names_.find(file.native());
  // A descriptor never remembered gives an empty name, so its steps read as "stat " or "read "
  // with nothing after.
  return found != names_.end() ? found->second : std::string();
}

void StandInFileSystem::remember(const File& file, const std::string& name) {
  const std::lock_guard<std::mutex> locked(lock_);
  // A descriptor number that the system reuses overwrites the name kept for it.
  names_[file.native()] = name;
}

Result<Input> StandInFileSystem::open_input(const std::string& name) {
  // On a failed step the real open is never made and the after-actions do not run.
  if (Status failed = arrive("open " + name)) return *failed;
  auto input = SystemFileSystem::open_input(name);
  if (input.ok()) remember(input.value().file, name);
  leave("open " + name);
  return input;
}

Result<FileInfo> StandInFileSystem::stat(const File& file) {
  const std::string name = name_of(file);
  if (Status failed = arrive("stat " + name)) return *failed;
  auto info = SystemFileSystem::stat(file);
  // `alter_stat` sees only a successful answer, and the change goes straight into what is
  // returned.
  if (info.ok() && alter_stat) alter_stat(name, info.value());
  leave("stat " + name);
  return info;
}

Result<InputView> StandInFileSystem::read_at(const File& file, std::uint64_t offset,
                                             std::size_t size, std::span<char> buffer) {
  const std::string name = name_of(file);
  if (Status failed = arrive("read " + name)) return *failed;
  std::optional<std::size_t> given;
  // `read_instead` is given the caller's buffer cut to `size`; a count it returns becomes a view
  // of that many bytes from the buffer's start, and the real read is skipped.
  if (read_instead) given = read_instead(name, offset, buffer.first(size));
  Result<InputView> read = given ? Result<InputView>(InputView(buffer.first(*given)))
                                 : SystemFileSystem::read_at(file, offset, size, buffer);
  // Only a real read that landed in the caller's buffer is altered, and only over the bytes it
  // read; a view pointing elsewhere is returned as it is.
  if (!given && read.ok() && alter_read && read.value().bytes().data() == buffer.data())
    alter_read(name, buffer.first(read.value().bytes().size()));
  leave("read " + name);
  return read;
}

Result<std::optional<std::uint64_t>> StandInFileSystem::free_space() {
  if (Status failed = arrive("free space")) return *failed;
  // A set `free_space_shown` replaces the real answer even when its inner value is empty.
  auto free = free_space_shown ? Result<std::optional<std::uint64_t>>(*free_space_shown)
                               : SystemFileSystem::free_space();
  leave("free space");
  return free;
}

Result<std::optional<Scratch>> StandInFileSystem::create_unnamed(const File& input,
                                                                 const FileInfo& info,
                                                                 std::uint64_t size) {
  // When unnamed files are off, the empty answer comes back before any step is recorded or any
  // action runs.
  if (!makes_unnamed_files) return std::optional<Scratch>();
  const std::string name = name_of(input);
  if (Status failed = arrive("create " + name)) return *failed;
  auto scratch = SystemFileSystem::create_unnamed(input, info, size);
  // A name is kept only when a scratch file was actually made, not for an empty answer.
  if (scratch.ok() && scratch.value()) remember(scratch.value()->file, name);
  leave("create " + name);
  return scratch;
}

Result<Scratch> StandInFileSystem::create_named(const File& input, std::uint64_t size) {
  const std::string name = name_of(input);
  if (Status failed = arrive("create named " + name)) return *failed;
  auto scratch = SystemFileSystem::create_named(input, size);
  if (scratch.ok()) remember(scratch.value().file, name);
  leave("create named " + name);
  return scratch;
}

Result<std::size_t> StandInFileSystem::write_at(const Scratch& scratch, std::uint64_t offset,
                                                std::span<const char> bytes) {
  const std::string name = name_of(scratch.file);
  if (Status failed = arrive("write " + name)) return *failed;
  auto wrote = SystemFileSystem::write_at(
      scratch, offset, bytes.first(std::min(bytes.size(), most_written_at_once)));
  leave("write " + name);
  return wrote;
}

Status StandInFileSystem::sync_all() {
  if (Status failed = arrive("sync all")) return failed;
  Status synced = SystemFileSystem::sync_all();
  leave("sync all");
  return synced;
}

Status StandInFileSystem::sync(const Scratch& scratch) {
  // The name is looked up once, so arrival and leaving use the same step even if the map changes
  // in between.
  const std::string step = "sync " + name_of(scratch.file);
  if (Status failed = arrive(step)) return failed;
  Status synced = SystemFileSystem::sync(scratch);
  leave(step);
  return synced;
}

Status StandInFileSystem::replace(Scratch& scratch, Input& input, const std::string& name) {
  if (Status failed = arrive("replace " + name)) return failed;
  Status replaced = SystemFileSystem::replace(scratch, input, name);
  leave("replace " + name);
  return replaced;
}

Status StandInFileSystem::sync_directory() {
  if (Status failed = arrive("sync the directory")) return failed;
  Status synced = SystemFileSystem::sync_directory();
  leave("sync the directory");
  return synced;
}

}  // namespace blentwick::testing
