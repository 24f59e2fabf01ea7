#include "replay/server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "replay/gathering_stream.h"
#include "replay/request.h"

namespace kestrelix::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Ws = websocket::stream<GatheringStream>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTool = "kestrelix-replay";
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kProgressInterval = std::chrono::seconds(10);

// What the two halves of one client connection share. Both run on the same
// thread, so plain fields suffice.
struct ClientState {
  ClientState(const asio::any_io_executor& ex, std::string peer)
      : pace(ex), peer(std::move(peer)) {}
  asio::steady_timer pace;  // the sender's sleep between paced messages
  std::string peer;         // "client N (address:port)", for the log
  bool reader_done = false;
  boost::system::error_code reader_error;
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::string end;    // why the sender stopped, when it did
  bool held = false;  // the sender left the connection open at its end
};

asio::awaitable<void> respond(beast::tcp_stream& stream, unsigned version, http::status status,
                              std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, kTool);
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::move(body) + "\n";
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Sends messages until the source ends, the count is reached or the client
// is gone; then closes normally unless asked to hold the connection.
asio::awaitable<void> send_messages(Ws& ws, MessageSource& source, const ServerOptions& options,
                                    ClientState& state) {
  const Clock::time_point start = Clock::now();
  Clock::time_point next_progress = start + kProgressInterval;
  boost::system::error_code ec;
  // Messages due one after another are gathered into large sends, so that
  // a client that is behind receives many per read, as from a loaded relay;
  // the first after a wait goes out at once.
  bool after_another = false;
  for (;;) {
    if (state.reader_done) co_return;
    if (options.count != 0 && state.sent == options.count) {
      state.end = fmt::format("sent the {} messages asked for", options.count);
      break;
    }
    if (options.rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(state.sent / options.rate));
      if (due > Clock::now()) {
        co_await ws.next_layer().async_flush(asio::redirect_error(asio::use_awaitable, ec));
        after_another = false;
        state.pace.expires_at(due);
        co_await state.pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;  // re-check the reader and the schedule
      }
    }
    std::optional<Bytes> message = source.next();
    if (!message) {
      state.end = "end of the stream";
      break;
    }
    ws.next_layer().gather(after_another);
    after_another = true;
    co_await ws.async_write(asio::buffer(message->data(), message->size()),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      state.end = "write failed: " + ec.message();
      beast::get_lowest_layer(ws).close();  // ends the reader too
      co_return;
    }
    ++state.sent;
    state.bytes += message->size();
    if (Clock::now() >= next_progress) {
      next_progress += kProgressInterval;
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      log_fmt(kTool, "{}: {} messages, {} bytes so far ({:.0f} messages/s)", state.peer, state.sent,
              state.bytes, state.sent / secs);
    }
  }
  co_await ws.next_layer().async_flush(asio::redirect_error(asio::use_awaitable, ec));
  if (options.hold) {  // the reader keeps the connection until the client leaves
    state.held = true;
    co_return;
  }
  co_await ws.async_close(websocket::close_code::normal,
                          asio::redirect_error(asio::use_awaitable, ec));
}

// Reads (and discards) whatever the client sends, which also answers its
// pings and notices its close; wakes the sender when the connection ends.
asio::awaitable<void> read_until_closed(Ws& ws, ClientState& state) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    buffer.clear();
  }
  state.reader_done = true;
  state.reader_error = ec;
  state.pace.cancel();
}

// Why the stream ended: the sender's reason when it stopped first (and, for
// a held connection, how it ended later), else the reader's.
std::string describe_end(const ClientState& state) {
  const std::string reader = state.reader_error == websocket::error::closed
                                 ? "client closed the connection"
                                 : "connection lost: " + state.reader_error.message();
  if (state.end.empty()) return reader;
  if (state.held) return state.end + "; then " + reader;
  return state.end;
}

asio::awaitable<void> serve_client(tcp::socket socket, std::uint64_t id,
                                   const ServerOptions& options, const SourceFactory& make_source) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  const std::string peer =
      fmt::format("client {} ({}:{})", id, remote.address().to_string(), remote.port());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  stream.expires_after(kRequestTimeout);
  co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log_fmt(kTool, "{}: no request: {}", peer, ec.message());
    co_return;
  }
  const std::string target(req.target());
  Result<StreamRequest> request = parse_stream_target(target);
  std::optional<std::pair<http::status, std::string>> refusal;
  if (!request) {
    refusal.emplace(http::status::bad_request, request.error().message());
  } else if (request->path != options.path) {
    refusal.emplace(http::status::not_found, "no stream at " + request->path);
  } else if (!websocket::is_upgrade(req)) {
    refusal.emplace(http::status::upgrade_required, "this path serves a WebSocket stream");
  }
  if (refusal) {
    log_fmt(kTool, "{}: refused {}: {} {}", peer, target, static_cast<unsigned>(refusal->first),
            refusal->second);
    co_await respond(stream, req.version(), refusal->first, refusal->second);
    co_return;
  }

  stream.expires_never();  // the WebSocket stream keeps its own timeouts
  Ws ws(GatheringStream(std::move(stream)));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = std::chrono::seconds(60);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kTool); }));
  ws.read_message_max(64 * 1024);
  ws.binary(true);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log_fmt(kTool, "{}: handshake failed: {}", peer, ec.message());
    co_return;
  }
  log_fmt(kTool, "{} connected to {} (cursor {})", peer, target,
          request->cursor ? std::to_string(*request->cursor) : "none");

  std::unique_ptr<MessageSource> source = make_source(request->cursor);
  ClientState state(co_await asio::this_coro::executor, peer);
  const Clock::time_point start = Clock::now();
  co_await (send_messages(ws, *source, options, state) && read_until_closed(ws, state));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  log_fmt(kTool, "{} disconnected: {} messages, {} bytes in {:.2f} s ({:.0f} messages/s); {}", peer,
          state.sent, state.bytes, secs, secs > 0 ? state.sent / secs : 0.0, describe_end(state));
}

}  // namespace

asio::awaitable<void> run_server(tcp::acceptor& acceptor, const ServerOptions& options,
                                 const SourceFactory& make_source) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (std::uint64_t id = 1;; ++id) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Usually out of file descriptors: wait for some clients to leave.
      log_fmt(kTool, "accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(),
                   serve_client(std::move(socket), id, options, make_source),
                   [id](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log_fmt(kTool, "client {} failed: {}", id, ex.what());
                     }
                   });
  }
}

}  // namespace kestrelix::tools
