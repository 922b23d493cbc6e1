#include "common/temp_dir.hpp"
#include "common/error_text.hpp"

#include <string>
#include <system_error>

#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  const auto parent = std::filesystem::temp_directory_path(ec);
  if (ec)
    throw LocalIoError(system_error_text(ec));
  // A fresh name each time: an existing folder of that name is never taken over.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = parent / (std::string(prefix) + new_id());
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      return dir;
    }
    if (ec)
      throw LocalIoError(path_text(dir) + ": " + system_error_text(ec));
  }
  throw LocalIoError(path_text(parent) + ": nie można utworzyć folderu tymczasowego.");
}

void ScopedTempDir::remove() {
  if (removed_)
    return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace drovane
