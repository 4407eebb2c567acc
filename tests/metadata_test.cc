// What a rewritten file keeps besides its new bytes: owner and group, or no
// rewrite at all; permissions; the access ACL; extended attributes; inode
// flags. And who may see its new text before it is in place: no one else.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "cli.h"
#include "disk_util.h"
#include "files.h"
#include "process_posix.h"
#include "run.h"
#include "stand_in_file_system.h"
#include "system_files.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

// The access ACL in its long text form, or "" for none beyond the mode.
std::string acl_text(const std::string& path) {
  if (acl_extended_file(path.c_str()) <= 0) return "";
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  char* text = acl_to_text(acl, nullptr);
  std::string result = text;
  acl_free(text);
  acl_free(acl);
  return result;
}

// Every extended attribute but the ACLs, with its value.
std::map<std::string, std::string> attributes(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[4096];
  ssize_t size = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    std::string name = names + at;
    if (name.starts_with("system.posix_acl")) continue;
    char value[256];
    ssize_t length = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    found[name] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
  }
  return found;
}

void set_acl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(nullptr, acl) << text;
  int set = acl_set_file(path.c_str(), type, acl);
  acl_free(acl);
  if (set != 0 && errno == ENOTSUP) GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_EQ(0, set) << std::strerror(errno);
}

bool root() { return geteuid() == 0; }

TEST(MetadataTest, ModesOwnerAndGroupAreKept) {
  TempDir dir;
  const std::pair<const char*, mode_t> files[] = {
      {"private.hc", 0600}, {"tool.hc", 0755}, {"shared.hc", 02775}, {"setuid.hc", 04755}};
  for (const auto& [name, mode] : files) {
    write_file(dir.file(name), "{}");
    ASSERT_EQ(0, chmod(dir.file(name).c_str(), mode));
  }
  if (root()) {
    ASSERT_EQ(0, chown(dir.file("tool.hc").c_str(), 4321, 8765));
    ASSERT_EQ(0, chown(dir.file("setuid.hc").c_str(), 4321, 8765));
    ASSERT_EQ(0, chmod(dir.file("setuid.hc").c_str(), 04755));
  }

  Finished run = run_blentwick({.dir = dir.path()});
  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(mode, stat_of(dir.file(name)).st_mode & 07777) << name;
    EXPECT_EQ("\n{\n}", read_file(dir.file(name)));
  }
  if (root()) {
    for (const char* name : {"tool.hc", "setuid.hc"}) {
      EXPECT_EQ(4321u, stat_of(dir.file(name)).st_uid) << name;
      EXPECT_EQ(8765u, stat_of(dir.file(name)).st_gid) << name;
    }
  }
}

