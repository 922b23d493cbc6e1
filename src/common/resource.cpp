#include "common/resource.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace drovane {

namespace {

std::mutex g_mutex;
std::filesystem::path g_root;

std::filesystem::path executable_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::filesystem::current_path();
  return self.parent_path();
}

std::filesystem::path default_root() {
  if (const char* env = std::getenv("DROVANE_RESOURCES"); env && *env)
    return env;
  const auto folder = executable_folder();
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "resources", ec))
    return folder / "resources";
  return folder;
}

std::filesystem::path home_folder() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile)
    return profile;
#else
  if (const char* home = std::getenv("HOME"); home && *home)
    return home;
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir)
    return user->pw_dir;
#endif
  return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path resource(std::string_view name) {
  std::filesystem::path root;
  {
    std::lock_guard lock(g_mutex);
    root = g_root;
  }
  if (root.empty())
    root = default_root();
  return root / std::filesystem::path(std::string(name)).relative_path();
}

void set_resource_root(const std::filesystem::path& root) {
  std::lock_guard lock(g_mutex);
  g_root = root;
}

std::filesystem::path bundled_adb() {
#ifdef _WIN32
  return resource("tools/adb.exe");
#else
  auto path = resource("tools/adb");
  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    return path;
  return "adb";
#endif
}

std::filesystem::path local_app_data() {
#ifdef _WIN32
  // The wide form: a folder name outside the ANSI code page must survive.
  if (const wchar_t* env = _wgetenv(L"LOCALAPPDATA"); env && *env)
    return env;
#else
  if (const char* env = std::getenv("LOCALAPPDATA"); env && *env)
    return env;
#endif
  return home_folder() / ".local" / "share";
}

}  // namespace drovane
