#include "service/trusted.hpp"

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/sha256.hpp"

namespace drovane {

std::string verified_digest(const Trusted& trusted, const std::filesystem::path& path) {
  const std::string name = path_text(path.filename());
  const auto expected = trusted.find(name);
  // A name the table does not know is refused before the file is read.
  if (expected == trusted.end())
    throw OperationError("Plik serwisowy nie przeszedł kontroli integralności: " + name);
  std::string digest = sha256_file(path);
  if (digest != expected->second)
    throw OperationError("Plik serwisowy nie przeszedł kontroli integralności: " + name);
  return digest;
}

}  // namespace drovane
