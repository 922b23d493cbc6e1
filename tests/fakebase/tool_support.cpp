#include "fakebase/tool_support.hpp"

#include <sys/stat.h>

#include <iostream>
#include <system_error>

namespace drovane::fakebase::tools {

namespace fs = std::filesystem;

const Layout& layout() {
  static const Layout inside(fs::path(kSandboxState).parent_path());
  return inside;
}

void update_state(const std::function<void(Json&)>& change) {
  fakebase::update_state(layout(), change);
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from)
      out += ' ';
    out += words[i];
  }
  return out;
}

int fail(const std::string& message, int status) {
  std::cerr << message << "\n";
  return status;
}

std::string device_path(const std::string& arg) {
  const fs::path p = fs::absolute(arg).lexically_normal();
  std::error_code ec;
  if (!p.has_filename())
    return fs::weakly_canonical(p, ec).string();
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec)
    parent = p.parent_path();
  return (parent / p.filename()).string();
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void for_each_file(const std::string& root, bool recursive,
                   const std::function<void(const std::string&)>& visit) {
  visit(root);
  std::error_code ec;
  if (!recursive || fs::is_symlink(root, ec) || !fs::is_directory(root, ec))
    return;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    visit(it->path().string());
  }
}

}  // namespace drovane::fakebase::tools
