#pragma once

// The relay's server side of TLS over a beast::tcp_stream, for HTTP and the WebSocket on top.
// Asio's ssl::stream keeps two 17 KiB buffers of its own and a 2 x 17 KiB BIO pair for its whole
// life, which is most of what an idle connection costs. Here OpenSSL reads from and writes to
// buffers that exist only while data passes: a connection that waits for its peer holds a read of
// a few bytes and OpenSSL's own state, nothing more (its record buffers are released while idle).
// Included by connection.cpp only: it carries Beast and OpenSSL with it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/async.hpp"

namespace drovane {

class TlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using error_code = boost::system::error_code;
  using Result = std::pair<error_code, std::size_t>;

  TlsStream(boost::beast::tcp_stream next, asio::ssl::context& context)
      : next_(std::move(next)), state_(std::make_unique<State>(next_.get_executor())) {
    state_->ssl = SSL_new(context.native_handle());
    BIO* bio = BIO_new(bio_method());
    if (!state_->ssl || !bio) {
      BIO_free(bio);
      throw std::runtime_error("TLS: out of memory");
    }
    BIO_set_data(bio, state_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(state_->ssl, bio, bio);
    SSL_set_mode(state_->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(state_->ssl);
  }

  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return start(read(first), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Pieces pieces;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && pieces.count < pieces.parts.size(); ++it) {
      if (asio::const_buffer(*it).size() > 0)
        pieces.parts[pieces.count++] = *it;
    }
    return start(write(pieces), std::forward<Token>(token));
  }

  // The server's side of the handshake.
  template <class Token>
  auto async_handshake(Token&& token) {
    return start_unsized(handshake(), std::forward<Token>(token));
  }

  // Sends the closing alert; the peer's answer is not waited for.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start_unsized(shutdown(), std::forward<Token>(token));
  }

 private:
  struct State {
    explicit State(const executor_type& ex) : flushed(ex, Clock::time_point::max()) {}
    ~State() { SSL_free(ssl); }

    SSL* ssl = nullptr;
    // Ciphertext read and not yet taken by OpenSSL, from `taken` on.
    std::string in;
    std::size_t taken = 0;
    // Ciphertext OpenSSL has written and nobody sent yet.
    std::string out;
    bool writing = false;
    error_code write_error;
    // Woken whenever a flush ends.
    asio::steady_timer flushed;
  };

  struct Pieces {
    std::array<asio::const_buffer, 8> parts;
    std::size_t count = 0;
  };

  // Bytes an idle read waits with: few enough for the read's own frame (and the string's own
  // storage), so that waiting holds no buffer.
  static constexpr std::size_t kWaitBytes = 15;
  static constexpr std::size_t kReadLimit = 64 * 1024;
  static constexpr std::size_t kWriteLimit = 64 * 1024;

