#pragma once

#include <string>
#include <string_view>

namespace drovane {

// Appends one argument to a Windows command line as the C runtime's command-line parser reads
// it back: quoted when it holds white space or quotes or is empty; backslashes are literal
// except before a quote.
void append_argument(std::wstring& line, std::wstring_view arg);

}  // namespace drovane
