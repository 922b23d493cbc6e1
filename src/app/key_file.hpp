#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovane {

// The service key held in the raw bytes of a key file: the text after "OPERATOR_KEY=" on the
// first line that begins so, else the whole trimmed content. Nothing when the bytes are not
// UTF-8 or the key is not 40 to 256 characters without white space.
std::optional<std::string> parse_key_file(std::string_view bytes);

}  // namespace drovane
