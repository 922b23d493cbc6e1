#pragma once

#include <string>
#include <vector>

namespace drovane::fakebase {

// Runs the device-side tool `name` (one of tool_names()) inside the sandbox, against the state
// the sandbox shows at /.fakebase; returns its exit status.
int run_tool(const std::string& name, const std::vector<std::string>& args);

}  // namespace drovane::fakebase