TEST(MetadataTest, AnotherUsersFileIsLeftAloneWhereItsOwnerCannotBeKeptOrItMayNotBeWritten) {
  constexpr const char* kNoLeaseNotOwner =
      "could not take a lease on it, as it is not its owner; without one, what another program "
      "writes to it could be lost: left as it is";
  if (!root()) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kOwner = 4001, kRunner = 4002;
  constexpr gid_t kShared = 4242, kOther = 4343;
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* problem;  // nullptr: rewritten, with owner, group and mode as they were
    const char* text = "a{b}";
    gid_t directory_group = 0;  // a set-group-ID directory of this group; 0: none
  } cases[] = {
      // Another user's file yields no lease, which its owner's writes
      // through a mapping would need to be seen.
      {"another user's set-id file, runner in its group", kOwner, kShared, 04775, kNoLeaseNotOwner},
      {"another user's file, group-writable", kOwner, kShared, 0664, kNoLeaseNotOwner},
      {"another user's file that the runner may not write", kOwner, kOther, 0644,
       "no permission to write it: left as it is"},
      // Its new text would be its old one: nothing to keep, or to say.
      {"another user's file with no brace", kOwner, kOther, 0644, nullptr, "a b"},
      {"the runner's file, in a group the runner is not in", kRunner, kOther, 0644,
       "could not keep its owner and group: Operation not permitted"},
      {"the runner's file, in the runner's group", kRunner, kShared, 02755, nullptr},
      // In a set-group-ID directory of that group, the new text is in the
      // file's group from the start, but the system drops the bit that
      // the runner, not in the group, may not give it.
      {"the runner's set-group-ID file, in a group the runner is not in", kRunner, kOther, 02755,
       "its rights cannot be kept here: left as it is", "a{b}", kOther},
  };
  TempDir programs;
  const std::string program = program_for_others(programs.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A directory everyone may write.
    if (c.directory_group != 0) {
      ASSERT_EQ(0, chown(dir.path().c_str(), 0, c.directory_group));
      ASSERT_EQ(0, chmod(dir.path().c_str(), 02777));
    } else {
      ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    }
    const std::string file = dir.file("s.hc");
    write_file(file, c.text);
    ASSERT_EQ(0, chown(file.c_str(), c.owner, c.group));
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));

    Finished run =
        run_blentwick({.dir = dir.path(), .as = Identity{kRunner, kShared}, .program = program});

    struct stat after = stat_of(file);
    EXPECT_EQ(c.owner, after.st_uid);
    EXPECT_EQ(c.group, after.st_gid);
    EXPECT_EQ(c.mode, after.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"s.hc"}), list_dir(dir.path()));
    if (c.problem == nullptr) {
      EXPECT_EQ(0, exit_code(run.status)) << run.err;
      EXPECT_EQ("", run.err);
      EXPECT_EQ(laid_out(c.text), read_file(file));
    } else {
      EXPECT_EQ(2, exit_code(run.status));
      EXPECT_EQ(c.text, read_file(file));
      EXPECT_EQ(std::string("blentwick: s.hc: ") + c.problem + "\n", run.err);
    }
  }
}

TEST(MetadataTest, TheAccessAclAndEveryAttributeAreKeptExactly) {
  const struct {
    const char* what;
    mode_t mode;
    const char* acl;
  } cases[] = {
      // The mask gives the group bits of the mode rw-, while the group's
      // own entry says r--: copying the mode alone would widen the group's
      // rights.
      {"a mask wider than the group's entry", 0640, "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---"},
      // The set-group-ID bit stays with the ACL's entries.
      {"a set-group-ID file", 02750, "u::rwx,u:nobody:r-x,g::r-x,m::r-x,o::---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("a.hc");
    write_file(file, "{}");
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    set_acl(file, ACL_TYPE_ACCESS, c.acl);
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    if (setxattr(file.c_str(), "user.k", "value", 5, 0) != 0)
      GTEST_SKIP() << "no user attributes on this file system";
    // Attributes that only a privileged process can see, such as the
    // trusted ones, are kept where root runs it.
    if (root()) {
      ASSERT_EQ(0, setxattr(file.c_str(), "trusted.t", "kept", 4, 0));
      ASSERT_EQ(0, setxattr(file.c_str(), "security.s", "also", 4, 0));
    }
    const std::string acl_before = acl_text(file);
    const auto attributes_before = attributes(file);
    const mode_t mode_before = stat_of(file).st_mode;

    Finished run = run_blentwick({.dir = dir.path()});

    EXPECT_EQ(0, exit_code(run.status)) << run.err;
    EXPECT_EQ("\n{\n}", read_file(file));
    EXPECT_EQ(acl_before, acl_text(file));
    EXPECT_EQ(attributes_before, attributes(file));
    EXPECT_EQ(root() ? 3u : 1u, attributes(file).size());
    EXPECT_EQ(mode_before, stat_of(file).st_mode);
  }
}

TEST(MetadataTest, ASetGroupIdBitThatRootWithoutTheRightToKeepItWouldDropLeavesTheFileAlone) {
  if (!root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string file = dir.file("a.hc");
  write_file(file, "a{b}");
  ASSERT_EQ(0, chown(file.c_str(), 4001, 4343));
  ASSERT_EQ(0, chmod(file.c_str(), 02755));
  // Root without CAP_FSETID, in no group of the file's.
  Finished run = run_blentwick({.dir = dir.path(),
                                .args = {"--bounding-set=-fsetid", program_path()},
                                .program = "/usr/bin/setpriv"});
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ("blentwick: a.hc: its rights cannot be kept here: left as it is\n", run.err);
  EXPECT_EQ("a{b}", read_file(file));
  EXPECT_EQ(02755u, stat_of(file).st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"a.hc"}), list_dir(dir.path()));
}

