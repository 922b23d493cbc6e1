#pragma once

// What the device tools share: the state as the sandbox shows it, and small file helpers.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakebase/base_state.hpp"

namespace drovane::fakebase::tools {

using Args = std::vector<std::string>;

// The base folder as the sandbox shows it.
const Layout& layout();
// Read-modify-write of the state under the base's lock.
void update_state(const std::function<void(Json&)>& change);
std::string join(const std::vector<std::string>& words, std::size_t from = 0);
// Prints `message` on standard error; returns `status`.
int fail(const std::string& message, int status = 1);
// Device path of a file as the label rules see it: the folder resolved, the last name kept, so
// that a link is labelled as itself.
std::string device_path(const std::string& arg);
bool exists_no_follow(const std::string& path);
// Every file below `root` (itself first) when `recursive`, else `root` alone.
void for_each_file(const std::string& root, bool recursive,
                   const std::function<void(const std::string&)>& visit);

// The tools; each returns its exit status.
int getprop(const Json& state, const Args& args);
int setprop(const Json& state, const Args& args);
int pm(const Json& state, const Args& args);
int dumpsys(const Json& state, const Args& args);
int am(const Json& state, const Args& args);
int cmd(const Json& state, const Args& args);
int id(const Json& state, const Args& args);
int app_process(const Json& state, const Args& args);
int restorecon(const Json& state, const Args& args);
int chcon(const Json& state, const Args& args);
int chown(const Json& state, const Args& args);
int ls(const Json& state, const Args& args);
int df(const Json& state, const Args& args);

}  // namespace drovane::fakebase::tools
