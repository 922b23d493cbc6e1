#pragma once

// The shell lines and deadlines (in seconds) that the personalization receiver's parts share.

#include <string>

#include "common/quote.hpp"

namespace drovane::commands {

inline constexpr double kDigestTimeout = 300;
inline constexpr double kCopyTimeout = 300;
inline constexpr double kTransferTimeout = 600;
inline constexpr double kRemoveTimeout = 15;
inline constexpr double kSyncTimeout = 60;

inline constexpr char kBootId[] = "cat /proc/sys/kernel/random/boot_id";

inline std::string link_test(const std::string& path) {
  return "if [ -L " + shell_quote(path) + " ]; then echo link; fi";
}

inline std::string existence_test(const std::string& path) {
  return "if [ -f " + shell_quote(path) + " ]; then echo exists; fi";
}

}  // namespace drovane::commands
