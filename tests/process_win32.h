// Starts the built blentwick.exe, which stands beside the test program, in a
// directory of the test's choosing with the standard input given, and
// collects what it printed. Windows only.
#ifndef BLENTWICK_TESTS_PROCESS_WIN32_H_
#define BLENTWICK_TESTS_PROCESS_WIN32_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blentwick::testing {

struct Launch {
  std::string dir;                          // UTF-8
  std::optional<std::string> input = "\n";  // nullopt: the NUL device
  std::vector<std::string> args = {};
};

struct Finished {
  std::uint32_t status;  // the exit code; WAIT_TIMEOUT if it ran for a minute
  std::string out;
  std::string err;
};

Finished run_blentwick(const Launch& launch);

// The exit code in Finished::status, as on other systems.
inline int exit_code(std::uint32_t status) { return static_cast<int>(status); }

// How the program's console text ends its lines.
inline constexpr std::string_view kConsoleLineEnd = "\r\n";

}  // namespace blentwick::testing

#endif  // BLENTWICK_TESTS_PROCESS_WIN32_H_
