#pragma once

// The shell lines and deadlines (in seconds) that the personalization receiver's parts share, and
// the reading of the numbers that the base prints.

#include <cstdint>
#include <optional>
#include <string>

#include "common/quote.hpp"

namespace drovane::commands {

inline constexpr double kDigestTimeout = 300;
inline constexpr double kCopyTimeout = 300;
inline constexpr double kTransferTimeout = 600;
inline constexpr double kRemoveTimeout = 15;
inline constexpr double kSyncTimeout = 60;

// Root, the confirmed restart and the unlocking of the system partition.
inline constexpr double kRootTimeout = 30;
inline constexpr double kBootIdBefore = 15;
inline constexpr double kPollTimeout = 5;
inline constexpr double kRebootTimeout = 30;
inline constexpr double kRemountTimeout = 60;
inline constexpr double kProbeTimeout = 15;
inline constexpr double kPackageTimeout = 30;

// The launcher icon's change.
inline constexpr double kIconPushTimeout = 120;
inline constexpr double kDatabaseWriteTimeout = 120;
inline constexpr double kActivityTimeout = 30;
inline constexpr int kIconDatabases = 3;  // the candidate places of the launcher's icon database

// The approved protection app's installation and shortcut.
inline constexpr double kInstallTimeout = 300;
inline constexpr double kVersionTimeout = 30;
inline constexpr double kStageTimeout = 20;
inline constexpr double kApkPushTimeout = 180;
inline constexpr double kJarPushTimeout = 60;
inline constexpr double kAdbRootTimeout = 30;
inline constexpr double kRootCheckTimeout = 8;
inline constexpr double kToolTimeout = 90;

inline constexpr char kBootId[] = "cat /proc/sys/kernel/random/boot_id";

inline std::string link_test(const std::string& path) {
  return "if [ -L " + shell_quote(path) + " ]; then echo link; fi";
}

inline std::string existence_test(const std::string& path) {
  return "if [ -f " + shell_quote(path) + " ]; then echo exists; fi";
}

// Output made of decimal digits only, as a number; nothing for any other output (or one too long
// to be a size or a count).
inline std::optional<std::int64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace drovane::commands
