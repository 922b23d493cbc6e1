#pragma once

// The approved build 0.1.20 of the protection-and-SOS application, sent as a small ZIP package
// through the personalization channel: its constants, the digests it is checked against and its
// local check. The receiver's half lives in welmira_receiver.hpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "personalization/assets.hpp"

namespace drovane {

namespace welmira {

inline constexpr char KIND[] = "welmira_0120";
inline constexpr char LABEL[] = "Welmira i SOS 0.1.20";
inline constexpr char PACKAGE[] = "pl.drovane.welmira";
// The folder on the base that holds the two files between the commit and the confirmation.
inline constexpr char STAGE[] = "/data/local/tmp/drovane-welmira-icon";
inline constexpr std::int64_t MAX_SIZE = 8'388'608;  // 8 MiB
// The two entries of a package, and their names in STAGE.
inline constexpr char APK[] = "welmira.apk";
inline constexpr char JAR[] = "shortcut-fix.jar";

}  // namespace welmira

// The approved digests of the deployment's build, compiled in from its manifest
// (resources/payloads/welmira_0120.manifest) at build time, so that whoever can swap the package
// cannot also swap what it is checked against. Empty when the manifest names no such file: then no
// package is approved.
extern const std::string_view APK_HASH;
extern const std::string_view JAR_HASH;

// The SHA-256 digests, 64 lower-case hexadecimal characters, that a package's two files must have.
struct WelmiraDigests {
  std::string apk;
  std::string jar;

  // APK_HASH and JAR_HASH.
  static WelmiraDigests deployed();
  bool operator==(const WelmiraDigests&) const = default;
};

// Checks that `package` is an approved package: a regular file of 1 to MAX_SIZE bytes, a ZIP
// archive that every reader takes alike, whose entries pass the CRC test and are exactly
// welmira.apk and shortcut-fix.jar (each once, by every name a reader may give them), and whose
// two files have the approved digests. Each entry is hashed while it is read, once; nothing is
// written anywhere. Every refusal is a ValidationError, an unreadable archive and memory running
// out included; LocalIoError when the file cannot be read. Blocks while it reads.
void validate_welmira(const std::filesystem::path& package,
                      const WelmiraDigests& approved = WelmiraDigests::deployed());

// Extracts an approved package's two files into `folder` after the same checks as
// validate_welmira (but the size step), so that nothing is written before the digests match, and
// hashes what it writes: the files left in `folder` are the ones that have the approved digests;
// LocalIoError when one cannot be written.
void unpack_welmira(const std::filesystem::path& package, const std::filesystem::path& folder,
                    const WelmiraDigests& approved);

// Adds the protection-app kind to a catalogue, with no target file, MAX_SIZE as its limit and
// validate_welmira against `approved` as its whole check.
void enable_welmira(AssetKinds& kinds, WelmiraDigests approved);

// The same with the deployment's digests: the extension of the module's own catalogue.
void enable_welmira(AssetKinds& kinds);

// The built-in kinds and the protection-app kind checked against `approved`: for a side that
// brings digests of its own (a test, the demo).
AssetKinds welmira_asset_kinds(const WelmiraDigests& approved);

}  // namespace drovane
