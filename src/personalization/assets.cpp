#include "personalization/assets.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/error_text.hpp"
#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"
#include "personalization/asset_extensions.hpp"
#include "personalization/boot_animation.hpp"
#include "personalization/image_check.hpp"

namespace drovane {

namespace {

constexpr std::uint32_t kMaxWallpaperSide = 8192;
constexpr std::uint32_t kIconSide = 72;

// Opens the file as an image, lets `accept` judge its facts, then verifies its structure.
template <typename Accept>
void check_image(const std::filesystem::path& path, Accept accept) {
  FileSource source(path);
  std::vector<char> buffer;
  ImageReader image(source, path_text(path), buffer);
  accept(image.open());
  image.verify();
}

void check_icon(const std::filesystem::path& path) {
  check_image(path, [](const ImageFacts& image) {
    if (image.format != "PNG" || image.width != kIconSide || image.height != kIconSide)
      throw ValidationError("Ikona wymaga pliku PNG 72 × 72 piksele.");
  });
}

void check_wallpaper(const std::filesystem::path& path) {
  check_image(path, [](const ImageFacts& image) {
    if ((image.format != "PNG" && image.format != "JPEG") ||
        std::max(image.width, image.height) > kMaxWallpaperSide)
      throw ValidationError("Wybierz obraz PNG/JPEG o wymiarach do 8192 pikseli.");
  });
}

}  // namespace

AssetKinds AssetKinds::builtin() {
  AssetKinds kinds;
  kinds.targets_ = {
      {"wallpaper", "/data/system/users/0/wallpaper"},
      {"animation", "/system/media/bootanimation.zip"},
      {"icon", std::nullopt},  // the launcher's icon database
  };
  kinds.limits_ = {
      {"wallpaper", 33'554'432},
      {"animation", 268'435'456},
      {"icon", 1'048'576},
  };
  return kinds;
}

void AssetKinds::add(std::string kind, std::optional<std::string> target, std::int64_t limit,
                     Check check) {
  if (targets_.contains(kind))
    throw std::logic_error("personalization kind defined twice: " + kind);
  limits_.emplace(kind, limit);
  checks_.emplace(kind, std::move(check));
  targets_.emplace(std::move(kind), std::move(target));
}

const AssetKinds::Check* AssetKinds::own_check(std::string_view kind) const {
  const auto found = checks_.find(kind);
  return found == checks_.end() ? nullptr : &found->second;
}

const AssetKinds& asset_kinds() {
  static const AssetKinds kinds = [] {
    AssetKinds k = AssetKinds::builtin();
    for (const AssetExtension extension : ASSET_EXTENSIONS)
      extension(k);
    return k;
  }();
  return kinds;
}

const AssetTargets& TARGETS = asset_kinds().targets();
const AssetLimits& LIMITS = asset_kinds().limits();

void validate_asset(const std::filesystem::path& path, std::string_view kind) {
  validate_asset(asset_kinds(), path, kind);
}

void validate_asset(const AssetKinds& kinds, const std::filesystem::path& path,
                    std::string_view kind) {
  if (!kinds.targets().contains(kind))
    throw ValidationError("Nieobsługiwany rodzaj personalizacji.");
  if (const auto* own = kinds.own_check(kind)) {
    (*own)(path);
    return;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + system_error_text(ec));
  const auto limit = kinds.limits().find(kind)->second;
  if (size == 0 || size > static_cast<std::uintmax_t>(std::max<std::int64_t>(limit, 0)))
    throw ValidationError("Zbyt duży lub pusty plik personalizacji.");
  if (kind == "icon")
    check_icon(path);
  else if (kind == "wallpaper")
    check_wallpaper(path);
  else
    validate_boot_animation(path);
}

}  // namespace drovane
