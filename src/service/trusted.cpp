#include "service/trusted.hpp"

#include <system_error>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

[[noreturn]] void refuse(const std::string& name) {
  throw OperationError("Plik serwisowy nie przeszedł kontroli integralności: " + name);
}

// The table's digest for the file's name; a name the table does not know is refused.
const std::string& expected_digest(const Trusted& trusted, const std::filesystem::path& path) {
  const std::string name = path_text(path.filename());
  const auto expected = trusted.find(name);
  if (expected == trusted.end())
    refuse(name);
  return expected->second;
}

}  // namespace

std::string verified_digest(const Trusted& trusted, const std::filesystem::path& path) {
  // Refused before the file is read.
  const std::string& expected = expected_digest(trusted, path);
  std::string digest = sha256_file(path);
  if (digest != expected)
    refuse(path_text(path.filename()));
  return digest;
}

std::filesystem::path verified_copy(const Trusted& trusted, const std::filesystem::path& source,
                                    const std::filesystem::path& folder) {
  expected_digest(trusted, source);
  const auto copy = folder / source.filename();
  std::error_code ec;
  std::filesystem::copy_file(source, copy, std::filesystem::copy_options::none, ec);
  if (ec)
    throw LocalIoError(path_text(source) + ": " + decode_utf8(ec.message()));
  verified_digest(trusted, copy);
  return copy;
}

}  // namespace drovane
