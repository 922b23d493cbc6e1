#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace drovane {

// The progress record of a transfer: `value` (the percentage of `total` bytes done; 100 for an
// empty transfer), `text`, and the byte counts `done_bytes` and `total_bytes` that the window
// measures the transfer's speed from.
inline Json transfer_progress(std::int64_t done, std::int64_t total, const std::string& text) {
  Json data = Json::object();
  data["value"] =
      total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
  data["text"] = text;
  data["done_bytes"] = done;
  data["total_bytes"] = total;
  return data;
}

}  // namespace drovane
