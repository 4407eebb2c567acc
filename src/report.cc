#include "report.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "names.h"

namespace blentwick {

void Console::print(std::string_view text) {
  errno = 0;
  if (!write_text(out_, text) && error_ == 0) error_ = errno != 0 ? errno : EIO;
}

void complain(std::FILE* err, const std::string& problem) {
  write_text(err, "blentwick: " + problem + "\n");
}

void report(std::FILE* err, std::string_view name, const std::string& text) {
  complain(err, printable_name(name) + ": " + text);
}

void report(std::FILE* err, std::string_view name, const Error& error) {
  report(err, name, error.message());
}

bool reported_output_failure(const Console& console, std::FILE* err) {
  if (console.error() == 0) return false;
  complain(err, std::string("standard output: could not write: ") + std::strerror(console.error()));
  return true;
}

std::string directory_name() {
  try {
    const std::filesystem::path here = std::filesystem::current_path();
    const std::u8string name = (here.has_filename() ? here.filename() : here).u8string();
    return {name.begin(), name.end()};
  } catch (const std::exception&) {
    return ".";  // gone, or a name the system cannot convert
  }
}

}  // namespace blentwick
