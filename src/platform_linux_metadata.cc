// Linux implementation of what a file is besides its bytes: its owner,
// rights, ACL, extended attributes and inode flags, given to a new text,
// and whether the process may keep them; the only file that touches ACLs,
// extended attributes and capabilities.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files.h"
#include "platform_linux_state.h"
#include "system_files.h"

namespace blentwick {

namespace {

using namespace linux_state;

// Takes the errno of the first problem that the ACL and attribute copies
// meet; they report through this and go on with the rest.
struct CopyProblems : error_context {
  int first_errno = 0;
};

extern "C" void note_copy_problem(error_context* context, const char* /*format*/, ...) {
  auto* problems = static_cast<CopyProblems*>(context);
  if (problems->first_errno == 0) problems->first_errno = errno != 0 ? errno : EIO;
}

CopyProblems copy_problems() {
  CopyProblems problems;
  problems.error = note_copy_problem;
  problems.quote = nullptr;
  problems.quote_free = nullptr;
  return problems;
}

// The names given to the ACL and attribute copies are only for messages,
// which go to note_copy_problem.
constexpr const char* kInputName = "the file";

// Gives the scratch file the permissions of `mode`, with its set-id bits,
// and checks that it has them: the system drops a set-group-ID bit that
// the process may not give (not in the file's group, no CAP_FSETID)
// without a word.
Status set_mode(int scratch, mode_t mode) {
  if (fchmod(scratch, mode & 07777) != 0) return Error{Step::kKeepPermissions, errno};
  struct stat given;
  if (fstat(scratch, &given) != 0) return Error{Step::kStat, errno};
  if ((given.st_mode & 07777) != (mode & 07777)) return Error{Step::kRightsNotKept};
  return std::nullopt;
}

// The input's access ACL, which replaces whatever the directory's default
// ACL gave the scratch file (with none on the input, none is left), then
// its permissions with the set-id bits. In that order, so that the
// inherited entries are gone before the mode could widen what they grant.
Status copy_permissions(int input, int scratch, mode_t mode) {
  CopyProblems problems = copy_problems();
  if (perm_copy_fd(kInputName, input, kScratchName, scratch, &problems) != 0)
    return Error{Step::kKeepAccessControlList,
                 problems.first_errno != 0 ? problems.first_errno : errno};
  return set_mode(scratch, mode);
}

// Inode flags that the owner of a file may set (chattr): secure deletion,
// undeletion, compression or none, synchronous updates, no dump, no access
// times, no copy on write, no tail merging, direct access (DAX). Immutable
// and append-only need a privilege, and such a file cannot be replaced
// anyway.
constexpr int kOwnerFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                            FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL | FS_DAX_FL;

// The same, as the file system's own attributes show them (xfs_io
// chattr), with the flags that say an extent size hint is set, and
// real-time data, no defragmenting and file streams, which XFS has.
constexpr std::uint32_t kOwnerAttributeFlags =
    FS_XFLAG_REALTIME | FS_XFLAG_SYNC | FS_XFLAG_NOATIME | FS_XFLAG_NODUMP | FS_XFLAG_EXTSIZE |
    FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_DAX | FS_XFLAG_COWEXTSIZE;

// Whether the file system's own attributes of two files agree on what a
// rewrite keeps: their flags, project id (quota accounting) and extent
// size hints.
bool same_attributes(const fsxattr& a, const fsxattr& b) {
  return (a.fsx_xflags & kOwnerAttributeFlags) == (b.fsx_xflags & kOwnerAttributeFlags) &&
         a.fsx_projid == b.fsx_projid && a.fsx_extsize == b.fsx_extsize &&
         a.fsx_cowextsize == b.fsx_cowextsize;
}

}  // namespace

linux_state::ProcessRights linux_state::ProcessRights::of_this_process() {
  ProcessRights rights;
  rights.user = geteuid();
  rights.groups.push_back(getegid());
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> others(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0 && getgroups(count, others.data()) == count)
    rights.groups.insert(rights.groups.end(), others.begin(), others.end());
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) == 0)
    rights.capabilities = data[0].effective | std::uint64_t{data[1].effective} << 32;
  return rights;
}

Status linux_state::make_private(int scratch) {
  acl_t owner_only = acl_from_mode(0600);
  const int set = owner_only != nullptr ? acl_set_fd(scratch, owner_only) : -1;
  const int acl_errno = errno;
  if (owner_only != nullptr) acl_free(owner_only);
  // A file system without ACLs gave the file none to take away.
  if (set != 0 && acl_errno != ENOTSUP) return Error{Step::kMakePrivate, acl_errno};
  return std::nullopt;
}

