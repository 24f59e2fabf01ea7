/*
 * Connects to a relay and copies its binary messages into a capture. record_stream resolves the
 * host, connects and, for wss, adds TLS with certificate checks; it then hands either kind of
 * stream to the template record_messages, which performs the WebSocket handshake and the read
 * loop. Connection errors come back as a Result whose text names the step. Both coroutines hold
 * references to the caller's url, options, writer and counters, which must outlive them.
 */
#include "record/recorder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "common/log.h"

namespace kestrelix::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr auto kConnectTimeout = std::chrono::seconds(10);

std::string url_text(const WsUrl& url) {
  return (url.tls ? "wss://" : "ws://") + url.host_header + url.target;
}

template <class Ws>
asio::awaitable<Result<RecordEnd>> record_messages(Ws& ws, const WsUrl& url,
                                                   const RecordOptions& options, CaptureWriter& out,
                                                   RecordStats& stats) {
  boost::system::error_code ec;
  // Beast's suggested client settings limit the handshake to 30 s and set no idle timeout, so a
  // quiet relay does not end the recording.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "kestrelix-record");
  }));
  co_await ws.async_handshake(url.host_header, url.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("WebSocket handshake with " + url_text(url) + ": " + ec.message());
  log_fmt("kestrelix-record", "connected to {}", url_text(url));

  // One buffer serves all messages. async_read appends to it, so it must be cleared after each
  // message, skipped ones included, or the next record would begin with old bytes.
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // This error means that a close frame ended the stream in order. A connection that just drops
    // gives another error and counts as a failed read.
    if (ec == websocket::error::closed) co_return RecordEnd::ServerClosed;
    if (ec) co_return Error("read: " + ec.message());
    if (!ws.got_binary()) {
      ++stats.skipped;
      buffer.clear();
      continue;
    }
    const asio::const_buffer data = buffer.cdata();
    Result<void> written =
        out.append(Bytes(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!written) co_return std::move(written).error();
    // Counted only once the writer has accepted the message, so the summary leaves out a record
    // that failed.
    ++stats.messages;
    stats.bytes += data.size();
    buffer.clear();
    if (options.count != 0 && stats.messages == options.count) {
      // The result of the close is ignored: the requested messages are already with the writer, so
      // a failed goodbye does not turn success into an error.
      co_await ws.async_close(websocket::close_code::normal,
                              asio::redirect_error(asio::use_awaitable, ec));
      co_return RecordEnd::CountReached;
    }
  }
}

}  // namespace

asio::awaitable<Result<RecordEnd>> record_stream(const WsUrl& url, const RecordOptions& options,
                                                 CaptureWriter& out, RecordStats& stats) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  const tcp::resolver::results_type endpoints = co_await resolver.async_resolve(
      url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("resolve " + url.host + ": " + ec.message());

  beast::tcp_stream stream(ex);
  // One deadline covers the connection and, for wss, the TLS handshake, because it is not renewed
  // in between. The name lookup above is outside it.
  stream.expires_after(kConnectTimeout);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("connect to " + url.host + ":" + url.port + ": " + ec.message());
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (!url.tls) {
    // The connect deadline would otherwise still be running and would break off the recording
    // after ten seconds.
    stream.expires_never();  // the WebSocket stream keeps its own timeouts
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    co_return co_await record_messages(ws, url, options, out, stats);
  }

  ssl::context tls(ssl::context::tls_client);
  if (options.ca_file.empty()) {
    tls.set_default_verify_paths(ec);
    if (ec) co_return Error("load the system's trusted certificates: " + ec.message());
  } else {
    tls.load_verify_file(options.ca_file, ec);
    if (ec) co_return Error("load CA file " + options.ca_file + ": " + ec.message());
  }
  // An OpenSSL client does not insist on a valid certificate by default; without this mode the
  // certificates loaded above would not be enforced.
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), tls);
  boost::system::error_code not_ip;
  asio::ip::make_address(url.host, not_ip);
  // The server name extension carries DNS names only, so it is left out when the host parses as an
  // address such as 127.0.0.1.
  if (not_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
    co_return Error("TLS handshake with " + url.host + ": cannot set the server name");
  }
  // A trusted chain alone would also accept a certificate issued for another host. The callback
  // must be in place before the handshake, which is when it runs.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
  co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("TLS handshake with " + url.host + ": " + ec.message());
  beast::get_lowest_layer(ws).expires_never();
  co_return co_await record_messages(ws, url, options, out, stats);
}

}  // namespace kestrelix::tools
