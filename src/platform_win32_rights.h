// How a file's rights (its owner and access control list) are given to
// its new text: as Windows keeps them, or as far as Wine can, which shows
// them as a Linux mode. The way is chosen once, when first asked for. For
// platform_win32_*.cc alone, which include windows.h.
#ifndef BLENTWICK_PLATFORM_WIN32_RIGHTS_H_
#define BLENTWICK_PLATFORM_WIN32_RIGHTS_H_

#include <string>

#include "errors.h"
#include "platform_win32_windows.h"

namespace blentwick::win32_state {

class RightsModel {
 public:
  virtual ~RightsModel() = default;
  // Before anything is made: whether the rights of the file open on
  // `input` (with READ_CONTROL) can be given to a new file here.
  virtual Status may_keep(HANDLE input) const = 0;
  // Creates the scratch file at `path` (CREATE_NEW, shared with no one)
  // with `access`, and with the rights it is to have while it holds part
  // of a new text.
  virtual Result<HANDLE> create_scratch(const std::wstring& path, DWORD access) const = 0;
  // Before the first byte of the new text: gives `scratch` the rights of
  // `input` that it may have from the start.
  virtual Status give_before_writing(HANDLE input, HANDLE scratch) const = 0;
  // Once the whole new text is written: gives `scratch` the rest of them.
  virtual Status give_after_writing(HANDLE input, HANDLE scratch) const = 0;
};

// The way of this system.
const RightsModel& rights_model();

// Whether the process may write the file open on `input` (with
// READ_CONTROL), as its access control list says: an error only where it
// surely may not; the read-only attribute is judged apart.
Status may_write_file(HANDLE input);

}  // namespace blentwick::win32_state

#endif  // BLENTWICK_PLATFORM_WIN32_RIGHTS_H_
