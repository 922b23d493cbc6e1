#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace drovane {

// A payload file's name (its last path component alone) to its expected SHA-256 digest, 64
// lower-case hexadecimal characters.
using Trusted = std::map<std::string, std::string, std::less<>>;

// The deployment's TRUSTED table, compiled in from the manifest delivered with the payloads, so
// that whoever can swap a payload file cannot also swap the digest it is checked against.
Trusted deployed_trusted();

// The digest of `path` after it has been found equal to the table's value for the file's name.
// A name outside the table, or another digest: OperationError "Plik serwisowy nie przeszedł
// kontroli integralności: {name}". An unreadable file: LocalIoError.
std::string verified_digest(const Trusted& trusted, const std::filesystem::path& path);

// Copies `source` into `folder` under its own name and returns the copy's path once the copy has
// passed verified_digest: the copy is what was checked, whatever becomes of `source` afterwards,
// so only the copy may be used. A name outside the table is refused before anything is copied;
// a file that cannot be copied: LocalIoError.
std::filesystem::path verified_copy(const Trusted& trusted, const std::filesystem::path& source,
                                    const std::filesystem::path& folder);

}  // namespace drovane
