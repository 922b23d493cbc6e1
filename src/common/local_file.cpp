#include "common/local_file.hpp"
#include "common/error_text.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

std::FILE* open_new(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"wbx");
#else
  std::FILE* file = std::fopen(path.c_str(), "wbx");
#endif
  if (!file) {
    throw LocalIoError(path_text(path) + ": " + system_error_text(errno));
  }
  return file;
}

}  // namespace

void create_new_file(const std::filesystem::path& path) {
  std::fclose(open_new(path));
}

void write_new_file(const std::filesystem::path& path, std::string_view content) {
  std::FILE* file = open_new(path);
  errno = 0;
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && closed)
    return;
  const int error = write_error ? write_error : errno;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  throw LocalIoError(path_text(path) + ": " +
                     (error ? system_error_text(error) : std::string("błąd zapisu.")));
}

}  // namespace drovane