  static BIO_METHOD* bio_method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "drovane-tls");
      BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) {
        auto* state = static_cast<State*>(BIO_get_data(bio));
        state->out.append(data, static_cast<std::size_t>(size));
        return size;
      });
      BIO_meth_set_read(m, [](BIO* bio, char* data, int size) {
        auto* state = static_cast<State*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const std::size_t left = state->in.size() - state->taken;
        if (left == 0) {
          BIO_set_retry_read(bio);
          return -1;
        }
        const std::size_t n = std::min(left, static_cast<std::size_t>(size));
        std::memcpy(data, state->in.data() + state->taken, n);
        state->taken += n;
        if (state->taken == state->in.size()) {
          std::string().swap(state->in);
          state->taken = 0;
        }
        return static_cast<int>(n);
      });
      BIO_meth_set_ctrl(m, [](BIO* bio, int command, long, void*) -> long {
        auto* state = static_cast<State*>(BIO_get_data(bio));
        switch (command) {
          case BIO_CTRL_FLUSH:
            return 1;
          case BIO_CTRL_PENDING:
            return static_cast<long>(state->in.size() - state->taken);
          default:
            return 0;
        }
      });
      return m;
    }();
    return method;
  }

  // Runs `op` as an asynchronous operation completing with (error, size) ...
  template <class Token>
  auto start(Task<Result> op, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, Task<Result> task) {
          asio::co_spawn(next_.get_executor(), std::move(task),
                         [h = std::move(handler)](std::exception_ptr e, Result r) mutable {
                           if (e)
                             r = {asio::error::no_memory, 0};
                           std::move(h)(r.first, r.second);
                         });
        },
        token, std::move(op));
  }

  // ... or with the error alone.
  template <class Token>
  auto start_unsized(Task<Result> op, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, Task<Result> task) {
          asio::co_spawn(next_.get_executor(), std::move(task),
                         [h = std::move(handler)](std::exception_ptr e, Result r) mutable {
                           std::move(h)(e ? error_code(asio::error::no_memory) : r.first);
                         });
        },
        token, std::move(op));
  }

  enum class Next { done, want_read, failed };
  struct Verdict {
    Next next = Next::done;
    error_code error;
  };

  // The outcome of the SSL call that returned `result`. OpenSSL's error queue belongs to the
  // thread, which every connection shares: the verdict is taken right after the call, and the
  // queue is left empty, before anything can suspend and let another connection's failure in
  // (or this one's out).
  Verdict verdict(int result) const {
    Verdict v;
    if (result != 1) {
      const int kind = SSL_get_error(state_->ssl, result);
      v.next = kind == SSL_ERROR_WANT_READ ? Next::want_read : Next::failed;
      if (kind == SSL_ERROR_ZERO_RETURN) {
        v.error = asio::error::eof;
      } else if (const unsigned long code = kind == SSL_ERROR_SSL ? ERR_get_error() : 0) {
        v.error = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else {
        v.error = asio::ssl::error::stream_truncated;
      }
    }
    ERR_clear_error();
    return v;
  }

  // More ciphertext from the peer. With nothing to read yet, the wait takes a few bytes; what
  // arrives behind them is read at once, as much as there is.
  Task<error_code> fill() {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    error_code ec;
    std::size_t ready = next_.socket().available(ec);
    if (ec)
      co_return ec;
    if (ready == 0) {
      std::array<char, kWaitBytes> first;
      auto [wait_error, n] = co_await next_.async_read_some(asio::buffer(first), tuple);
      if (wait_error)
        co_return wait_error == asio::error::eof ? asio::ssl::error::stream_truncated : wait_error;
      state_->in.append(first.data(), n);
      ready = next_.socket().available(ec);
      if (ec || ready == 0)
        co_return ec;
    }
    std::string& in = state_->in;
    const std::size_t before = in.size();
    in.resize(before + std::min(ready, kReadLimit));
    auto [read_error, n] =
        co_await next_.async_read_some(asio::buffer(in.data() + before, in.size() - before), tuple);
    in.resize(before + n);
    if (read_error && n == 0) {
      co_return read_error == asio::error::eof ? asio::ssl::error::stream_truncated : read_error;
    }
    co_return error_code();
  }

  // Sends what OpenSSL has written. One flush at a time: a read and a write may both have
  // something to send, and the flush under way takes along what the other adds.
  Task<error_code> flush() {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    State& state = *state_;
    while (state.writing)
      co_await state.flushed.async_wait(tuple);
    if (state.write_error || state.out.empty())
      co_return state.write_error;
    state.writing = true;
    error_code ec;
    while (!state.out.empty() && !ec) {
      std::string sending;
      sending.swap(state.out);
      auto [write_error, n] = co_await asio::async_write(next_, asio::buffer(sending), tuple);
      ec = write_error;
    }
    state.writing = false;
    state.write_error = ec;
    state.flushed.cancel();
    co_return ec;
  }

  Task<Result> read(asio::mutable_buffer buffer) {
    if (buffer.size() == 0)
      co_return Result{};
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const Verdict v = verdict(SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &n));
      // The peer's closing alert is answered with ours, whatever the layer above does next.
      if (v.next == Next::failed && v.error == asio::error::eof) {
        SSL_shutdown(state_->ssl);
        ERR_clear_error();
      }
      // Whatever the read made OpenSSL answer (an alert, say) goes out; a flush already under way
      // takes it along, and the read does not wait for a write that its peer is slow to take.
      if (!state_->out.empty() && !state_->writing) {
        if (const error_code ec = co_await flush(); ec && v.next != Next::failed)
          co_return Result{ec, 0};
      }
      if (v.next == Next::done)
        co_return Result{error_code(), n};
      if (v.next == Next::failed)
        co_return Result{v.error, 0};
      if (const error_code ec = co_await fill())
        co_return Result{ec, 0};
    }
  }

  Task<Result> write(Pieces pieces) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < pieces.count && written < kWriteLimit; ++i) {
      ERR_clear_error();
      std::size_t n = 0;
      const std::size_t size = std::min(pieces.parts[i].size(), kWriteLimit - written);
      const Verdict v = verdict(SSL_write_ex(state_->ssl, pieces.parts[i].data(), size, &n));
      if (v.next != Next::done) {
        if (written > 0)
          break;
        co_await flush();
        co_return Result{v.error, 0};
      }
      written += n;
    }
    if (const error_code ec = co_await flush())
      co_return Result{ec, 0};
    co_return Result{error_code(), written};
  }

  Task<Result> handshake() {
    for (;;) {
      ERR_clear_error();
      const Verdict v = verdict(SSL_do_handshake(state_->ssl));
      if (const error_code ec = co_await flush())
        co_return Result{v.next == Next::failed ? v.error : ec, 0};
      if (v.next == Next::done)
        co_return Result{};
      if (v.next == Next::failed)
        co_return Result{v.error, 0};
      if (const error_code ec = co_await fill())
        co_return Result{ec, 0};
    }
  }

  Task<Result> shutdown() {
    ERR_clear_error();
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
    co_return Result{co_await flush(), 0};
  }

  boost::beast::tcp_stream next_;
  std::unique_ptr<State> state_;
};

// The WebSocket's closing handshake ends with the closing alert.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace drovane
