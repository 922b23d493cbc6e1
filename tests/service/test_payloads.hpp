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

// A maps install script: the three steps, each doing on the base what a real one would.
inline constexpr char kMapsInstallScript[] = R"sh(d=$(dirname "$0")
case "$1" in
  preflight) [ "$(id -u)" = 0 ] || { echo "preflight: root required" >&2; exit 3; } ;;
  install) pm install -r "$d/mapy.apk" && setprop init.svc.drovane_map_writer running &&
           echo "zainstalowano z $d" ;;
  icon) echo "ikona poprawiona" ;;
  *) exit 2 ;;
esac
)sh";

// A help setup script: its two steps.
inline constexpr char kHelpSetupScript[] = R"sh(case "$1" in
  preflight) echo "preflight ok" ;;
  install) setprop init.svc.drovane_remote_maps running && echo "usługa uruchomiona" ;;
  *) exit 2 ;;
esac
)sh";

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