// Given before the scratch file's first byte, and read back: some flags
// (compression, no copy on write) and extent sizes apply only to what is
// written afterwards.
Status linux_state::copy_inode_flags(int input, int scratch) {
  int flags = 0;
  // A file system without such flags has none to keep.
  if (ioctl(input, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kOwnerFlags) != 0) {
    int scratch_flags = 0;
    if (ioctl(scratch, FS_IOC_GETFLAGS, &scratch_flags) != 0)
      return Error{Step::kKeepAttributes, errno};
    scratch_flags = (scratch_flags & ~kOwnerFlags) | (flags & kOwnerFlags);
    if (ioctl(scratch, FS_IOC_SETFLAGS, &scratch_flags) != 0)
      return Error{Step::kKeepAttributes, errno};
  }
  fsxattr wanted{};
  fsxattr made{};
  if (ioctl(input, FS_IOC_FSGETXATTR, &wanted) != 0) return std::nullopt;
  if (ioctl(scratch, FS_IOC_FSGETXATTR, &made) != 0) return Error{Step::kKeepAttributes, errno};
  if (same_attributes(wanted, made)) return std::nullopt;
  fsxattr given = made;
  given.fsx_xflags =
      (made.fsx_xflags & ~kOwnerAttributeFlags) | (wanted.fsx_xflags & kOwnerAttributeFlags);
  given.fsx_projid = wanted.fsx_projid;
  given.fsx_extsize = wanted.fsx_extsize;
  given.fsx_cowextsize = wanted.fsx_cowextsize;
  if (ioctl(scratch, FS_IOC_FSSETXATTR, &given) != 0) return Error{Step::kKeepAttributes, errno};
  if (ioctl(scratch, FS_IOC_FSGETXATTR, &made) != 0) return Error{Step::kKeepAttributes, errno};
  if (!same_attributes(wanted, made)) return Error{Step::kKeepAttributes};
  return std::nullopt;
}

Status SystemFileSystem::may_write(const Input&, const FileInfo&, const std::string& name) {
  // With the process's effective ids and capabilities, and the ACL; an
  // immutable file says no too. Any other error is for the steps that
  // follow to meet.
  if (faccessat(folder_->at(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
      (errno == EACCES || errno == EPERM))
    return Error{Step::kNoPermission};
  return std::nullopt;
}

Status SystemFileSystem::may_hold(const Input& input, const FileInfo& info) {
  if (input.leased) return std::nullopt;
  if (input.unheld) return input.unheld;
  // The system grants a lease to the file's owner, and to a process that
  // may take one on any file.
  const ProcessRights& process = folder_->process_rights();
  if (info.owner != process.user && !process.holds(CAP_LEASE)) return Error{Step::kLeaseNotOwner};
  return std::nullopt;
}

Status SystemFileSystem::may_keep_owner(const Input&, const FileInfo& info) {
  // A new file is the process's own, with its group or the directory's
  // (where that has the set-group-ID bit); giving it another owner, or a
  // group the process is not in, needs CAP_CHOWN, and keeping a
  // set-group-ID bit for such a group CAP_FSETID.
  const ProcessRights& process = folder_->process_rights();
  const bool may_chown = process.holds(CAP_CHOWN);
  if (info.owner != process.user && !may_chown) return Error{Step::kKeepOwner, EPERM};
  const bool member = process.in_group(info.group);
  if (!member && !may_chown) {
    struct stat directory;
    if (fstat(folder_->at(), &directory) != 0 || (directory.st_mode & S_ISGID) == 0 ||
        directory.st_gid != info.group)
      return Error{Step::kKeepOwner, EPERM};
  }
  if ((info.mode & S_ISGID) != 0 && !member && !process.holds(CAP_FSETID))
    return Error{Step::kRightsNotKept};
  return std::nullopt;
}

Status SystemFileSystem::keep_metadata(const File& input, const FileInfo& info,
                                       const Scratch& scratch) {
  if (!new_files_carry_attributes_)
    new_files_carry_attributes_ = flistxattr(fd_of(scratch.file), nullptr, 0) != 0;
  // The owner and the group exactly, or the file stays as it is: a new owner
  // would change who may do what with it. First, because a change of owner
  // clears set-id bits and file capabilities.
  const FileInfo& made = scratch.info;
  const bool new_owner = info.owner != made.owner || info.group != made.group;
  if (new_owner && fchown(fd_of(scratch.file), info.owner, info.group) != 0)
    return Error{Step::kKeepOwner, errno};
  // An ACL, like any other extended attribute, is one: where the file has
  // none and a new file is given none, its permissions are all there is to
  // keep.
  if (flistxattr(fd_of(input), nullptr, 0) == 0 && !*new_files_carry_attributes_) {
    if (new_owner || (info.mode & 07777u) != (made.mode & 07777u))
      return set_mode(fd_of(scratch.file), info.mode);
    return std::nullopt;
  }
  // Once the whole new text is written: the file's own permissions let in
  // no one whom the file does not let in already.
  if (Status failed = copy_permissions(fd_of(input), fd_of(scratch.file), info.mode)) return failed;
  // Every extended attribute the process can read, in every namespace, but
  // those that the system's list says not to copy.
  CopyProblems problems = copy_problems();
  if (attr_copy_fd(kInputName, fd_of(input), kScratchName, fd_of(scratch.file), nullptr,
                   &problems) != 0)
    return Error{Step::kKeepExtendedAttributes,
                 problems.first_errno != 0 ? problems.first_errno : errno};
  return std::nullopt;
}

}  // namespace blentwick
