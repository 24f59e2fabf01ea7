// A scripted WebSocket server on a loopback port, plain or over TLS, for
// driving the upstream connection from the other end. It serves connections
// one after another on its own thread: connection i runs script i step by
// step while a reader takes whatever the client sends (answers to pings);
// connections beyond the last script are closed as soon as they are accepted.
// What the clients did (request targets and headers, pong payloads, TLS
// server names) can be read from the test thread at any time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrelix::test {

// One thing the server does on a connection.
struct Step {
  enum class Kind {
    Binary,      // a binary message with `data`
    Text,        // a text message with `data`
    Ping,        // a ping with payload `data`
    Close,       // a close message with `code` and reason `data` (code 0: without a body)
    Drop,        // closes the TCP connection without a close message
    Reset,       // aborts the TCP connection (RST)
    Raw,         // `data` written straight to the byte stream, WebSocket framing and all
    AwaitPongs,  // waits until `count` pongs have arrived on this connection
    Pause,       // waits `pause`
    PingFlood,   // sends pings without reading until the client stops taking them
    Reject,      // as the first step: answers the upgrade request with HTTP status `code`
    Call,        // runs `call` on the server thread
  };
  Kind kind = Kind::Pause;
  std::string data;
  std::uint16_t code = 0;
  std::size_t count = 0;
  std::chrono::milliseconds pause{0};
  std::function<void()> call;
};
using Script = std::vector<Step>;

Step binary(std::string_view bytes);
Step binary(const std::vector<std::uint8_t>& bytes);
Step text(std::string_view text);
Step ping(std::string_view payload);
Step close(std::uint16_t code, std::string_view reason);
Step close_without_body();
Step drop();
Step reset();
Step raw(const std::vector<std::uint8_t>& bytes);
Step await_pongs(std::size_t count);
Step pause(std::chrono::milliseconds how_long);
Step ping_flood();
Step reject(std::uint16_t status);
Step call(std::function<void()> fn);

class WsTestServer {
 public:
  struct Tls {
    std::filesystem::path cert, key;
  };

  explicit WsTestServer(std::vector<Script> scripts, std::optional<Tls> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://" or "wss://", the host, the port and `path`.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // TCP connections accepted so far.
  std::size_t connections() const;
  // The request target of each upgrade request, in order.
  std::vector<std::string> targets() const;
  // The header names of each upgrade request, in the order sent.
  std::vector<std::vector<std::string>> header_names() const;
  // The payload of every pong received, in order.
  std::vector<std::string> pongs() const;
  // The server name each TLS client sent; empty when it sent none.
  std::vector<std::string> server_names() const;

 private:
  struct Observed;
  class Connection;

  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor);

  std::vector<Script> scripts_;
  std::unique_ptr<Observed> observed_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kestrelix::test
