#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace drovane {

// The value of environment variable `name` as a path (read as wide characters on Windows, so a
// folder outside the ANSI code page survives); empty when unset or empty.
std::filesystem::path environment_path(const char* name);

// A path as UTF-8 text (path::string() is the ANSI code page on Windows).
std::string path_utf8(const std::filesystem::path& path);

// std::fopen with a path of any characters (_wfopen on Windows).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// The per-user local application-data folder: LOCALAPPDATA, else the home folder on Windows and
// .local/share under it elsewhere.
std::filesystem::path local_app_data();

// The per-user roaming application-data folder: APPDATA, else the home folder.
std::filesystem::path roaming_app_data();

}  // namespace drovane
