#pragma once

#include <filesystem>
#include <string_view>

namespace drovane {

// Path of a data file shipped with the application: the resource folder joined with `name`
// (forward slashes). The folder is DROVANE_RESOURCES when set, else `resources/` beside the
// executable when it exists, else the executable's own folder.
std::filesystem::path resource(std::string_view name);

// Points the lookup at another folder (tests); an empty path restores the default.
void set_resource_root(const std::filesystem::path& root);

// The bundled device tool: tools/adb.exe on Windows, tools/adb elsewhere, falling back to `adb`
// on PATH when the resource is absent.
std::filesystem::path bundled_adb();

// The user's local application-data folder: LOCALAPPDATA when it is set and not empty, else
// .local/share under the user's home folder.
std::filesystem::path local_app_data();

}  // namespace drovane
