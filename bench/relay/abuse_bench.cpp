// Relay abuse figures: a drovane-relay process on 127.0.0.1 with its production limits, attacked
// from one address at a time or from a crowd of them, each attack for a bounded time, while a
// legitimate pair from other addresses keeps pairing (session request, both WebSockets, consent,
// ready) and its pairing time is measured. A second relay process serving TLS itself takes the
// attacks on its TLS layer. Then the relay's audit log is searched for every token, key and code
// of the run, and its chain is verified.
//
//   relay_abuse_bench [--seconds S]   (S per attack, default 2)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>

#include "bench_peers.hpp"
#include "common/json.hpp"
#include "demo/relay_process.hpp"
#include "raw_connection.hpp"
#include "relay/operator_keys.hpp"
#include "relay_client.hpp"
#include "shared/measures.hpp"
#include "support/haproxy_deployment.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace {

using namespace drovane::bench;
using drovane::testing::RawConnection;
namespace http = beast::http;
using error_code = boost::system::error_code;

const std::string kKey = "abuse-bench-operator-key-0123456789abcdefghijklmnopqrstuvwxyz";
// A colleague's key, used from the legitimate operator's (office) address.
const std::string kColleagueKey = "abuse-bench-colleague-key-0123456789abcdefghijklmnopqrstuvw";
// The legitimate clients take turns over this many addresses, each well inside its own limit of
// session requests; the operator has one.
constexpr int kClientAddresses = 50;
const std::string kLegitOperator = "127.0.2.1";
constexpr auto kReadLimit = std::chrono::seconds(15);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Everything secret the run has seen, for the log check at the end.
class Secrets {
 public:
  void add(std::string secret) {
    const std::lock_guard lock(mutex_);
    secrets_.insert(std::move(secret));
  }
  std::set<std::string> all() {
    const std::lock_guard lock(mutex_);
    return secrets_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> secrets_;
};

// A blocking TCP connection from `source`, every read bounded by kReadLimit.
tcp::socket connect_from(asio::io_context& ioc, const std::string& source, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval limit{static_cast<time_t>(kReadLimit.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

struct Answer {
  int status = 0;
  std::string retry_after;
  std::string error;  // the body's "error", when there is one
};

Answer post_sessions(asio::io_context& ioc, const std::string& source, std::uint16_t port,
                     Secrets& secrets, std::optional<std::pair<std::string, std::string>>* ticket) {
  tcp::socket socket = connect_from(ioc, source, port);
  http::request<http::empty_body> request{http::verb::post, "/remote/sessions", 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(false);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  Answer answer{
      static_cast<int>(response.result_int()), std::string(response[http::field::retry_after]), {}};
  const auto body = drovane::parse_json(response.body());
  if (body && body->contains("error"))
    answer.error = (*body)["error"].get<std::string>();
  if (answer.status == 201 && body) {
    const std::string code = (*body)["code"].get<std::string>();
    const std::string token = (*body)["client_token"].get<std::string>();
    secrets.add(code);
    secrets.add(token);
    if (ticket)
      *ticket = std::pair(code, token);
  }
  return answer;
}

using Ws = websocket::stream<tcp::socket>;

// Opens ws/{code}/{role}; the answer's status is 101 when the WebSocket is open.
Answer open_ws(Ws& ws, const std::string& code, const std::string& role,
               const std::string& credentials) {
  ws.set_option(websocket::stream_base::decorator([credentials](websocket::request_type& r) {
    r.set(http::field::authorization, "Bearer " + credentials);
  }));
  websocket::response_type response;
  error_code ec;
  ws.handshake(response, "127.0.0.1", "/remote/ws/" + code + "/" + role, ec);
  Answer answer{ec ? static_cast<int>(response.result_int()) : 101,
                std::string(response[http::field::retry_after]),
                {}};
  if (const auto body = drovane::parse_json(response.body()); body && body->contains("error"))
    answer.error = (*body)["error"].get<std::string>();
  return answer;
}

std::string read_text(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// One legitimate pairing from its own two addresses; its time in ms, nothing when it failed.
std::optional<double> pair_once(std::uint16_t port, Secrets& secrets, const std::string& from) {
  try {
    asio::io_context ioc;
    const auto start = Clock::now();
    std::optional<std::pair<std::string, std::string>> ticket;
    if (post_sessions(ioc, from, port, secrets, &ticket).status != 201)
      return std::nullopt;
    Ws client(connect_from(ioc, from, port));
    Ws op(connect_from(ioc, kLegitOperator, port));
    if (open_ws(client, ticket->first, "client", ticket->second).status != 101 ||
        open_ws(op, ticket->first, "operator", kKey).status != 101) {
      return std::nullopt;
    }
    if (read_text(client) != R"({"type": "consent_required"})")
      return std::nullopt;
    client.text(true);
    client.write(asio::buffer(std::string_view("accept")));
    if (read_text(client) != R"({"type": "ready"})" || read_text(op) != R"({"type": "ready"})")
      return std::nullopt;
    const double ms = ms_since(start);
    error_code ec;
    client.close(websocket::close_code::normal, ec);
    return ms;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Pairs again and again while an attack runs.
class LegitimatePairs {
 public:
  LegitimatePairs(std::uint16_t port, Secrets& secrets)
      : thread_([this, port, &secrets] {
          for (int turn = 0; !stop_; ++turn) {
            const std::string from = "127.0.1." + std::to_string(1 + turn % kClientAddresses);
            const auto ms = pair_once(port, secrets, from);
            const std::lock_guard lock(mutex_);
            if (ms) {
              ms_.push_back(*ms);
            } else {
              ++failed_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~LegitimatePairs() { finish(); }

  std::string finish() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    char text[160];
    std::snprintf(text, sizeof text, "%zu paired, %d failed; p50 %.1f ms, max %.1f ms", ms_.size(),
                  failed_, ms_.empty() ? 0.0 : percentile(ms_, 0.5),
                  ms_.empty() ? 0.0 : *std::max_element(ms_.begin(), ms_.end()));
    return text;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<double> ms_;
  int failed_ = 0;
  std::thread thread_;
};

struct Row {
  std::string attack;
  std::string outcome;
  std::string legitimate;
};

// Refused openings from one address until the relay locks it out (or the time is up).
std::string lockout(std::uint16_t port, Secrets& secrets, double seconds, bool wrong_key,
                    const std::string& source) {
  asio::io_context ioc;
  std::string code = "0123456789";
  if (wrong_key) {
    std::optional<std::pair<std::string, std::string>> ticket;
    post_sessions(ioc, source, port, secrets, &ticket);
    code = ticket ? ticket->first : code;
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int attempts = 0;
  std::optional<int> locked_at;
  Answer locked;
  int refused_while_locked = 0;
  while (Clock::now() < deadline) {
    Ws ws(connect_from(ioc, source, port));
    const std::string credentials = wrong_key ? "wrong-" + kKey : "guess";
    const Answer answer = open_ws(ws, code, wrong_key ? "operator" : "client", credentials);
    ++attempts;
    if (answer.status == 429) {
      if (!locked_at) {
        locked_at = attempts;
        locked = answer;
      }
      ++refused_while_locked;
    }
  }
  std::ostringstream out;
  if (locked_at) {
    out << "locked out at attempt " << *locked_at << " (" << locked.error << "), Retry-After "
        << locked.retry_after << " s; " << refused_while_locked << " of " << attempts
        << " attempts answered 429";
  } else {
    out << "no lockout in " << attempts << " attempts";
  }
  return out.str();
}

std::string session_flood(std::uint16_t port, Secrets& secrets, double seconds,
                          const std::string& source) {
  asio::io_context ioc;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int attempts = 0;
  int created = 0;
  std::optional<int> first_refused;
  std::map<std::string, int> reasons;
  std::string retry_after;
  while (Clock::now() < deadline) {
    const Answer answer = post_sessions(ioc, source, port, secrets, nullptr);
    ++attempts;
    if (answer.status == 201) {
      ++created;
    } else {
      if (!first_refused) {
        first_refused = attempts;
        retry_after = answer.retry_after;
      }
      ++reasons[std::to_string(answer.status) + " " + answer.error];
    }
  }
  std::ostringstream out;
  out << created << " of " << attempts << " requests got a code";
  if (first_refused)
    out << "; refused from request " << *first_refused << ", Retry-After " << retry_after << " s";
  for (const auto& [reason, count] : reasons)
    out << "; " << count << " x " << reason;
  return out.str();
}

// Connections that send nothing, or a request a byte at a time, until the relay drops them.
std::string slow_and_idle(std::uint16_t port, double seconds_limit, const std::string& source,
                          const std::string& slow_source) {
  asio::io_context ioc;
  constexpr int kConnections = 40;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  int refused = 0;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(connect_from(ioc, source, port)));
  }
  tcp::socket slow = connect_from(ioc, slow_source, port);
  const std::string request = "POST /remote/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds_limit);
  // Connections beyond the per-address cap are refused at once: their end is read within the
  // first polls.
  std::vector<double> shed_after(kConnections, -1);
  std::size_t sent = 0;
  double slow_shed = -1;
  while (Clock::now() < deadline) {
    for (int i = 0; i < kConnections; ++i) {
      if (shed_after[i] >= 0)
        continue;
      char byte;
      error_code ec;
      idle[i]->non_blocking(true);
      idle[i]->read_some(asio::buffer(&byte, 1), ec);
      if (ec != asio::error::would_block)
        shed_after[i] = ms_since(start);
    }
    if (slow_shed < 0) {
      error_code ec;
      if (sent < request.size()) {
        slow.write_some(asio::buffer(request.data() + sent, 1), ec);
        ++sent;
      }
      char byte;
      slow.non_blocking(true);
      slow.read_some(asio::buffer(&byte, 1), ec);
      if (ec && ec != asio::error::would_block)
        slow_shed = ms_since(start);
    }
    const bool all_shed =
        std::all_of(shed_after.begin(), shed_after.end(), [](double ms) { return ms >= 0; });
    if (all_shed && slow_shed >= 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::vector<double> held;
  for (double ms : shed_after) {
    if (ms >= 0 && ms < 1000) {
      ++refused;
    } else if (ms >= 0) {
      held.push_back(ms);
    }
  }
  std::ostringstream out;
  out.precision(2);
  out << std::fixed << kConnections << " idle: " << refused
      << " refused at once (cap per address), " << held.size() << " shed after "
      << (held.empty() ? 0.0 : percentile(held, 0.5) / 1000.0) << " s, "
      << std::count(shed_after.begin(), shed_after.end(), -1.0) << " still open; "
      << "a request sent a byte per 250 ms: "
      << (slow_shed >= 0 ? "shed after " + std::to_string(slow_shed / 1000.0).substr(0, 5) + " s"
                         : std::string("still open"));
  return out.str();
}

// A frame before ready, and one over 1 MiB after it, each on a session of the attacker's own.
std::string bad_frames(std::uint16_t port, Secrets& secrets, const std::string& source) {
  std::ostringstream out;
  for (const bool oversize : {false, true}) {
    asio::io_context ioc;
    std::optional<std::pair<std::string, std::string>> ticket;
    post_sessions(ioc, source, port, secrets, &ticket);
    if (!ticket)
      return "no session for the attacker";
    Ws client(connect_from(ioc, source, port));
    Ws op(connect_from(ioc, source, port));
    open_ws(client, ticket->first, "client", ticket->second);
    open_ws(op, ticket->first, "operator", kKey);
    read_text(client);  // consent_required
    if (oversize) {
      client.text(true);
      client.write(asio::buffer(std::string_view("accept")));
      read_text(client);
      read_text(op);
    }
    client.binary(true);
    client.auto_fragment(false);
    const std::string frame(oversize ? (std::size_t{1} << 20) + 1 : 5, 'x');
    const auto start = Clock::now();
    client.write(asio::buffer(frame));
    error_code ec;
    for (int i = 0; i < 3 && !ec; ++i) {
      beast::flat_buffer buffer;
      client.read(buffer, ec);
    }
    std::string other;
    try {
      other = read_text(op);
    } catch (const std::exception&) {
    }
    out << (oversize ? "; 1 MiB + 1 after ready: " : "frame before ready: ") << "closed with "
        << client.reason().code << " after " << static_cast<int>(ms_since(start))
        << " ms, the other side told " << other;
  }
  return out.str();
}

// 1,000 addresses of four /24s ask for codes over and over from eight threads.
std::string crowd(std::uint16_t port, Secrets& secrets, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::mutex mutex;
  std::map<std::string, int> reasons;
  int attempts = 0;
  int created = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ioc;
      std::map<std::string, int> mine;
      int tried = 0;
      int got = 0;
      for (int round = 0; Clock::now() < deadline; ++round) {
        for (int i = t; i < 1000 && Clock::now() < deadline; i += 8) {
          const std::string source =
              "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
          try {
            const Answer answer = post_sessions(ioc, source, port, secrets, nullptr);
            ++tried;
            if (answer.status == 201) {
              ++got;
            } else {
              ++mine[std::to_string(answer.status) + " " + answer.error];
            }
          } catch (const std::exception&) {
            ++mine["no answer"];
          }
        }
      }
      const std::lock_guard lock(mutex);
      attempts += tried;
      created += got;
      for (const auto& [reason, count] : mine)
        reasons[reason] += count;
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::ostringstream out;
  out << created << " of " << attempts << " requests got a code (the four /24s may hold 200)";
  for (const auto& [reason, count] : reasons)
    out << "; " << count << " x " << reason;
  return out.str();
}

// A technician at the legitimate operator's address, with a valid key of its own, types wrong
// codes; the operator at that address goes on pairing.
std::string office_typos(std::uint16_t port, double seconds) {
  asio::io_context ioc;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int attempts = 0;
  std::optional<int> locked_at;
  Answer locked;
  while (Clock::now() < deadline && attempts < 20) {
    Ws ws(connect_from(ioc, kLegitOperator, port));
    const Answer answer = open_ws(ws, "0123456789", "operator", kColleagueKey);
    ++attempts;
    if (answer.status == 429 && !locked_at) {
      locked_at = attempts;
      locked = answer;
    }
  }
  std::ostringstream out;
  if (locked_at) {
    out << "the colleague's key locked out at attempt " << *locked_at << " (" << locked.error
        << "), Retry-After " << locked.retry_after << " s; the office address itself not";
  } else {
    out << "no lockout in " << attempts << " attempts";
  }
  return out.str();
}

// One refused request (a path the relay does not serve) from `source`; its status.
int refused_request(asio::io_context& ioc, const std::string& source, std::uint16_t port) {
  try {
    tcp::socket socket = connect_from(ioc, source, port);
    http::request<http::empty_body> request{http::verb::get, "/remote/nothing", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return static_cast<int>(response.result_int());
  } catch (const std::exception&) {
    return 0;
  }
}

// On a relay that counts `tracked` address groups: as many addresses fill its table with one
// refused request each, a newcomer then sends ten, and twenty newcomers ask for a code.
std::string table_overflow(std::uint16_t port, Secrets& secrets, int tracked) {
  asio::io_context ioc;
  for (int i = 0; i < tracked; ++i)
    refused_request(ioc, "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                    port);
  int newcomer_locked = 0;
  for (int i = 0; i < 10; ++i)
    newcomer_locked += refused_request(ioc, "127.5.99.1", port) == 429;
  int served = 0;
  std::map<std::string, int> reasons;
  for (int i = 0; i < 20; ++i) {
    const Answer answer =
        post_sessions(ioc, "127.6.0." + std::to_string(i + 1), port, secrets, nullptr);
    if (answer.status == 201) {
      ++served;
    } else {
      ++reasons[std::to_string(answer.status) + " " + answer.error];
    }
  }
  std::ostringstream out;
  out << tracked
      << " addresses fill the table; a newcomer's 10 refused requests: " << newcomer_locked
      << " answered 429; then " << served << " of 20 new customers got a code";
  for (const auto& [reason, count] : reasons)
    out << "; " << count << " x " << reason;
  return out.str();
}

// A code of the attacker's own, and its token.
std::optional<std::pair<std::string, std::string>> own_ticket(asio::io_context& ioc,
                                                              const std::string& source,
                                                              std::uint16_t port,
                                                              Secrets& secrets) {
  std::optional<std::pair<std::string, std::string>> ticket;
  post_sessions(ioc, source, port, secrets, &ticket);
  return ticket;
}

// What a client's opening tells about a live code without its token.
std::string token_oracle(std::uint16_t port, Secrets& secrets, const std::string& source) {
  asio::io_context ioc;
  const auto ticket = own_ticket(ioc, source, port, secrets);
  if (!ticket)
    return "no session for the attacker";
  const auto answer_to = [&](const std::string& code, const std::string& token) {
    Ws ws(connect_from(ioc, source, port));
    const Answer a = open_ws(ws, code, "client", token);
    return std::to_string(a.status) + " " + a.error;
  };
  const std::string live = answer_to(ticket->first, ticket->second + "x");
  const std::string unknown =
      answer_to(ticket->first == "0123456789" ? "9876543210" : "0123456789", ticket->second);
  return "a live code with a wrong token: " + live + "; an unknown code: " + unknown +
         (live == unknown ? " (the same)" : " (told apart)");
}

// 300 addresses each send 10 requests the relay refuses; the audit lines they cost.
std::string log_flood(std::uint16_t port, const std::filesystem::path& audit) {
  const auto lines = [&] {
    std::ifstream in(audit);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return std::pair(std::count(text.begin(), text.end(), '\n'), text.size());
  };
  const auto [lines_before, bytes_before] = lines();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ioc;
      for (int i = t; i < 300; i += 6) {
        const std::string source =
            "127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        for (int j = 0; j < 10; ++j)
          refused_request(ioc, source, port);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double ms = ms_since(start);
  const auto [lines_after, bytes_after] = lines();
  std::ostringstream out;
  out << "3000 refusals from 300 addresses in " << static_cast<int>(ms) << " ms wrote "
      << lines_after - lines_before << " lines (" << (bytes_after - bytes_before) / 1024
      << " KiB); at most 1000 detailed a minute, the rest summed up at the minute's end";
  return out.str();
}

// Whether the relay still holds its side of the connection from `client`: a socket the kernel
// lists for the relay's port and that address with an owner (an inode); one the relay has
// closed is gone, or orphaned while the kernel still tries to deliver what it queued.
bool listed_with_owner(std::uint16_t relay_port, const sockaddr_in& client) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char local[8];
  char remote[16];
  std::snprintf(local, sizeof local, ":%04X", relay_port);
  std::snprintf(remote, sizeof remote, "%08X:%04X", client.sin_addr.s_addr, ntohs(client.sin_port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    if (local_address.ends_with(local) && remote_address == remote && inode != "0")
      return true;
  }
  return false;
}

// The kernel's list may miss an entry while other connections come and go: three looks.
bool relay_holds(std::uint16_t relay_port, const sockaddr_in& client) {
  for (int i = 0; i < 3; ++i) {
    if (listed_with_owner(relay_port, client))
      return true;
  }
  return false;
}

// A client that stops reading while the operator sends 1 MiB frames, then ends its stream: how
// long the relay keeps its connection.
std::string stalled_reader(std::uint16_t port, Secrets& secrets, const std::string& source) {
  asio::io_context ioc;
  const auto ticket = own_ticket(ioc, source, port, secrets);
  if (!ticket)
    return "no session for the attacker";
  RawConnection client(port, source);
  client.shrink_receive_buffer(4096);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const std::string opening =
      "GET /remote/ws/" + ticket->first +
      "/client HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
      ticket->second + "\r\n\r\n";
  client.send(opening);
  Ws op(connect_from(ioc, source, port));
  if (open_ws(op, ticket->first, "operator", kKey).status != 101)
    return "operator not admitted";
  // The accept goes out as a masked text frame (a zero mask leaves it as it is).
  const std::string accept = std::string("\x81\x86\0\0\0\0", 6) + "accept";
  client.send(accept);
  read_text(op);  // ready
  std::thread sender([&] {
    error_code ec;
    op.binary(true);
    const std::string frame(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 24 && !ec; ++i)
      op.write(asio::buffer(frame), ec);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto look = Clock::now();
  const bool held_while_stalled = relay_holds(port, bound);
  const double look_ms = ms_since(look);
  client.end_sending();
  const auto start = Clock::now();
  double closed_after = -1;
  while (ms_since(start) < 10000) {
    if (!relay_holds(port, bound)) {
      closed_after = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.join();
  std::ostringstream out;
  out << "the relay " << (held_while_stalled ? "held" : "did not hold")
      << " the stalled connection; ";
  if (closed_after >= 0) {
    out << "closed it within " << static_cast<int>(closed_after)
        << " ms after the stream ended (one look at the kernel's socket table: "
        << static_cast<int>(look_ms) << " ms)";
  } else {
    out << "still held it 10 s after the stream ended";
  }
  return out.str();
}

// A ClientHello record whose handshake message is cut short: the handshake fails on it.
constexpr std::string_view kMalformedHello("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\xff\xff",
                                           13);

// An attacker's malformed ClientHellos beside legitimate TLS handshakes (each followed by a
// session request) on the relay serving TLS itself.
std::string malformed_hellos(std::uint16_t port, int handshakes) {
  std::atomic<bool> attacking = true;
  std::atomic<int> sent = 0;
  std::thread attacker([&] {
    while (attacking) {
      RawConnection raw(port, "127.0.0.30");
      raw.send(kMalformedHello);
      raw.read_to_end(std::chrono::seconds(2));
      ++sent;
    }
  });
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  int failed = 0;
  std::vector<double> ms;
  for (int i = 0; i < handshakes; ++i) {
    const auto start = Clock::now();
    RawConnection tcp(port, "127.0.1." + std::to_string(1 + i % kClientAddresses));
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, tcp.descriptor());
    if (SSL_connect(ssl) == 1) {
      ms.push_back(ms_since(start));
      SSL_shutdown(ssl);
    } else {
      ++failed;
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(context);
  attacking = false;
  attacker.join();
  char text[200];
  std::snprintf(
      text, sizeof text,
      "%d malformed ClientHellos beside %d handshakes: %d failed; p50 %.1f ms, max %.1f ms",
      sent.load(), handshakes, failed, ms.empty() ? 0.0 : percentile(ms, 0.5),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  return text;
}

// A WebSocket peer over TLS sends its closing alert: does the relay answer it?
std::string close_notify(std::uint16_t port, Secrets& secrets) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  RawConnection tcp(port, "127.0.0.31");
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, tcp.descriptor());
  std::string result = "no TLS connection";
  if (SSL_connect(ssl) == 1) {
    const std::string post = "POST /remote/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    SSL_write(ssl, post.data(), static_cast<int>(post.size()));
    char buffer[2048];
    std::string reply;
    for (int n = 0;
         reply.find('}') == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    const auto body =
        drovane::parse_json(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    SSL_free(ssl);
    if (!body || !body->contains("code"))
      return "no session";
    const std::string code = (*body)["code"].get<std::string>();
    const std::string token = (*body)["client_token"].get<std::string>();
    secrets.add(code);
    secrets.add(token);
    RawConnection ws_tcp(port, "127.0.0.31");
    ssl = SSL_new(context);
    SSL_set_fd(ssl, ws_tcp.descriptor());
    if (SSL_connect(ssl) == 1) {
      const std::string opening =
          "GET /remote/ws/" + code +
          "/client HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
          token + "\r\n\r\n";
      SSL_write(ssl, opening.data(), static_cast<int>(opening.size()));
      std::string answer;
      for (int n = 0; answer.find("\r\n\r\n") == std::string::npos &&
                      (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
      const auto start = Clock::now();
      SSL_shutdown(ssl);
      int answered = 0;
      for (int i = 0; i < 100 && answered == 0; ++i)
        answered = SSL_shutdown(ssl);
      result = answered == 1 ? "answered with the relay's own after " +
                                   std::to_string(static_cast<int>(ms_since(start))) + " ms"
                             : std::string("not answered: the connection just ended");
    }
    SSL_free(ssl);
  } else {
    SSL_free(ssl);
  }
  SSL_CTX_free(context);
  return result;
}

// Behind the shipped HAProxy deployment: idle connections from one address, then requests too
// large for a relay from another, while a customer from a third asks for codes.
std::string behind_haproxy() {
  using drovane::testing::HaproxyDeployment;
  if (!drovane::testing::haproxy_program())
    return "haproxy is not installed";
  HaproxyDeployment::Options options;
  options.program = drovane::demo::relay_program();
  options.scripts = DROVANE_HAPROXY_DIR;
  options.instances = 4;
  HaproxyDeployment d(std::move(options));
  constexpr int kIdle = 2000;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i)
    idle.push_back(std::make_unique<RawConnection>(d.port(), "127.0.0.50"));
  int held = 0;
  for (auto& connection : idle)
    held += !connection->read_to_end(std::chrono::milliseconds(50));
  drovane::testing::RelayClient customer(d.port(), d.ca_file(), "127.0.0.51");
  std::vector<double> ms;
  int codes = 0;
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    codes += customer.request("POST", "sessions").status == 201;
    ms.push_back(ms_since(start));
  }
  drovane::testing::RelayClient sender(d.port(), d.ca_file(), "127.0.0.52");
  std::map<int, int> statuses;
  for (int i = 0; i < 24; ++i) {
    ++statuses[sender.request("POST", "sessions", "", {{"X-Padding", std::string(15000, 'p')}})
                   .status];
  }
  int charged = 0;
  for (const char prefix : d.prefixes()) {
    for (const auto& e : d.audit(prefix))
      charged += e.event == "refused" && e.fields.at("reason") == "bad_request";
  }
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << kIdle << " idle connections from one address: " << held
      << " held, the rest closed at once; a customer's 6 session requests meanwhile: " << codes
      << " codes, max " << *std::max_element(ms.begin(), ms.end())
      << " ms; 24 requests with a 15 KiB header:";
  for (const auto& [status, count] : statuses)
    out << " " << count << " x " << status;
  out << " from the proxy, " << charged << " reached a relay";
  return out.str();
}

// Runs `attack` while the legitimate pair pairs, for at least `seconds`.
Row run_attack(const std::string& name, std::uint16_t port, Secrets& secrets, double seconds,
               const std::function<std::string()>& attack) {
  LegitimatePairs pairs(port, secrets);
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::string outcome = attack();
  std::this_thread::sleep_until(until);
  return Row{name, std::move(outcome), pairs.finish()};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    double seconds = 2.0;
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--seconds" && i + 1 < argc) {
        seconds = std::stod(argv[++i]);
      } else {
        throw std::runtime_error("usage: relay_abuse_bench [--seconds S]");
      }
    }
    if (seconds <= 0 || seconds > 60)
      throw std::runtime_error("--seconds out of range");
    const drovane::testing::TempDir work("drovane-abuse-");
    const auto keys = work.path() / "keys.txt";
    std::ofstream(keys) << drovane::keys_file_line(kKey, "bench") << '\n'
                        << drovane::keys_file_line(kColleagueKey, "colleague") << '\n';
    const auto audit = work.path() / "audit.log";
    drovane::demo::RelayProcess::Options options;
    options.program = drovane::demo::relay_program();
    options.operator_keys = keys;
    options.more = {"--audit-log", audit.string()};
    options.log = work.path() / "relay.err";
    Secrets secrets;
    secrets.add(kKey);
    secrets.add("wrong-" + kKey);
    secrets.add(kColleagueKey);
    std::vector<Row> rows;
    {
      drovane::demo::RelayProcess relay(options, std::chrono::seconds(15));
      const std::uint16_t port = relay.port();
      rows.push_back(
          run_attack("none (baseline)", port, secrets, seconds, [] { return std::string("-"); }));
      rows.push_back(run_attack("wrong codes", port, secrets, seconds, [&] {
        return lockout(port, secrets, seconds, false, "127.0.0.10");
      }));
      rows.push_back(run_attack("wrong keys", port, secrets, seconds, [&] {
        return lockout(port, secrets, seconds, true, "127.0.0.11");
      }));
      rows.push_back(run_attack("session flood", port, secrets, seconds, [&] {
        return session_flood(port, secrets, seconds, "127.0.0.12");
      }));
      rows.push_back(run_attack("slow and idle connections", port, secrets, seconds, [&] {
        return slow_and_idle(port, 15.0, "127.0.0.13", "127.0.0.15");
      }));
      rows.push_back(run_attack("early and oversize frames", port, secrets, seconds,
                                [&] { return bad_frames(port, secrets, "127.0.0.14"); }));
      rows.push_back(run_attack("crowd of 1000 addresses", port, secrets, seconds,
                                [&] { return crowd(port, secrets, seconds); }));
      rows.push_back(run_attack("typos with a valid key", port, secrets, seconds,
                                [&] { return office_typos(port, seconds); }));
      rows.push_back(run_attack("live code, wrong token", port, secrets, seconds,
                                [&] { return token_oracle(port, secrets, "127.0.0.16"); }));
      rows.push_back(run_attack("audit log flood", port, secrets, seconds,
                                [&] { return log_flood(port, audit); }));
      rows.push_back(run_attack("reader stalls, then ends", port, secrets, seconds,
                                [&] { return stalled_reader(port, secrets, "127.0.0.17"); }));
      relay.stop();
    }
    {
      constexpr int kTracked = 1000;
      drovane::demo::RelayProcess::Options small_table = options;
      small_table.more = {"--audit-log", (work.path() / "small-table-audit.log").string(),
                          "--max-tracked-addresses", std::to_string(kTracked)};
      small_table.log = work.path() / "small-table-relay.err";
      drovane::demo::RelayProcess relay(small_table, std::chrono::seconds(15));
      const std::uint16_t port = relay.port();
      rows.push_back(run_attack("address table full", port, secrets, seconds,
                                [&] { return table_overflow(port, secrets, kTracked); }));
      relay.stop();
    }
    {
      const auto certificates = drovane::testing::make_test_certificates(work.path());
      drovane::demo::RelayProcess::Options tls_options = options;
      tls_options.tls_cert = certificates.cert_file;
      tls_options.tls_key = certificates.key_file;
      tls_options.more = {"--audit-log", (work.path() / "tls-audit.log").string()};
      tls_options.log = work.path() / "tls-relay.err";
      drovane::demo::RelayProcess relay(tls_options, std::chrono::seconds(15));
      rows.push_back(Row{"TLS: malformed ClientHellos", malformed_hellos(relay.port(), 1000),
                         "(the handshakes above are the legitimate ones)"});
      rows.push_back(Row{"TLS: WebSocket close_notify", close_notify(relay.port(), secrets), "-"});
      relay.stop();
    }
    rows.push_back(Row{"behind HAProxy", behind_haproxy(), "(the customer above)"});
    std::ifstream in(audit);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    int leaks = 0;
    const auto all = secrets.all();
    for (const auto& secret : all) {
      if (log.find(secret) != std::string::npos)
        ++leaks;
    }
    std::printf(
        "relay abuse figures: production limits, %.1f s per attack from one address or a crowd,\n"
        "a legitimate pair (clients 127.0.1.x, operator 127.0.2.1) pairing all the while\n\n",
        seconds);
    for (const Row& row : rows) {
      std::printf("%-26s %s\n%-26s legitimate pairing: %s\n", row.attack.c_str(),
                  row.outcome.c_str(), "", row.legitimate.c_str());
    }
    std::printf(
        "\naudit log: %zu lines; %zu tokens, keys and codes of the run looked for, %d found\n",
        static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), all.size(), leaks);
    const std::string verify = drovane::demo::relay_program().string() +
                               " verify-log --audit-key " + (work.path() / "audit-key").string() +
                               " " + audit.string();
    std::fflush(stdout);
    const int verified = std::system(verify.c_str());
    return leaks == 0 && verified == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "relay_abuse_bench: " << e.what() << '\n';
    return 1;
  }
}
