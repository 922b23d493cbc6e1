#include "personalization/welmira.hpp"

#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/zip_archive.hpp"

namespace drovane {

namespace {

constexpr char kBadSize[] = "Nieprawidłowy rozmiar paczki Welmiry 0.1.20.";
constexpr char kBadContent[] = "Nieprawidłowa zawartość paczki Welmiry.";
constexpr char kNotApproved[] = "Paczka Welmiry nie jest zatwierdzoną wersją 0.1.20.";
constexpr char kUnreadable[] = "Uszkodzona paczka Welmiry 0.1.20.";

constexpr std::size_t kReadPiece = 1 << 16;

// An entry that the reader cannot read to its end fails the CRC test; the local file system's own
// failures stay what they are, and running out of memory makes the package unreadable.
[[noreturn]] void entry_failure(zip_error* error, const std::filesystem::path& package) {
  if (zip_error_is_local(error) || zip_error_code_zip(error) == ZIP_ER_MEMORY)
    throw_zip_error(error, package);
  throw ValidationError(kBadContent);
}

// The digest that the entry named `name` must have.
const std::string& approved_digest(const WelmiraDigests& approved, std::string_view name) {
  return name == welmira::APK ? approved.apk : approved.jar;
}

// Which of the two files a name is, if any.
int file_of(std::string_view name) {
  return name == welmira::APK ? 1 : name == welmira::JAR ? 2 : 0;
}

// An approved package, open, with its entries' names.
struct Package {
  CheckedZip checked;
  std::vector<std::string> names;
};

// The package's checks with nothing written anywhere: exactly the two names, each once and the
// same for every reader; then every entry read to its end, against its CRC-32 and hashed on the
// way, and only then the digests compared, so that a damaged entry counts before another build.
Package checked_package(const std::filesystem::path& package, const WelmiraDigests& approved) {
  // The stored name stands in for the reader's until it is known: all must agree anyway.
  Package out{
      open_checked_zip(package, kBadContent,
                       [](const StoredEntry& e) { return zip_names_disagree(e, e.name, file_of); }),
      {}};
  zip_t* za = out.checked.archive.get();
  const std::uint64_t count = out.checked.entries.size();
  ZipNames seen;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (name == nullptr)
      throw_zip_error(zip_get_error(za), package);
    const StoredEntry& stored = out.checked.entries[i];
    // The reader's lookup by name finds only the first of two equal names, so a repeated name
    // could hide the entry that is extracted behind the one that is checked.
    if (zip_names_disagree(stored, name, file_of) || !seen.add(stored, name))
      throw ValidationError(kBadContent);
    out.names.emplace_back(name);
  }
  if (std::set<std::string>(out.names.begin(), out.names.end()) !=
      std::set<std::string>{welmira::APK, welmira::JAR})
    throw ValidationError(kBadContent);

  const auto fail = [&package](zip_error* error) { entry_failure(error, package); };
  std::vector<char> piece(kReadPiece);
  std::vector<std::string> digests;
  for (std::uint64_t i = 0; i < count; ++i) {
    Sha256 digest;
    zip_read_entry(za, i, piece, fail,
                   [&](const char* data, std::size_t size) { digest.update(data, size); });
    digests.push_back(digest.hex_digest());
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string& expected = approved_digest(approved, out.names[i]);
    if (!is_digest(expected) || digests[i] != expected)
      throw ValidationError(kNotApproved);
  }
  return out;
}

// The checks, then the extraction, with the archive's failures as the reader reports them. The
// bytes written are hashed as they are written: a file that is not the one checked is not left.
void unpack(const std::filesystem::path& package, const std::filesystem::path& folder,
            const WelmiraDigests& approved) {
  const Package checked = checked_package(package, approved);
  zip_t* za = checked.checked.archive.get();
  const auto fail = [&package](zip_error* error) { entry_failure(error, package); };
  for (std::uint64_t i = 0; i < checked.names.size(); ++i) {
    const std::filesystem::path target = folder / checked.names[i];
    Sha256 digest;
    zip_extract_entry(za, i, target, fail,
                      [&](const char* data, std::size_t size) { digest.update(data, size); });
    if (digest.hex_digest() != approved_digest(approved, checked.names[i])) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      throw ValidationError(kNotApproved);
    }
  }
}

// A failure to read the archive at all is the package's own refusal.
void as_refusal(const std::function<void()>& check) {
  try {
    zip_check_in_memory(check);
  } catch (const BadArchive&) {
    throw ValidationError(kUnreadable);
  }
}

}  // namespace

WelmiraDigests WelmiraDigests::deployed() {
  return {std::string(APK_HASH), std::string(JAR_HASH)};
}

void unpack_welmira(const std::filesystem::path& package, const std::filesystem::path& folder,
                    const WelmiraDigests& approved) {
  as_refusal([&] { unpack(package, folder, approved); });
}

void validate_welmira(const std::filesystem::path& package, const WelmiraDigests& approved) {
  as_refusal([&] {
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(package, ec);
    const auto size = regular ? std::filesystem::file_size(package, ec) : 0;
    if (!regular || ec || size == 0 || size > static_cast<std::uintmax_t>(welmira::MAX_SIZE))
      throw ValidationError(kBadSize);
    checked_package(package, approved);
  });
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
