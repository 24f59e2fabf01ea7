// A WebSocket client for the process-level tests: reads binary messages from
// a relay on the loopback interface, inside a coroutine the test schedules.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelix::tools::test {

struct WsStream {
  std::vector<std::vector<std::uint8_t>> messages;
  unsigned handshake_status = 0;  // the HTTP status of the upgrade response
  std::optional<int> close_code;  // set when the relay closed the connection
  std::string error;              // set when something else ended the stream
};

class WsTestClient {
 public:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // Connects and performs the handshake; false (with `out.error` and the
  // status) when it fails.
  static boost::asio::awaitable<bool> connect(Ws& ws, unsigned short port,
                                              const std::string& target, WsStream& out) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    co_await boost::beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = "connect: " + ec.message();
      co_return false;
    }
    ws.read_message_max(64 * 1024 * 1024);
    websocket::response_type res;
    co_await ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                                asio::redirect_error(asio::use_awaitable, ec));
    out.handshake_status = res.result_int();
    if (ec) {
      out.error = "handshake: " + ec.message();
      co_return false;
    }
    co_return true;
  }

  // Reads up to `max` more messages, or until the connection ends.
  static boost::asio::awaitable<void> read(Ws& ws, std::size_t max, WsStream& out) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    for (std::size_t i = 0; i < max; ++i) {
      boost::system::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        out.close_code = ws.reason().code;
        co_return;
      }
      if (ec) {
        out.error = "read: " + ec.message();
        co_return;
      }
      const auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      out.messages.emplace_back(p, p + data.size());
      buffer.clear();
    }
  }

  // Connects and reads until the relay closes (or `max` messages).
  static boost::asio::awaitable<void> fetch(unsigned short port, std::string target, WsStream& out,
                                            std::size_t max = SIZE_MAX) {
    Ws ws(co_await boost::asio::this_coro::executor);
    if (!co_await connect(ws, port, target, out)) co_return;
    co_await read(ws, max, out);
  }
};

}  // namespace kestrelix::tools::test
