#include "demo/work_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "demo/demo_error.hpp"

namespace drovane::demo {

WorkFolder::WorkFolder() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec)
    throw DemoError("Nie znaleziono folderu tymczasowego: " + ec.message());
  std::string name = (temp / "drovane-demo-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw DemoError("Nie można utworzyć folderu roboczego: " + std::string(std::strerror(errno)));
  }
  path_ = name;
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace drovane::demo
