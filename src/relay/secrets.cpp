#include "relay/secrets.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/base64.hpp"

namespace drovane {

namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("Generator liczb losowych zawiódł.");
  }
  return out;
}

}  // namespace

std::string random_session_code(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = random_bytes(5);
  std::string code(prefix);
  for (unsigned char b : bytes) {
    code += kHex[b >> 4];
    code += kHex[b & 15];
  }
  code.resize(10);
  return code;
}

std::string random_client_token() {
  std::string token = base64_encode(random_bytes(32));
  while (!token.empty() && token.back() == '=')
    token.pop_back();
  for (char& c : token) {
    if (c == '+')
      c = '-';
    if (c == '/')
      c = '_';
  }
  return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace drovane
