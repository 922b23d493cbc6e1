#pragma once

// The children of the upload and download benchmarks, each in a process of its own so that its peak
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

// POST sessions, the client's WebSocket, consent; then the package's bytes as CHUNK-byte binary
// frames, stop-and-wait: sent to the operator (`sends`) or received from it, each frame answered
// by a small acknowledgement.
int run_raw_client(const RoleArgs& args, bool sends);
// The operator's WebSocket and the same frames the other way.
int run_raw_operator(const RoleArgs& args, bool sends);

// The product's client session over a simulated base; consents, and after the session checks
// that the package on the base is the local one.
int run_upload_client(const RoleArgs& args);
// The product's operator session; one upload command of the package, then stop.
int run_upload_operator(const RoleArgs& args);

// The product's client session over a simulated base that holds the package in its map cache;
// consents, and after the session checks that nothing of the download is left on this computer.
int run_download_client(const RoleArgs& args);
// The product's operator session; a listing, one download of the package into a new file, a
// check of its bytes, then stop.
int run_download_operator(const RoleArgs& args);

}  // namespace drovane::bench
