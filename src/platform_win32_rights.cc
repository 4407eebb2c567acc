// Windows implementation of a file's rights: its owner and access control
// list, read from the file and given to its new text, the way Windows
// keeps them or the way Wine can; the only file that touches security
// descriptors.
#include "platform_win32_rights.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "platform_win32_state.h"
#include "platform_win32_windows.h"
#include "platform_win32_wine.h"

namespace blentwick::win32_state {

namespace {

// Owners of what the system allocates for the caller.
struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalMemoryFree>;
struct HandleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// Whether two access control lists hold the same entries, in the same
// order; no list at all lets everyone in.
bool same_list(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (WORD i = 0; i < a->AceCount; ++i) {
    void* in_a = nullptr;
    void* in_b = nullptr;
    if (!GetAce(a, i, &in_a) || !GetAce(b, i, &in_b)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(in_a)->AceSize;
    if (size != static_cast<const ACE_HEADER*>(in_b)->AceSize || std::memcmp(in_a, in_b, size) != 0)
      return false;
  }
  return true;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

// Reading and writing as an entry that Wine makes a mode of gives them:
// no executing, which Wine shows with any reading.
constexpr DWORD kReadAccess = FILE_GENERIC_READ & ~FILE_EXECUTE;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// The access of an entry that Wine makes a mode of, with what Wine shows
// of it: reading and writing alone.
DWORD mode_access(DWORD shown) {
  return ((shown & FILE_READ_DATA) != 0 ? kReadAccess : 0) |
         ((shown & FILE_WRITE_DATA) != 0 ? kWriteAccess : 0);
}

using Sid = std::unique_ptr<void, decltype(&FreeSid)>;

// A well-known SID of one part.
Sid well_known_sid(SID_IDENTIFIER_AUTHORITY authority, DWORD part) {
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&authority, 1, part, 0, 0, 0, 0, 0, 0, 0, &sid)) sid = nullptr;
  return Sid(sid, FreeSid);
}

// Under Wine, a security descriptor that Wine makes a mode of exactly:
// `owner` access for its owner, and `others` for Everyone (none where 0).
// Its owner is the null SID, which no process's token holds: for the
// process's own user, Wine gives the group the owner's bits too. It points
// into itself, so it stays where it is made.
class WineModeDescriptor {
 public:
  WineModeDescriptor(DWORD owner, DWORD others)
      : stranger_(well_known_sid(SECURITY_NULL_SID_AUTHORITY, SECURITY_NULL_RID)),
        everyone_(well_known_sid(SECURITY_WORLD_SID_AUTHORITY, SECURITY_WORLD_RID)) {
    const auto acl = reinterpret_cast<PACL>(list_);
    made_ = stranger_ && everyone_ && InitializeAcl(acl, sizeof list_, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, owner, stranger_.get()) &&
            (others == 0 || AddAccessAllowedAce(acl, ACL_REVISION, others, everyone_.get())) &&
            InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorOwner(&descriptor_, stranger_.get(), FALSE) &&
            SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  }
  WineModeDescriptor(const WineModeDescriptor&) = delete;
  WineModeDescriptor& operator=(const WineModeDescriptor&) = delete;

  // The descriptor, or nullptr where it could not be made: last_error()
  // says why.
  SECURITY_DESCRIPTOR* get() { return made_ ? &descriptor_ : nullptr; }

