#pragma once

#include <string>
#include <string_view>

namespace drovane {

// Ten characters of 0-9A-F: `prefix` (at most 3 of them), the rest from the system's CSPRNG.
std::string random_session_code(std::string_view prefix = {});

// 256 random bits as unpadded base64url: 43 characters safe in a URL and a header.
std::string random_client_token();

// Equality of two texts that takes the same time wherever they differ (lengths may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace drovane
