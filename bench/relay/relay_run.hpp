#pragma once

// The relay side of the relay benchmarks: paired sessions set up through a relay (or whatever
// stands in front of relays) at a port on 127.0.0.1, ready for run_load(), and the command line
// they share.
//
//   [--sessions N] [--active K] [--seconds S] [--frame BYTES] [--plain-only]

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/beast/http.hpp>

#include "bench_peers.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "demo/relay_process.hpp"
#include "relay/operator_keys.hpp"
#include "support/test_certificates.hpp"

namespace drovane::bench {

namespace http = beast::http;

// The operator key of the relays the benchmarks start themselves.
inline constexpr std::string_view kKey = "bench-operator-key-0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr int kSetupWorkers = 64;

// The relay's options for the load: no rate limits, as every peer comes from 127.0.0.1, room for
// every session, and no audit log to write.
inline std::vector<std::string> unlimited_relay_options(const Config& config) {
  return {"--session-rate",
          "0",
          "--max-failures",
          "0",
          "--pending-per-address",
          "0",
          "--connections-per-address",
          "0",
          "--max-pending",
          std::to_string(config.sessions + 10),
          "--max-sessions",
          std::to_string(config.sessions + 10),
          "--audit-log",
          "/dev/null"};
}

// The relay as a child process: with the options above, TLS when the load is.
inline drovane::demo::RelayProcess::Options relay_options(
    const std::filesystem::path& folder, const Config& config,
    const drovane::testing::TestCertificates& certs) {
  const auto keys = folder / "keys.txt";
  std::ofstream(keys) << drovane::keys_file_line(kKey, "bench") << '\n';
  drovane::demo::RelayProcess::Options options;
  options.program = drovane::demo::relay_program();
  if (config.tls) {
    options.tls_cert = certs.cert_file;
    options.tls_key = certs.key_file;
  }
  options.operator_keys = keys;
  options.more = unlimited_relay_options(config);
  options.log = folder / "relay.err";
  return options;
}

template <bool Tls>
struct RelayRun {
  using T = Transport<Tls>;
  using Ws = typename T::Ws;

  RelayRun(const Config& c, ssl::context& tls, std::uint16_t relay_port,
           std::string key = std::string(kKey))
      : config(c), client_tls(tls), port(relay_port), operator_key(std::move(key)) {}

  const Config& config;
  ssl::context& client_tls;
  std::uint16_t port;
  std::string operator_key;
  LoopThread clients;
  LoopThread operators;
  std::vector<std::unique_ptr<Ws>> client_sockets;
  std::list<std::unique_ptr<Ws>> operator_sockets;  // touched only on the operators' loop
  Samples forward;
  std::atomic<int> ready{0};

  Task<std::pair<std::string, std::string>> create_session() {
    typename T::Stream stream = [&] {
      if constexpr (Tls) {
        return typename T::Stream(clients.loop(), client_tls);
      } else {
        return typename T::Stream(clients.loop());
      }
    }();
    co_await T::connect(stream, port);
    http::request<http::empty_body> request{http::verb::post, "/remote/sessions", 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    const auto answer = drovane::parse_json(response.body());
    if (response.result_int() != 201 || !answer)
      throw std::runtime_error("POST sessions failed");
    co_return std::pair((*answer)["code"].template get<std::string>(),
                        (*answer)["client_token"].template get<std::string>());
  }

  static Task<void> open(Ws& ws, std::uint16_t port, std::string target, std::string token) {
    co_await T::connect(ws.next_layer(), port);
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
    }));
    co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
  }

  Task<void> operator_side(std::string code) {
    auto& ws = *operator_sockets.emplace_back(T::make(operators.loop(), client_tls));
    co_await open(ws, port, "/remote/ws/" + code + "/operator", operator_key);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "ready"}
    ++ready;
    co_await echo(ws, forward);
  }

  Task<void> client_side(Ws& ws) {
    auto [code, token] = co_await create_session();
    co_await open(ws, port, "/remote/ws/" + code + "/client", token);
    asio::co_spawn(operators.loop(), operator_side(code), asio::detached);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "consent_required"}
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string_view("accept")), asio::use_awaitable);
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "ready"}
    ++ready;
  }

  Task<void> setup_worker(std::atomic<int>& next) {
    for (int i = next++; i < config.sessions; i = next++) {
      try {
        co_await client_side(*client_sockets[i]);
      } catch (const std::exception& e) {
        std::cerr << "session " << i << ": " << e.what() << '\n';
      }
    }
  }

  // Returns the number of sessions that reached ready on both sides.
  int setup() {
    for (int i = 0; i < config.sessions; ++i) {
      client_sockets.push_back(T::make(clients.loop(), client_tls));
    }
    std::atomic<int> next{0};
    Countdown done;
    done.add(kSetupWorkers);
    for (int w = 0; w < kSetupWorkers; ++w) {
      asio::co_spawn(clients.loop(), setup_worker(next), [&](std::exception_ptr) { done.done(); });
    }
    done.wait();
    // The operators count their "ready" on their own loop; give the last ones a moment.
    for (int i = 0; i < 200 && ready.load() < 2 * config.sessions; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready.load() / 2;
  }
};

inline Config parse_config(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::runtime_error("missing value for " + std::string(flag));
      return argv[++i];
    };
    if (flag == "--sessions") {
      c.sessions = std::stoi(value());
    } else if (flag == "--active") {
      c.active = std::stoi(value());
    } else if (flag == "--seconds") {
      c.seconds = std::stod(value());
    } else if (flag == "--frame") {
      c.frame = std::stoul(value());
    } else if (flag == "--plain-only") {
      c.tls = false;
    } else {
      throw std::runtime_error("unknown option " + std::string(flag));
    }
  }
  if (c.sessions < 1 || c.active < 1 || c.seconds <= 0 || c.seconds > 60 ||
      c.frame < sizeof(std::int64_t) || c.frame > (std::size_t{1} << 20)) {
    throw std::runtime_error("values out of range");
  }
  return c;
}

}  // namespace drovane::bench
