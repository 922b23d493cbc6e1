#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace drovane {

// Quotes one word for a POSIX shell: a word of ASCII letters, digits and @%+=:,./-_ stays as it
// is; any other word, the empty one included, goes in single quotes, each inner quote as '"'"'.
std::string shell_quote(std::string_view word);

// The shell line that prints "exists" when anything is at `path` (a dangling link excepted).
std::string exists_command(std::string_view path);

}  // namespace drovane
