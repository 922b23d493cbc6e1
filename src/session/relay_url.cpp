#include "session/relay_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace drovane {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::optional<RelayEndpoint> parse_endpoint(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::nullopt;
  const std::string scheme = lower(url.substr(0, scheme_end));
  RelayEndpoint ep;
  std::string default_port;
  if (scheme == "https" || scheme == "wss") {
    ep.secure = true;
    default_port = "443";
  } else if (scheme == "http" || scheme == "ws") {
    default_port = "80";
  } else {
    return std::nullopt;
  }
  ep.websocket = scheme == "ws" || scheme == "wss";
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return std::nullopt;
  for (unsigned char c : rest) {
    if (c <= 0x20 || c == 0x7f)
      return std::nullopt;
  }
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  ep.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::nullopt;

  std::string_view port;
  bool port_given = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    ep.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::nullopt;
      port = after.substr(1);
      port_given = true;
    }
    if (!is_ip_literal(ep.host))
      return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      port_given = true;
    }
  }
  if (ep.host.empty())
    return std::nullopt;
  if (port_given && port.empty())
    return std::nullopt;
  ep.port = port.empty() ? default_port : std::string(port);
  if (!all_digits(ep.port) || ep.port.size() > 5 || std::stoi(ep.port) > 65535) {
    return std::nullopt;
  }
  const std::string shown_host =
      ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.host_header = ep.port == default_port ? shown_host : shown_host + ":" + ep.port;
  return ep;
}

std::string websocket_base(std::string url) {
  if (const auto at = url.find("https://"); at != std::string::npos) {
    url.replace(at, 8, "wss://");
  }
  if (const auto at = url.find("http://"); at != std::string::npos) {
    url.replace(at, 7, "ws://");
  }
  return url;
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace drovane
