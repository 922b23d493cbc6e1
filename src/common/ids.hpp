#pragma once

#include <string>
#include <string_view>

namespace drovane {

// The 32 lower-case hex digits of a fresh random version-4 UUID.
std::string new_id();

// `[0-9a-f]{32}`
bool is_id(std::string_view text);

}  // namespace drovane
