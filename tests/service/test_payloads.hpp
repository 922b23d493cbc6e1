#pragma once

// Payloads the tests build themselves: a resource folder of their own with a payloads/ folder,
// and the digest table that trusts what was put there.

#include <filesystem>
#include <map>
#include <string>

#include "service/trusted.hpp"

namespace drovane::testing {

// Points the resource lookup at `root` for the object's lifetime.
class PayloadFolder {
 public:
  explicit PayloadFolder(std::filesystem::path root);
  ~PayloadFolder();
  PayloadFolder(const PayloadFolder&) = delete;
  PayloadFolder& operator=(const PayloadFolder&) = delete;

  // Writes payloads/{relative}; `trust` puts its digest into the table under its file name.
  std::filesystem::path add(const std::string& relative, const std::string& bytes,
                            bool trust = true);
  // The five files of the help application, each trusted.
  void add_help(const std::map<std::string, std::string>& files);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& relative) const;

  Trusted trusted;

 private:
  std::filesystem::path root_;
};

inline constexpr char kMapsPackage[] = "Mapy_0.6.4.dvupdate";
inline constexpr char kOverlayApk[] = "DrovanePL_6_2_4.apk";
inline constexpr char kSosApk[] = "Drovane_Welmira_SOS_0.2.17.apk";
inline constexpr char kHelpFolder[] = "eruvo_help_0.1.9.2";

// The nine members of a maps update package, each with a short text; `members` replaces or adds.
std::map<std::string, std::string> map_members(
    const std::map<std::string, std::string>& members = {});

// A stored ZIP of `members` in name order.
std::string zip_of(const std::map<std::string, std::string>& members);

}  // namespace drovane::testing