 private:
  Sid stranger_;
  Sid everyone_;
  alignas(DWORD) unsigned char list_[256];
  SECURITY_DESCRIPTOR descriptor_;
  bool made_;
};

// A file's rights as the system shows them: its owner, the entries of its
// access control list, and whether the list takes entries from the folder.
class Rights {
 public:
  // Read through `file`, open with READ_CONTROL.
  static Result<Rights> of(HANDLE file) {
    Rights rights;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD failed = GetSecurityInfo(
        file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &rights.owner_, nullptr, &rights.entries_, nullptr, &descriptor);
    if (failed != ERROR_SUCCESS)
      return Error{Step::kKeepAccessControlList, static_cast<int>(failed)};
    rights.descriptor_.reset(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    rights.inherits_ = (control & SE_DACL_PROTECTED) == 0;
    return rights;
  }

  bool same_owner(const Rights& other) const { return EqualSid(owner_, other.owner_) != FALSE; }
  bool same_entries(const Rights& other) const {
    return inherits_ == other.inherits_ && same_list(entries_, other.entries_);
  }
  bool same_as(const Rights& other) const { return same_owner(other) && same_entries(other); }

  // Under Wine: gives `file` these rights as Wine shows them, with the
  // narrowest mode that agrees with them, and checks them afterwards.
  // Wine shows its owner's read and write bits, and the others' (for
  // Everyone), on top of an entry of its own for SYSTEM; it shows no group
  // or execute bits. A descriptor written through NtSetSecurityObject
  // becomes a mode through chmod, which no umask touches and which caps
  // an ACL's entries by its mask: an entry for an owner that is not the
  // process's own gives the owner's bits alone, one for Everyone the
  // group's and the others'. So the group gets the others' bits, and no
  // one execute: 0644 stays 0644, whatever the umask and the folder's
  // default ACL, whose entries it caps at what everyone has.
  Status give_under_wine(HANDLE file) const {
    std::optional<DWORD> owner_access;
    std::optional<DWORD> everyone_access;
    for (WORD i = 0; entries_ != nullptr && i < entries_->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(entries_, i, &entry)) return Error{Step::kRightsNotKept};
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return Error{Step::kRightsNotKept};
      if (EqualSid(sid, owner_))
        owner_access = allowed->Mask;
      else if (is_well_known(sid, WinWorldSid))
        everyone_access = allowed->Mask;
      else if (!is_well_known(sid, WinLocalSystemSid))
        return Error{Step::kRightsNotKept};  // entries no mode of Wine's shows
    }
    if (!owner_access) return Error{Step::kRightsNotKept};
    WineModeDescriptor descriptor(mode_access(*owner_access),
                                  everyone_access ? mode_access(*everyone_access) : 0);
    if (descriptor.get() == nullptr ||
        !SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptor.get()))
      return Error{Step::kRightsNotKept, last_error()};
    auto given = of(file);
    if (!given.ok()) return given.error();
    if (!same_as(given.value())) return Error{Step::kRightsNotKept};
    return std::nullopt;
  }

  // Sets what of these rights `file` does not have yet, and checks all of
  // them as the system shows them afterwards.
  Status give(HANDLE file, const Rights& now) const {
    if (!same_owner(now)) {
      const DWORD failed = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner_,
                                           nullptr, nullptr, nullptr);
      if (failed != ERROR_SUCCESS) return Error{Step::kKeepOwner, static_cast<int>(failed)};
    }
    if (!same_entries(now)) {
      // Set unprotected, the list takes the folder's entries anew, as the
      // file's own took them. (Wine keeps no protection of a list: a test
      // under it cannot show that this one is kept.)
      const SECURITY_INFORMATION which =
          DACL_SECURITY_INFORMATION |
          (inherits_ ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
      const DWORD failed =
          SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, entries_, nullptr);
      if (failed != ERROR_SUCCESS)
        return Error{Step::kKeepAccessControlList, static_cast<int>(failed)};
    }
    auto given = of(file);
    if (!given.ok()) return given.error();
    // Entries the folder gives that the file no longer had, say, are not
    // the file's rights.
    if (!same_as(given.value())) return Error{Step::kRightsNotKept};
    return std::nullopt;
  }

 private:
  Rights() = default;

  LocalMemory descriptor_;  // what the other members point into
  PSID owner_ = nullptr;
  PACL entries_ = nullptr;
  bool inherits_ = true;
};

// Windows: a new file takes the folder's entries, as the file itself most
// often has them, and is given what of the file's rights it lacks before
// its first byte; no sharing keeps every other program out meanwhile.
class WindowsRights final : public RightsModel {
 public:
  // Whether they can be given is found as they are.
  Status may_keep(HANDLE) const override { return std::nullopt; }
  Result<HANDLE> create_scratch(const std::wstring& path, DWORD access) const override {
    HANDLE file =
        CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{Step::kCreate, last_error()};
    return file;
  }
  Status give_before_writing(HANDLE input, HANDLE scratch) const override {
    auto rights = Rights::of(input);
    if (!rights.ok()) return rights.error();
    auto now = Rights::of(scratch);
    if (!now.ok()) return now.error();
    if (rights.value().same_as(now.value())) return std::nullopt;
    return rights.value().give(scratch, now.value());
  }
  Status give_after_writing(HANDLE, HANDLE) const override { return std::nullopt; }
};

// Whether Wine gives a new file the mode `mode` as it gives the rights of
// a Windows program: the owner's and everyone's read and write bits, the
// others' for the group, and no execute, set-id or sticky bit.
bool wine_gives_mode(std::uint32_t mode) {
  return (mode & 07111) == 0 && ((mode >> 3) & 7) == (mode & 7);
}

