#include "common/folders.hpp"

#include <cstdlib>
#include <string>

namespace drovane {

std::filesystem::path environment_path(const char* name) {
#ifdef _WIN32
  const std::string narrow(name);
  const std::wstring wide(narrow.begin(), narrow.end());
  const wchar_t* value = _wgetenv(wide.c_str());
#else
  const char* value = std::getenv(name);
#endif
  if (value == nullptr || *value == 0)
    return {};
  return value;
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::string narrow(mode);
  return _wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

namespace {

std::filesystem::path home() {
#ifdef _WIN32
  return environment_path("USERPROFILE");
#else
  return environment_path("HOME");
#endif
}

std::filesystem::path app_data(const char* variable) {
  auto folder = environment_path(variable);
  return folder.empty() ? home() : folder;
}

}  // namespace

std::filesystem::path local_app_data() {
#ifdef _WIN32
  return app_data("LOCALAPPDATA");
#else
  // Where such data lives by convention on Linux when no LOCALAPPDATA is given.
  auto folder = environment_path("LOCALAPPDATA");
  return folder.empty() ? home() / ".local" / "share" : folder;
#endif
}

std::filesystem::path roaming_app_data() {
  return app_data("APPDATA");
}

}  // namespace drovane
