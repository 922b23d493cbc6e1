#pragma once

// The byte stream under the relay's HTTP exchange and WebSocket: TCP, or TLS over TCP. One type
// for both, so that Beast's HTTP and WebSocket operations are compiled once rather than once per
// stream type. Included only by the link's own sources.

#include <cstddef>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/async.hpp"

namespace drovane {

class Transport {
 public:
  using executor_type = asio::any_io_executor;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = asio::any_completion_handler<void(boost::system::error_code)>;

  // TCP alone.
  explicit Transport(asio::any_io_executor ex);
  // TLS over TCP with the given client context.
  Transport(asio::any_io_executor ex, asio::ssl::context& tls);

  Transport(Transport&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }

  // The TCP layer; closing it ends every pending operation.
  boost::beast::tcp_stream& tcp();
  // The TLS layer, or null for TCP alone.
  Tls* tls();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    std::vector<asio::mutable_buffer> pieces(asio::buffer_sequence_begin(buffers),
                                             asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, std::vector<asio::mutable_buffer> into) {
          read_some(std::move(into), std::move(handler));
        },
        token, std::move(pieces));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<asio::const_buffer> pieces(asio::buffer_sequence_begin(buffers),
                                           asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, std::vector<asio::const_buffer> from) {
          write_some(std::move(from), std::move(handler));
        },
        token, std::move(pieces));
  }

  // The end of the connection after a WebSocket closing handshake.
  void teardown(boost::beast::role_type role, TeardownHandler handler);

 private:
  void read_some(std::vector<asio::mutable_buffer> into, IoHandler handler);
  void write_some(std::vector<asio::const_buffer> from, IoHandler handler);

  std::variant<boost::beast::tcp_stream, Tls> stream_;
};

// Beast's customisation points for the WebSocket over a Transport, found by lookup on the type.
template <class Handler>
void async_teardown(boost::beast::role_type role, Transport& transport, Handler&& handler) {
  transport.teardown(role, Transport::TeardownHandler(std::forward<Handler>(handler)));
}

void beast_close_socket(Transport& transport);

}  // namespace drovane