// Why Linux would see a difference between the file `was` and its new
// text `is`, or nullopt.
Status difference(const LinuxFile& was, const LinuxFile& is) {
  if (was.owner != is.owner || was.group != is.group) return Error{Step::kKeepOwner};
  if (was.mode != is.mode || was.acl != is.acl) return Error{Step::kRightsNotKept};
  return std::nullopt;
}

// Wine: a Windows program sees no group, execute bit, set-id bit or ACL
// entry of a Linux file, so Linux is asked for them, and a file whose
// rights Wine cannot give its new text exactly is left as it is. A new
// file's owner is the process's user, its group the process's or the
// folder's (where that has the set-group-ID bit). Wine's Linux programs
// no sharing keeps out, so the scratch file is made so that its owner may
// write it and no one anything else, which Wine makes mode 0200 whatever
// the umask and a default ACL, until its rights are given, last, with the
// whole new text written: setting attributes there gives write rights by
// the process's own umask. (Wine removes no file without a write bit.)
class WineRights final : public RightsModel {
 public:
  Status may_keep(HANDLE input) const override {
    const auto path = linux_path(input);
    if (!path) return Error{Step::kLinuxUnseen, ERROR_PATH_NOT_FOUND};
    const std::size_t slash = path->rfind('/');
    const std::string folder =
        slash == 0 || slash == std::string::npos ? "/" : path->substr(0, slash);
    auto seen = linux_files({*path, folder});
    if (!seen.ok()) return seen.error();
    const LinuxFiles& ids = seen.value();
    const LinuxFile& file = ids.files[0];
    const LinuxFile& in_folder = ids.files[1];
    const std::uint32_t new_group = (in_folder.mode & 02000) != 0 ? in_folder.group : ids.group;
    if (file.owner != ids.user || file.group != new_group) return Error{Step::kKeepOwner};
    if (file.acl || !wine_gives_mode(file.mode)) return Error{Step::kRightsNotKept};
    return std::nullopt;
  }
  Result<HANDLE> create_scratch(const std::wstring& path, DWORD access) const override {
    WineModeDescriptor owner_writes(kWriteAccess, 0);
    SECURITY_ATTRIBUTES private_file{sizeof private_file, owner_writes.get(), FALSE};
    if (private_file.lpSecurityDescriptor == nullptr)
      return Error{Step::kMakePrivate, last_error()};
    HANDLE file = CreateFileW(path.c_str(), access, 0, &private_file, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{Step::kCreate, last_error()};
    return file;
  }
  Status give_before_writing(HANDLE, HANDLE) const override { return std::nullopt; }
  Status give_after_writing(HANDLE input, HANDLE scratch) const override {
    auto rights = Rights::of(input);
    if (!rights.ok()) return rights.error();
    if (Status failed = rights.value().give_under_wine(scratch)) return failed;
    // What Linux shows of the two, which must be the same: a folder's
    // default ACL, say, gives the new text entries that no Windows call
    // shows.
    const auto was = linux_path(input);
    const auto is = linux_path(scratch);
    if (!was || !is) return Error{Step::kLinuxUnseen, ERROR_PATH_NOT_FOUND};
    auto seen = linux_files({*was, *is});
    if (!seen.ok()) return seen.error();
    return difference(seen.value().files[0], seen.value().files[1]);
  }
};

}  // namespace

const RightsModel& rights_model() {
  static const WindowsRights windows;
  static const WineRights wine;
  static const RightsModel& chosen = under_wine() ? static_cast<const RightsModel&>(wine) : windows;
  return chosen;
}

Status may_write_file(HANDLE input) {
  // Judged on the file's descriptor, as an open for writing would be.
  // Where it cannot be judged, the rename will be.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(
          input, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  const LocalMemory owned_descriptor(descriptor);
  HANDLE process_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token))
    return std::nullopt;
  const Handle owned_process_token(process_token);
  // AccessCheck asks for a token of the kind a thread impersonates with.
  HANDLE token = nullptr;
  if (!DuplicateToken(process_token, SecurityImpersonation, &token)) return std::nullopt;
  const Handle owned_token(token);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  if (!AccessCheck(descriptor, token, FILE_WRITE_DATA, &mapping, &privileges, &privileges_size,
                   &granted, &allowed) ||
      allowed)
    return std::nullopt;
  return Error{Step::kNoPermission};
}

}  // namespace blentwick::win32_state
