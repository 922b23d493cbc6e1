#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace drovane {

// Streaming SHA-256 (OpenSSL EVP); the digest as 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Ends the stream; the object cannot be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Digest of a whole local file; LocalIoError when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// `[a-f0-9]{64}`
bool is_digest(std::string_view text);

}  // namespace drovane
