#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "personalization/assets.hpp"

namespace drovane::testing {

// The outcome of a check: "ok", or the category of its failure, a colon and its message.
inline std::string outcome(const std::filesystem::path& path, std::string_view kind) {
  try {
    validate_asset(path, kind);
    return "ok";
  } catch (const ValidationError& e) {
    return std::string("ValidationError: ") + e.what();
  } catch (const LocalIoError& e) {
    return std::string("LocalIoError: ") + e.what();
  } catch (const BadImage& e) {
    return std::string("BadImage: ") + e.what();
  } catch (const BadArchive& e) {
    return std::string("BadArchive: ") + e.what();
  }
}

// An expected outcome: a refusal's whole text, or only the category where the message is the
// reader's own ("LocalIoError", "BadImage", "BadArchive").
inline bool matches(const std::string& got, const std::string& expected) {
  if (expected == "ok" || expected.find(':') != std::string::npos)
    return got == expected;
  return got.starts_with(expected + ": ");
}

inline std::string refused(std::string_view message) {
  return "ValidationError: " + std::string(message);
}

}  // namespace drovane::testing
