#include "personalization/welmira.hpp"

#include <set>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/temp_dir.hpp"
#include "common/zip_archive.hpp"

namespace drovane {

namespace {

constexpr char kBadSize[] = "Nieprawidłowy rozmiar paczki Welmiry 0.1.20.";
constexpr char kBadContent[] = "Nieprawidłowa zawartość paczki Welmiry.";
constexpr char kNotApproved[] = "Paczka Welmiry nie jest zatwierdzoną wersją 0.1.20.";
constexpr char kUnreadable[] = "Uszkodzona paczka Welmiry 0.1.20.";

constexpr std::size_t kReadPiece = 1 << 16;

// An entry that the reader cannot read to its end fails the CRC test; the local file system's own
// failures stay what they are.
[[noreturn]] void entry_failure(zip_error* error, const std::filesystem::path& package) {
  if (zip_error_is_local(error))
    throw_zip_error(error, package);
  throw ValidationError(kBadContent);
}

bool approved_file(const std::filesystem::path& file, const std::string& digest) {
  return is_digest(digest) && sha256_file(file) == digest;
}

// The checks and the extraction, with the archive's failures as the reader reports them.
void unpack(const std::filesystem::path& package, const std::filesystem::path& folder,
            const WelmiraDigests& approved) {
  const ZipArchive za = open_zip(package);
  const std::uint64_t count = zip_entry_count(za.get(), package);
  const auto fail = [&package](zip_error* error) { entry_failure(error, package); };

  std::vector<char> piece(kReadPiece);
  for (std::uint64_t i = 0; i < count; ++i)
    zip_read_entry(za.get(), i, piece, fail);

  // Each name once: the reader's lookup by name finds only the first of two equal names, so a
  // repeated name could hide the entry that is extracted behind the one that is checked.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (name == nullptr)
      throw_zip_error(zip_get_error(za.get()), package);
    if (!seen.insert(name).second)
      throw ValidationError(kBadContent);
    names.emplace_back(name);
  }
  if (seen != std::set<std::string>{welmira::APK, welmira::JAR})
    throw ValidationError(kBadContent);

  for (std::uint64_t i = 0; i < count; ++i)
    zip_extract_entry(za.get(), i, folder / names[i], fail);
  if (!approved_file(folder / welmira::APK, approved.apk) ||
      !approved_file(folder / welmira::JAR, approved.jar)) {
    throw ValidationError(kNotApproved);
  }
}

}  // namespace

WelmiraDigests WelmiraDigests::deployed() {
  return {std::string(APK_HASH), std::string(JAR_HASH)};
}

void unpack_welmira(const std::filesystem::path& package, const std::filesystem::path& folder,
                    const WelmiraDigests& approved) {
  try {
    unpack(package, folder, approved);
  } catch (const BadArchive&) {
    throw ValidationError(kUnreadable);
  }
}

void validate_welmira(const std::filesystem::path& package, const WelmiraDigests& approved) {
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(package, ec);
  const auto size = regular ? std::filesystem::file_size(package, ec) : 0;
  if (!regular || ec || size == 0 || size > static_cast<std::uintmax_t>(welmira::MAX_SIZE))
    throw ValidationError(kBadSize);
  const ScopedTempDir check("drovane-check-");
  unpack_welmira(package, check.path(), approved);
}

void enable_welmira(AssetKinds& kinds, WelmiraDigests approved) {
  kinds.add(welmira::KIND, std::nullopt, welmira::MAX_SIZE,
            [approved = std::move(approved)](const std::filesystem::path& package) {
              validate_welmira(package, approved);
            });
}

void enable_welmira(AssetKinds& kinds) {
  // The digests are read at each check, not while the catalogue is built during loading.
  kinds.add(welmira::KIND, std::nullopt, welmira::MAX_SIZE,
            [](const std::filesystem::path& package) { validate_welmira(package); });
}

AssetKinds welmira_asset_kinds(const WelmiraDigests& approved) {
  AssetKinds kinds = AssetKinds::builtin();
  enable_welmira(kinds, approved);
  return kinds;
}

}  // namespace drovane
