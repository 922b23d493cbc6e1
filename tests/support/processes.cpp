#include "support/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drovane::testing {

std::vector<std::string> processes_mentioning(const std::string& needle) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found.clear();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      // A process that ends meanwhile leaves an empty or unreadable file: it does not count.
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      std::string cmdline = s.str();
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(needle) != std::string::npos)
        found.push_back(pid + ": " + cmdline);
    }
    if (found.empty())
      break;
    ::usleep(50'000);
  }
  return found;
}

}  // namespace drovane::testing
