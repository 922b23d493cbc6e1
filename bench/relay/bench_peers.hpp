#pragma once

// The pieces of the relay benchmark that do not depend on the relay: loop threads, latency
// samples, WebSocket peers generic over plain and TLS, and the stop-and-wait load itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async.hpp"
#include "shared/measures.hpp"

namespace drovane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Config {
  int sessions = 1000;
  int active = 4;
  double seconds = 2.0;
  std::size_t frame = 262144;
  bool tls = true;
};

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Latencies in microseconds, recorded from either loop thread.
class Samples {
 public:
  void add(double us) {
    const std::lock_guard lock(mutex_);
    values_.push_back(us);
  }
  std::vector<double> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(values_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<double> values_;
};

// One loop thread that keeps running until release().
class LoopThread {
 public:
  LoopThread() : guard_(loop_.get_executor()), thread_([this] { loop_.run(); }) {}
  ~LoopThread() { join(); }
  asio::io_context& loop() { return loop_; }
  // Lets the loop run out of work, then waits for its thread.
  void join() {
    guard_.reset();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits on the main thread for a number of completions reported from the loops.
class Countdown {
 public:
  void add(int n) { pending_ += n; }
  void done() {
    const std::lock_guard lock(mutex_);
    --pending_;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return pending_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
};

// --- WebSocket peers, generic over plain and TLS ------------------------------------------------

template <bool Tls>
struct Transport {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Stream>;

  static std::unique_ptr<Ws> make(asio::io_context& loop, ssl::context& ctx) {
    std::unique_ptr<Ws> ws;
    if constexpr (Tls) {
      ws = std::make_unique<Ws>(loop, ctx);
    } else {
      (void)ctx;
      ws = std::make_unique<Ws>(loop);
    }
    tune(*ws);
    return ws;
  }

  // One frame per message, masked in large pieces: the clients should cost as little as the
  // relay they measure.
  static void tune(Ws& ws) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(std::size_t{1} << 16);
    ws.read_message_max(std::size_t{1} << 20);
  }

  static Task<void> connect(Stream& stream, std::uint16_t port) {
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(stream).async_connect(to, asio::use_awaitable);
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
    if constexpr (Tls) {
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
  }
};

// Reads frames and sends each one back, noting how long it took the first time stamp to arrive.
template <class Ws>
Task<void> echo(Ws& ws, Samples& forward) {
  ws.binary(true);
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec)
      co_return;
    std::int64_t sent = 0;
    if (buffer.size() >= sizeof sent) {
      std::memcpy(&sent, buffer.data().data(), sizeof sent);
      forward.add(static_cast<double>(now_ns() - sent) / 1000.0);
    }
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec)
      co_return;
  }
}

template <class Ws>
Task<void> drain(Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec)
      co_return;
  }
}

// Stop-and-wait until the deadline: the frame out with its time stamp in front, the echo back.
template <class Ws>
Task<std::uint64_t> exchange(Ws& ws, const std::string& payload, Clock::time_point deadline) {
  std::uint64_t round_trips = 0;
  ws.binary(true);
  while (Clock::now() < deadline) {
    std::int64_t stamp = now_ns();
    const std::array<asio::const_buffer, 2> frame = {asio::buffer(&stamp, sizeof stamp),
                                                     asio::buffer(payload)};
    co_await ws.async_write(frame, asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    ++round_trips;
  }
  co_return round_trips;
}

struct LoadResult {
  std::uint64_t round_trips = 0;
  double seconds = 0;
  std::vector<double> forward_us;
};

template <class Ws>
LoadResult run_load(asio::io_context& clients, std::vector<std::unique_ptr<Ws>>& sockets, int count,
                    const Config& config, Samples& forward) {
  const std::string payload(config.frame - sizeof(std::int64_t), 'x');
  Countdown finished;
  finished.add(count);
  std::atomic<std::uint64_t> round_trips{0};
  forward.take();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(config.seconds));
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(clients, exchange(*sockets[i], payload, deadline),
                   [&](std::exception_ptr e, std::uint64_t n) {
                     if (!e)
                       round_trips += n;
                     finished.done();
                   });
  }
  finished.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return LoadResult{round_trips.load(), seconds, forward.take()};
}

}  // namespace drovane::bench
