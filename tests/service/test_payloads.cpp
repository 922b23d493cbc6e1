#include "test_payloads.hpp"

#include <vector>

#include "common/resource.hpp"
#include "common/sha256.hpp"
#include "service/map_package.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {

PayloadFolder::PayloadFolder(std::filesystem::path root) : root_(std::move(root)) {
  std::filesystem::create_directories(root_ / "payloads");
  set_resource_root(root_);
}

PayloadFolder::~PayloadFolder() {
  set_resource_root({});
}

std::filesystem::path PayloadFolder::path(const std::string& relative) const {
  return root_ / "payloads" / relative;
}

std::filesystem::path PayloadFolder::add(const std::string& relative, const std::string& bytes,
                                         bool trust) {
  const auto file = path(relative);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, bytes);
  if (trust)
    trusted[file.filename().string()] = sha256_hex(bytes);
  return file;
}

void PayloadFolder::add_help(const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files)
    add(std::string(kHelpFolder) + "/" + name, bytes);
}

std::map<std::string, std::string> map_members(const std::map<std::string, std::string>& members) {
  std::map<std::string, std::string> all;
  for (const auto name : MAP_FILES)
    all[std::string(name)] = "składnik " + std::string(name) + "\n";
  for (const auto& [name, bytes] : members)
    all[name] = bytes;
  return all;
}

std::string zip_of(const std::map<std::string, std::string>& members) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, bytes] : members)
    entries.push_back({name, bytes});
  return zip_bytes(entries);
}

}  // namespace drovane::testing
