#pragma once

#include <string>
#include <string_view>

namespace drovane {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Strict: refuses characters outside the alphabet, a bad length and bad padding with a
// ValidationError that says which.
std::string base64_decode(std::string_view text);

}  // namespace drovane
