// What fails, as values: the step that failed and the system's error code,
// which report.h words. Nothing here prints.
#ifndef BLENTWICK_ERRORS_H_
#define BLENTWICK_ERRORS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sizes.h"

namespace blentwick {

// The steps that can fail, or stop a rewrite; report.cc words each one.
enum class Step {
  // The process.
  kServeLeases,  // no thread to let other programs open the scripts at once
  // The directory.
  kOpenDirectory,
  kDirectoryInUse,  // another run holds it
  kNamedTwice,      // given twice, under one name or two
  kReadDirectory,
  kCreateFiles,        // no file may be made in it
  kAppendOnly,         // files may be made in it, but none replaced
  kLookFor,            // whether anything bears a name
  kScratchLeftOver,    // a "temp.fil" of an earlier run
  kTooFewDescriptors,  // too few files may be open to keep the old texts
  kSyncDirectory,
  // A file.
  kNameMisread,  // Windows takes its name for a device's, or a stream's
  kNameUnseen,   // under Wine, its Linux name is not one that Wine's locale gives
  kOpen,
  kInUse,          // another program has it open for writing
  kLeaseNotOwner,  // no lease to be had, as the process is not its owner
  kLease,          // no lease to be had
  kStat,
  kRead,
  kFindFreeSpace,
  kNotRegular,
  kReadOnly,
  kNoPermission,  // this process may not write it
  kNoRoom,        // its new text does not fit
  kChangedMeanwhile,
  kChangedWhileShown,  // by another program, as its diff was read
  kNoMemory,           // not enough to rewrite it
  // Its new text, in the scratch file.
  kCreate,
  kMakePrivate,
  kReserve,
  kWrite,
  kKeepOwner,
  kKeepPermissions,
  kKeepAccessControlList,
  kRightsNotKept,  // the system cannot give the new text the file's rights
  kLinuxUnseen,    // under Wine, Linux could not be asked what Wine does not show
  kKeepAttributes,
  kKeepExtendedAttributes,
  kSync,
  kName,
  kClose,
  kKeepOldText,      // as its backup
  kNoNameForBackup,  // every number tried for a numbered backup is taken
  kRename,
  // Once the new text is in place.
  kReplacedWhileRenamed,
  // A copy of an old text that another program wrote to as it was replaced.
  kNameCopy,
  kNoNameForCopy,  // every name a copy may take is taken
};

// A failed step, with the system's error code.
struct Error {
  Step step{};
  int code = 0;  // errno, or the system's error number; 0 when the step says it all
  // For a step on a new text: whether its scratch file bears the name
  // "temp.fil", by which the user can find it.
  bool named = false;
  // The system lacked descriptors, inodes or room, some of which the new
  // texts that wait for their batch hold.
  bool short_of_resources = false;
  // A name given was too long for the file system, or taken.
  bool name_too_long = false;
  bool name_taken = false;
  // For kNoRoom: the bytes the new text needs (kMostBytes: that many or
  // more), and those free; for kTooFewDescriptors, the files that must be
  // open at once, and the limit.
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
};

// The system's own text for its error number `code`, without a full stop.
std::string system_reason(int code);

// The outcome of a step that gives nothing back: nullopt means success.
// A status that is dropped unread is a failure that no one hears of.
struct [[nodiscard]] Status : std::optional<Error> {
  using std::optional<Error>::optional;
  Status(std::optional<Error> error)
      : std::optional<Error>(std::move(error)) {}  // NOLINT: implicit by design
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const T& value() const { return std::get<0>(value_); }
  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

}  // namespace blentwick

#endif  // BLENTWICK_ERRORS_H_
