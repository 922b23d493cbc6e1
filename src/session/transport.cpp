#include "session/transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace drovane {

Transport::Transport(asio::any_io_executor ex) : stream_(std::in_place_index<0>, std::move(ex)) {}

Transport::Transport(asio::any_io_executor ex, asio::ssl::context& tls)
    : stream_(std::in_place_index<1>, std::move(ex), tls) {}

boost::beast::tcp_stream& Transport::tcp() {
  if (auto* secure = std::get_if<Tls>(&stream_))
    return secure->next_layer();
  return std::get<boost::beast::tcp_stream>(stream_);
}

Transport::Tls* Transport::tls() {
  return std::get_if<Tls>(&stream_);
}

// The handlers are bound to the stream's executor: the type-erased handler's own executor type
// cannot be required to be non-blocking, which Beast's teardown asks for when it posts.

void Transport::read_some(std::vector<asio::mutable_buffer> into, IoHandler handler) {
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  std::visit([&](auto& stream) { stream.async_read_some(std::move(into), std::move(bound)); },
             stream_);
}

void Transport::write_some(std::vector<asio::const_buffer> from, IoHandler handler) {
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  std::visit([&](auto& stream) { stream.async_write_some(std::move(from), std::move(bound)); },
             stream_);
}

void Transport::teardown(boost::beast::role_type role, TeardownHandler handler) {
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  std::visit(
      [&](auto& stream) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream, std::move(bound));
      },
      stream_);
}

void beast_close_socket(Transport& transport) {
  transport.tcp().close();
}

}  // namespace drovane