TEST(MetadataTest, TheDirectorysDefaultAclIsNotApplied) {
  TempDir dir;
  const std::string file = dir.file("a.hc");
  write_file(file, "{}");
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  set_acl(dir.path(), ACL_TYPE_DEFAULT, "u::rwx,u:nobody:rwx,g::rwx,m::rwx,o::rwx");

  Finished run = run_blentwick({.dir = dir.path()});

  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  EXPECT_EQ("\n{\n}", read_file(file));
  EXPECT_EQ("", acl_text(file));
  EXPECT_EQ(0640u, stat_of(file).st_mode & 07777);
}

TEST(MetadataTest, TheInodeFlagsAnOwnerMaySetAreKept) {
  TempDir dir;
  const std::string file = dir.file("a.hc");
  write_file(file, "{}");
  // chattr +d +A +S: no dump, no access times, synchronous updates.
  const int wanted = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= wanted;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  if (!set) GTEST_SKIP() << "no inode flags on this file system";

  Finished run = run_blentwick({.dir = dir.path()});

  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  EXPECT_EQ("\n{\n}", read_file(file));
  fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ioctl(fd, FS_IOC_GETFLAGS, &flags));
  close(fd);
  EXPECT_EQ(wanted, flags & wanted);
}

// The file system's own attributes of a file, as they are kept.
struct FileSystemAttributes {
  std::uint32_t flags;
  std::uint32_t project;
  std::uint32_t extent_size;
  bool operator==(const FileSystemAttributes&) const = default;
};

std::optional<FileSystemAttributes> file_system_attributes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  fsxattr got{};
  const bool read = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &got) == 0;
  if (fd >= 0) close(fd);
  if (!read) return std::nullopt;
  // Whether it has extended attributes, the system's own note, goes by them.
  return FileSystemAttributes{got.fsx_xflags & ~FS_XFLAG_HASATTR, got.fsx_projid, got.fsx_extsize};
}

TEST(MetadataTest, AnImmutableFileIsLeftAloneBeforeAnyOfItsNewTextIsWritten) {
  if (!root()) GTEST_SKIP() << "needs root to make a file immutable";
  TempDir dir;
  const std::string file = dir.file("a.hc");
  write_file(file, "a{b}");
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!set) {
    close(fd);
    GTEST_SKIP() << "no immutable flag on this file system";
  }
  // Judged as an open for writing would be, not at its rename.
  Finished run = run_blentwick({.dir = dir.path()});
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(2, exit_code(run.status));
  EXPECT_EQ("blentwick: a.hc: no permission to write it: left as it is\n", run.err);
  EXPECT_EQ("a{b}", read_file(file));
}

