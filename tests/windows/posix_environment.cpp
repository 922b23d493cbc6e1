#include "posix_environment.hpp"

#include <cstdlib>
#include <string>

// _putenv_s changes the C runtime's copy and the process's own, which child processes inherit.
int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  return _wputenv_s(wide_name.c_str(), value) == 0 ? 0 : -1;
}
