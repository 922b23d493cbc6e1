#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovane {

// Where one relay address points.
struct RelayEndpoint {
  bool secure = false;     // https or wss
  bool websocket = false;  // ws or wss
  std::string host;        // without brackets for an IPv6 literal
  std::string port;
  std::string path;         // from the first "/" on; "/" when the address has no path
  std::string host_header;  // the Host value: the host, with the port unless it is the default
};

// Parses an http, https, ws or wss address with no user part, query or fragment.
std::optional<RelayEndpoint> parse_endpoint(std::string_view url);

// The WebSocket base of a relay base URL: its first "https://" turned into "wss://", then its
// first "http://" into "ws://".
std::string websocket_base(std::string url);

// `text` as one path segment: every byte but ASCII letters, digits and "-_~" percent-encoded, the
// dot included, so that no text can climb out of its place in the path.
std::string path_segment(std::string_view text);

// True for an IPv4 or IPv6 literal (no server name to send or check by name).
bool is_ip_literal(const std::string& host);

}  // namespace drovane