TEST(MetadataTest, TheFileSystemsOwnFlagsProjectAndExtentSizeAreKept) {
  if (!root()) GTEST_SKIP() << "needs root to make an XFS file system";
  ImageDisk disk("xfs", "320M", "-f", "size=192m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot make an XFS file system here";
  const std::string file = disk.dir().file("a.hc");
  // An extent size hint is set while the file is empty; direct access
  // (chattr +x) and the project, which quotas count by, at any time.
  write_file(file, "");
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fsxattr set{};
  ASSERT_EQ(0, ioctl(fd, FS_IOC_FSGETXATTR, &set));
  set.fsx_xflags |= FS_XFLAG_DAX | FS_XFLAG_EXTSIZE;
  set.fsx_extsize = 64 << 10;
  set.fsx_projid = 42;
  ASSERT_EQ(0, ioctl(fd, FS_IOC_FSSETXATTR, &set));
  close(fd);
  write_file(file, "a{b}");
  const auto before = file_system_attributes(file);
  ASSERT_TRUE(before);
  EXPECT_EQ((FileSystemAttributes{FS_XFLAG_DAX | FS_XFLAG_EXTSIZE, 42, 64 << 10}), *before);
  // A project alone, with no flag and no extent size hint.
  const std::string project_only = disk.dir().file("b.hc");
  write_file(project_only, "b{c}");
  ASSERT_TRUE(shell("xfs_io -c 'chproj 7' '" + project_only + "' >/dev/null"));
  const auto project_before = file_system_attributes(project_only);
  ASSERT_TRUE(project_before);
  EXPECT_EQ(7u, project_before->project);

  Finished run = run_blentwick({.dir = disk.dir().path()});

  EXPECT_EQ(0, exit_code(run.status)) << run.err;
  EXPECT_EQ(laid_out("a{b}"), read_file(file));
  EXPECT_EQ(before, file_system_attributes(file));
  EXPECT_EQ(laid_out("b{c}"), read_file(project_only));
  EXPECT_EQ(project_before, file_system_attributes(project_only));
}

TEST(MetadataTest, AFileWithHardLinksIsRewrittenWithANoteOfTheNamesThatKeepItsOldText) {
  // Names of one file: the scripts are each rewritten, the others keep the
  // old text, as the note tells once the run knows which.
  const struct {
    std::vector<std::string> names;  // the first one made, the others linked to it
    const char* note;
  } cases[] = {
      {{"a.hc", "other-name"},
       "blentwick: a.hc: has 1 more name (a hard link) that keeps the old text\n"},
      {{"a.hc", "b.hc", "c.hc", "other-name"},
       "blentwick: a.hc: has 1 more name (a hard link) that keeps the old text\n"},
      {{"a.hc", "other-name", "more-names"},
       "blentwick: a.hc: has 2 more names (hard links) that keep the old text\n"},
      {{"a.hc", "b.hc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    TempDir dir;
    write_file(dir.file(c.names.front()), "{}");
    for (const std::string& name : c.names) {
      if (name != c.names.front()) {
        ASSERT_EQ(0, link(dir.file(c.names.front()).c_str(), dir.file(name).c_str()));
      }
    }
    Finished run = run_blentwick({.dir = dir.path()});
    EXPECT_EQ(0, exit_code(run.status));
    for (const std::string& name : c.names)
      EXPECT_EQ(name.ends_with(".hc") ? "\n{\n}" : "{}", read_file(dir.file(name))) << name;
    EXPECT_EQ(c.note, run.err);
  }
}

// Another user that spins on opening "temp.fil", and every descriptor of
// the process `watched`, for reading and for writing, from its start to
// its destruction; then tells how many opens it managed.
class Spy {
 public:
  Spy(const std::string& dir, uid_t as, pid_t watched) {
    int found[2];
    if (pipe(found) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(found[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(as, as, as) != 0 || setresuid(as, as, as) != 0)
        _exit(125);
      const std::string scratch = dir + "/temp.fil";
      const std::string descriptors = "/proc/" + std::to_string(watched) + "/fd";
      for (;;) {
        std::vector<std::string> paths = {scratch};
        std::error_code shut;
        for (const auto& fd : std::filesystem::directory_iterator(descriptors, shut))
          paths.push_back(fd.path().string());
        for (const std::string& path : paths) {
          for (int mode : {O_RDONLY, O_WRONLY}) {
            int fd = open(path.c_str(), mode | O_NONBLOCK);
            if (fd >= 0 && write(found[1], "!", 1) != 1) _exit(124);
            if (fd >= 0) close(fd);
          }
        }
      }
    }
    close(found[1]);
    found_ = found[0];
  }
  ~Spy() { close(found_); }
  Spy(const Spy&) = delete;
  Spy& operator=(const Spy&) = delete;

  // Stops it; the number of files it opened.
  int stop() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    char opened[256];
    int count = 0;
    for (ssize_t n; (n = read(found_, opened, sizeof opened)) > 0;) count += static_cast<int>(n);
    return count;
  }

 private:
  pid_t pid_ = -1;
  int found_ = -1;
};

TEST(MetadataTest, AUserTheFileShutsOutNeverOpensItsNewTextOnTheWay) {
  if (!root()) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kShutOut = 4003;
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "a named temp.fil" : "an unnamed scratch file");
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    // The directory's default ACL would give that user the new files.
    set_acl(dir.path(), ACL_TYPE_DEFAULT, "u::rwx,u:4003:rw-,g::r-x,m::rwx,o::---");
    const int count = 300;
    auto script = [&](int i) {
      return dir.file(std::string("s").append(std::to_string(1000 + i)).append(".hc"));
    };
    for (int i = 0; i < count; ++i) {
      const std::string file = script(i);
      write_file(file, std::string(20000, 'x') + "{secret}");
      ASSERT_EQ(0, chmod(file.c_str(), 0640));
      set_acl(file, ACL_TYPE_ACCESS, "u::rw-,g::r--,o::---");
    }
    int opened = 0;
    if (named) {
      // In this process, so that the seam can force the named file.
      Spy spy(dir.path(), kShutOut, getpid());
      const std::string here = std::filesystem::current_path().string();
      std::filesystem::current_path(dir.path());
      StandInFileSystem fs;
      fs.makes_unnamed_files = false;
      std::FILE* out = std::tmpfile();
      GoingOn guard;
      const Folder current{"", fs};
      EXPECT_EQ(kStatusClean, run({&current, 1}, guard, out, out));
      std::fclose(out);
      std::filesystem::current_path(here);
      opened = spy.stop();
    } else {
      Process process({.dir = dir.path()});
      Spy spy(dir.path(), kShutOut, process.pid());
      EXPECT_EQ(0, exit_code(process.wait()));
      opened = spy.stop();
    }
    EXPECT_EQ(0, opened);
    for (int i = 0; i < count; ++i) {
      const std::string file = script(i);
      EXPECT_EQ(std::string(20000, 'x') + "\n{secret\n}", read_file(file));
      EXPECT_EQ("", acl_text(file));
      EXPECT_EQ(0640u, stat_of(file).st_mode & 07777);
    }
  }
}

TEST(MetadataTest, ANamedNewTextIsWhollyDurableBeforeTheNextIsNamed) {
  TempDir dir(true);
  write_file("a.hc", "a{b}");
  write_file("b.hc", "x{y}");
  ASSERT_EQ(0, chmod("a.hc", 0640));
  ASSERT_EQ(0, chmod("b.hc", 0604));
  // The named path, with the permissions that each new text has as it is
  // synced.
  StandInFileSystem fs;
  fs.makes_unnamed_files = false;
  std::vector<mode_t> synced_with;
  for (const char* name : {"a.hc", "b.hc"})
    fs.before(std::string("sync ") + name, [&synced_with] {
      synced_with.push_back(stat_of(kScratchName).st_mode & 07777);
      return Status();
    });
  EXPECT_EQ(kStatusClean, run_in_process(fs).status);
  // A power cut after any step leaves each file old or new, and no
  // temp.fil but the one being written.
  std::vector<std::string> durable;
  for (const std::string& step : fs.steps())
    if (step.starts_with("sync") || step.starts_with("replace")) durable.push_back(step);
  EXPECT_EQ(
      (std::vector<std::string>{"sync a.hc", "replace a.hc", "sync the directory", "sync b.hc",
                                "replace b.hc", "sync the directory", "sync the directory"}),
      durable);
  EXPECT_EQ((std::vector<mode_t>{0640, 0604}), synced_with);
  EXPECT_EQ("a\n{b\n}", read_file("a.hc"));
  EXPECT_EQ(0640u, stat_of("a.hc").st_mode & 07777);
}

}  // namespace
}  // namespace blentwick::testing
