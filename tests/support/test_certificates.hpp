#pragma once

#include <filesystem>

namespace drovane::testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // PEM: the throw-away CA to trust
  std::filesystem::path cert_file;  // PEM: server certificate for 127.0.0.1 and localhost
  std::filesystem::path key_file;   // PEM: its private key
};

// Creates a fresh CA and a server certificate it signed (P-256, valid for a day, names
// 127.0.0.1 and localhost) as ca.pem, server-cert.pem and server-key.pem in `folder`.
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

}  // namespace drovane::testing
