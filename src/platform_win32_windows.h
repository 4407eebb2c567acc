// windows.h as every Windows file takes it: without its rarely used parts,
// and without the min and max macros that would hide std::min and
// std::max. For platform_win32_*.cc, and the Windows tests.
#ifndef BLENTWICK_PLATFORM_WIN32_WINDOWS_H_
#define BLENTWICK_PLATFORM_WIN32_WINDOWS_H_

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library may have said it already
#define NOMINMAX
#endif
#include <windows.h>

#endif  // BLENTWICK_PLATFORM_WIN32_WINDOWS_H_
