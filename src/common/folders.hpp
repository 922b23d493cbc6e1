#pragma once

#include <filesystem>

namespace drovane {

// The value of environment variable `name` as a path (read as wide characters on Windows, so a
// folder outside the ANSI code page survives); empty when unset or empty.
std::filesystem::path environment_path(const char* name);

// The per-user local application-data folder: LOCALAPPDATA, else the home folder.
std::filesystem::path local_app_data();

// The per-user roaming application-data folder: APPDATA, else the home folder.
std::filesystem::path roaming_app_data();

}  // namespace drovane
