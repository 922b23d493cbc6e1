#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drovane {

// Kind -> the file on the base that the kind replaces, or absent.
using AssetTargets = std::map<std::string, std::optional<std::string>, std::less<>>;
// Kind -> the largest accepted file size in bytes.
using AssetLimits = std::map<std::string, std::int64_t, std::less<>>;

// The catalogue of personalization kinds. A kind is known exactly when it has a target entry.
// The built-in kinds (wallpaper, animation, icon) are checked by `validate_asset` itself; a kind
// added later brings a check of its own that takes over the whole check for it.
class AssetKinds {
 public:
  using Check = std::function<void(const std::filesystem::path&)>;

  // The built-in kinds and nothing else.
  static AssetKinds builtin();

  // Adds a kind to both tables with its own check. A kind already known is never redefined:
  // std::logic_error.
  void add(std::string kind, std::optional<std::string> target, std::int64_t limit, Check check);

  const AssetTargets& targets() const { return targets_; }
  const AssetLimits& limits() const { return limits_; }
  // The check that a kind brought with it; null for the built-in kinds.
  const Check* own_check(std::string_view kind) const;

 private:
  AssetKinds() = default;

  AssetTargets targets_;
  AssetLimits limits_;
  std::map<std::string, Check, std::less<>> checks_;
};

// Something that adds its kinds to the catalogue while the module's catalogue is built.
using AssetExtension = void (*)(AssetKinds&);

// The module's catalogue: the built-in kinds, then every extension in asset_extensions.hpp. Built
// once, on first use, and never changed afterwards, so that every check sees the same kinds.
const AssetKinds& asset_kinds();

// The module's tables, read by the receiver for its kind check, size limit and target path.
extern const AssetTargets& TARGETS;
extern const AssetLimits& LIMITS;

// The local check of a personalization file, run before anything is sent and again before
// anything on the base is touched. Reads only the file; creates nothing. Fails with
// ValidationError (a refusal, with its message), LocalIoError (missing or unreadable file, an
// image that cannot be identified or ends early), BadImage (damaged image data) or BadArchive
// (an animation that is not a ZIP archive or whose desc.txt or frames cannot be read). Blocks
// while it reads; safe to run on several threads at once.
void validate_asset(const std::filesystem::path& path, std::string_view kind);

// The same check against another catalogue.
void validate_asset(const AssetKinds& kinds, const std::filesystem::path& path,
                    std::string_view kind);

}  // namespace drovane
