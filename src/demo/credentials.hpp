#pragma once

#include <filesystem>
#include <string>

namespace drovane::demo {

struct DemoCertificates {
  std::filesystem::path ca_file;    // PEM: the throw-away CA the sessions trust
  std::filesystem::path cert_file;  // PEM: the relay's certificate for 127.0.0.1 and localhost
  std::filesystem::path key_file;   // PEM: its private key
};

// Makes a throw-away CA and a server certificate it signed (P-256, valid for a day, names
// 127.0.0.1 and localhost) with the `openssl` command, in `folder`. The CA's key is deleted as
// soon as it has signed: nothing else is ever to be signed by it.
DemoCertificates make_certificates(const std::filesystem::path& folder);

struct OperatorCredentials {
  std::string key;                  // the service key; held in memory only, never printed
  std::filesystem::path keys_file;  // the relay's keys file: the key's SHA-256 and a label
};

// A fresh random service key and the relay's keys file that accepts it, written in `folder`.
OperatorCredentials make_operator_key(const std::filesystem::path& folder);

}  // namespace drovane::demo
