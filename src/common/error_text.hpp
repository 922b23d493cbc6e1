#pragma once

// Polish wordings of the local failures that reach a person (LocalIoError and the ZIP reader's
// BadArchive): the system's own English texts tell a Polish customer or technician little.

#include <string>
#include <system_error>

namespace drovane {

// The file system's failure in Polish; an uncommon one keeps the system's own text.
std::string system_error_text(const std::error_code& error);
// The same for an errno value.
std::string system_error_text(int error);

}  // namespace drovane
