#include "process_win32.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform_win32_windows.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// blentwick.exe, which the build puts beside this program.
std::filesystem::path program() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length)).parent_path() / L"blentwick.exe";
}

// A file that the child may write to as its standard output or error.
HANDLE inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("could not open a file for the child");
  return file;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

Finished run_blentwick(const Launch& launch) {
  // The child's streams are files in a directory of their own, so that
  // nothing of them appears where blentwick works.
  TempDir streams;
  const std::filesystem::path in_path = path_of(streams.file("in"));
  const std::filesystem::path out_path = path_of(streams.file("out"));
  const std::filesystem::path err_path = path_of(streams.file("err"));
  if (launch.input) {
    std::ofstream in(in_path, std::ios::binary);
    in << *launch.input;
  }
  HANDLE in = inheritable_file(launch.input ? in_path : std::filesystem::path(L"NUL"), GENERIC_READ,
                               OPEN_EXISTING);
  HANDLE out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);

  std::wstring command = L"\"" + program().wstring() + L"\"";
  for (const std::string& arg : launch.args) command += L" \"" + path_of(arg).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION child{};
  const std::wstring dir = path_of(launch.dir).wstring();
  // With no console, as a service or a scheduled task runs it: standard
  // input gives the key, and a test never waits for one typed.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      DETACHED_PROCESS, nullptr, dir.c_str(), &startup, &child);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) throw std::runtime_error("could not start blentwick.exe");
  DWORD status = 0;
  if (WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(child.hProcess, &status);
  } else {
    TerminateProcess(child.hProcess, 1);
    status = WAIT_TIMEOUT;
  }
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return {status, read_all(out_path), read_all(err_path)};
}

}  // namespace blentwick::testing
