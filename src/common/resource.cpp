#include "common/resource.hpp"

#include <mutex>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/folders.hpp"

namespace drovane {

namespace {

std::mutex g_mutex;
std::filesystem::path g_root;

std::filesystem::path executable_folder() {
#ifdef _WIN32
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0)
      return std::filesystem::current_path();
    if (n < self.size()) {
      self.resize(n);
      return std::filesystem::path(self).parent_path();
    }
    self.resize(self.size() * 2);
  }
#else
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::filesystem::current_path();
  return self.parent_path();
#endif
}

std::filesystem::path default_root() {
  if (auto configured = environment_path("DROVANE_RESOURCES"); !configured.empty())
    return configured;
  const auto folder = executable_folder();
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "resources", ec))
    return folder / "resources";
  return folder;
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
  const std::u8string relative(name.begin(), name.end());
  // Names use '/'; the path uses the system's own separator throughout (a command line names it).
  return (root / std::filesystem::path(relative).relative_path()).make_preferred();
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

}  // namespace drovane
