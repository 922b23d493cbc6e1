#include "common/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace drovane {
namespace {

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::filesystem::path>& value)
      : name_(name), saved_(environment_path(name)) {
    set(value);
  }
  ~ScopedVariable() {
    set(saved_.empty() ? std::nullopt : std::optional<std::filesystem::path>(saved_));
  }

 private:
  void set(const std::optional<std::filesystem::path>& value) const {
#ifdef _WIN32
    const std::wstring name(name_.begin(), name_.end());
    _wputenv_s(name.c_str(), value ? value->c_str() : L"");
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::filesystem::path saved_;
};

#ifdef _WIN32
constexpr const char* kHome = "USERPROFILE";
#else
constexpr const char* kHome = "HOME";
#endif

TEST(AppDataFolders, TheVariableElseAFolderOfTheHome) {
  const std::filesystem::path home(u8"/home/użytkownik");
  const std::filesystem::path set_to(u8"/dane/Łódź ąę/AppData");
#ifdef _WIN32
  const std::filesystem::path local_fallback = home;
#else
  const std::filesystem::path local_fallback = home / ".local" / "share";
#endif
  const struct {
    const char* variable;
    std::filesystem::path (*folder)();
    std::filesystem::path fallback;
  } cases[] = {{"LOCALAPPDATA", local_app_data, local_fallback},
               {"APPDATA", roaming_app_data, home}};
  ScopedVariable home_variable(kHome, home);
  for (const auto& c : cases) {
    {
      ScopedVariable variable(c.variable, set_to);
      EXPECT_EQ(c.folder(), set_to) << c.variable;
    }
    {
      ScopedVariable variable(c.variable, std::nullopt);
      EXPECT_EQ(c.folder(), c.fallback) << c.variable;
    }
  }
}

TEST(AppDataFolders, PathsKeepTheirCharactersAsUtf8) {
  const std::filesystem::path path(u8"/Mapy/Zażółć gęślą jaźń.zip");
  EXPECT_EQ(path_utf8(path), "/Mapy/Zażółć gęślą jaźń.zip");
}

}  // namespace
}  // namespace drovane
