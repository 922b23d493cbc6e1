#pragma once

// The four children of the upload benchmark, each in a process of its own so that its peak
// memory and its CPU time are its own. Each returns the process's exit status and reports its
// figures with print_result; a failure leaves as an exception with its message.

#include <filesystem>
#include <string>

namespace drovane::bench {

struct RoleArgs {
  std::string base_url;           // "https://127.0.0.1:PORT/remote/"
  std::filesystem::path package;  // the map package (raw client: only its size counts)
  std::string code;               // operators: the session code the client printed
  double deadline_s = 0;          // the longest the whole role may take
};

// POST sessions, the client's WebSocket, consent, then a small acknowledgement for every binary
// frame until the package's size has arrived.
int run_raw_client(const RoleArgs& args);
// The operator's WebSocket; the package in CHUNK-byte binary frames, each waiting for its
// acknowledgement.
int run_raw_operator(const RoleArgs& args);

// The product's client session over a simulated base; consents, and after the session checks
// that the package on the base is the local one.
int run_upload_client(const RoleArgs& args);
// The product's operator session; one upload command of the package, then stop.
int run_upload_operator(const RoleArgs& args);

}  // namespace drovane::bench
