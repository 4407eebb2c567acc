// What the Windows build learns of the Linux side of its files under
// Wine, which no Windows call shows: a file's owner, group and whole mode,
// whether it has an ACL, and the names in a folder that Wine's locale
// cannot give a Windows program. Linux's own programs (sh, id, stat, ls,
// find) are asked: a Windows program under Wine may start them, though
// not wait for them, so each answer is a file that appears whole. For
// platform_win32_*.cc alone, which include windows.h.
#ifndef BLENTWICK_PLATFORM_WIN32_WINE_H_
#define BLENTWICK_PLATFORM_WIN32_WINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "files.h"
#include "platform_win32_windows.h"

namespace blentwick::win32_state {

// A file as Linux shows it.
struct LinuxFile {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // the permissions, with the set-id and sticky bits
  bool acl = false;        // an access ACL beyond the mode
  bool operator==(const LinuxFile&) const = default;
};

// The files at the Linux paths `paths`, in their order, as Linux shows
// them, and the process's own user and group ids (which a new file gets).
struct LinuxFiles {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::vector<LinuxFile> files;
};
Result<LinuxFiles> linux_files(const std::vector<std::string>& paths);

// The names of the files of the folder at the Linux path `path`, and of
// its links to files.
Result<std::vector<std::string>> linux_names(const std::string& path);

// Under Wine, the listing `files` of the folder whose Windows path is
// `folder` ("" for the current one) made to agree with the folder's Linux
// names: an entry that Wine's locale names so that no Linux name answers
// to it goes, and each script that no entry names is added, by its Linux
// name, as unreachable.
Status match_linux_names(std::vector<DirectoryEntry>& files, const std::wstring& folder);

// The Linux path of the file open on `file`, or of the Windows path
// `path`; nullopt where Wine gives none.
std::optional<std::string> linux_path(HANDLE file);
std::optional<std::string> linux_path(const std::wstring& path);

}  // namespace blentwick::win32_state

#endif  // BLENTWICK_PLATFORM_WIN32_WINE_H_
