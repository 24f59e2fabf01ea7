#include "upstream/session.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kestrelix/ws_url.h"
#include "logging.h"
#include "metrics/registry.h"
#include "text.h"
#include "upstream/chain_executor.h"
#include "upstream/session_state.h"
#include "upstream/watched_stream.h"
#include "wake_pacer.h"

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
// The connection's objects name the io_context's executor type rather than
// the type-erased default: Asio and Beast copy, compare and wrap the
// executor at every step of a read, and the erased one costs a call each.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Resolver = asio::ip::basic_resolver<tcp, IoExecutor>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The least room a message read offers the WebSocket layer: more than
// nearly every message needs.
constexpr std::size_t kMessageRoom = std::size_t{64} << 10;

// From the TCP connect to the completed upgrade. Reading has no time limit;
// this only keeps a relay that accepts and never answers from holding the
// connection, and with it the reconnect loop, for ever.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// Closes the socket when the handshake takes longer than its limit, which
// fails whichever step is pending. The session's executor runs one handler
// at a time, so the timer's handler never runs alongside a step.
class HandshakeDeadline {
 public:
  HandshakeDeadline(Socket& socket, std::chrono::steady_clock::duration limit)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, &socket](error_code ec) {
      if (ec || state->disarmed) return;
      state->expired = true;
      error_code ignored;
      socket.close(ignored);
    });
  }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
  ~HandshakeDeadline() { disarm(); }

  void disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }

  // The failure of a handshake step, or the time-out when it caused it.
  Error explain(Error failure) const {
    if (!state_->expired) return failure;
    return Error("connect and handshake timed out after " +
                 std::to_string(kHandshakeTimeout.count()) + " s");
  }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

using PlainWs = websocket::stream<WatchedStream<Socket>>;
using TlsWs = websocket::stream<WatchedStream<ssl::stream<Socket>>>;

// A client's pong: two header bytes, the four-byte mask and the payload of
// the ping it answers (at most 125 bytes, so the short length form).
std::size_t pong_frame_size(std::size_t payload) { return 2 + 4 + payload; }

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "none" for a close message without a body, else the code and the quoted
// reason: 1000 "bye".
std::string render_close(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "none";
  return std::to_string(cr.code) + " " +
         quote_literal(std::string_view(cr.reason.data(), cr.reason.size()));
}

std::string render_status(unsigned status) {
  return std::to_string(status) + " " +
         std::string(beast::http::obsolete_reason(beast::http::int_to_status(status)));
}

// The io_context executor behind a coroutine's, with or without tracked work.
std::optional<IoExecutor> io_executor(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<IoExecutor>(),
                                                     asio::execution::outstanding_work.tracked))>;
  if (const auto* io = executor.target<Tracked>()) {
    return asio::require(*io, asio::execution::outstanding_work.untracked);
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> connect_tcp(Socket& socket, const WsUrl& url) {
  Resolver resolver(socket.get_executor());
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, Resolver::numeric_service, kNoThrow);
  if (resolve_ec) co_return Error("resolve " + url.host + ": " + resolve_ec.message());
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connect_ec) co_return Error("connect to " + url.host_header + ": " + connect_ec.message());
  co_return Result<void>();
}

// A client context that trusts the system's default roots. Whether any root
// could be loaded shows only at the handshake, which then fails to verify.
Result<ssl::context> make_tls_context() {
  try {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return Error("load trusted root certificates: " + ec.message());
    ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Error("TLS setup: " + ec.message());
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Error(std::string("TLS setup: ") + e.what());
  }
}

// Sends the host name (SNI) and checks the certificate against it, or
// against the address when the URL names one.
asio::awaitable<Result<void>> tls_handshake(ssl::stream<Socket>& stream, const WsUrl& url) {
  SSL* handle = stream.native_handle();
  const bool ok = is_ip_literal(url.host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) == 1
                      : SSL_set_tlsext_host_name(handle, url.host.c_str()) == 1 &&
                            SSL_set1_host(handle, url.host.c_str()) == 1;
  if (!ok) co_return Error("TLS setup: cannot use host name " + url.host);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (!ec) co_return Result<void>();
  std::string message = "TLS handshake: " + ec.message();
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK)
    message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  co_return Error(std::move(message));
}

// Removes the read loop's callbacks from the connection when the loop ends,
// however it ends: they refer to the loop's locals.
template <class Ws>
class LoopCallbacks {
 public:
  explicit LoopCallbacks(Ws& ws) : ws_(ws) {}
  LoopCallbacks(const LoopCallbacks&) = delete;
  LoopCallbacks& operator=(const LoopCallbacks&) = delete;
  ~LoopCallbacks() {
    ws_.control_callback();
    ws_.next_layer().on_wait(nullptr);
  }

 private:
  Ws& ws_;
};

// The read loop of an upgraded connection.
template <class Ws>
asio::awaitable<Result<void>> read_messages(Ws& ws, SessionState& state) {
  using Clock = SessionState::Clock;
  bool close_seen = false;
  std::optional<error_code> pong_failure;
  const LoopCallbacks<Ws> installed(ws);
  // Control messages never leave the WebSocket layer's read: they show up
  // here, while the read goes on.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        // The pong with the same payload is written as soon as this returns.
        ws.next_layer().watch_next_write(pong_frame_size(payload.size()), [&](error_code ec) {
          if (ec) {
            pong_failure = ec;
          } else {
            state.check_flush(Clock::now());
          }
        });
        break;
      case websocket::frame_type::pong:
        state.check_flush(Clock::now());
        break;
      case websocket::frame_type::close:
        close_seen = true;
        break;
    }
  });
  // Events are published with their wake-up deferred; the subscribers get
  // them at the latest when the loop is about to wait on the network.
  ws.next_layer().on_wait([&state] { state.wake_subscribers(); });

  // A message takes several reads, each completing through a post; chained,
  // they all run in the handler of the last read from the network.
  const ChainExecutor chain(ws.get_executor());
  WakePacer* const pacer = WakePacer::current();
  beast::flat_buffer buffer;
  for (;;) {
    // A message read of the WebSocket layer asks for 1,536 bytes first,
    // which takes two frame reads for most commits; reading frames into all
    // the room the buffer has takes one.
    buffer.clear();
    error_code ec;
    do {
      const std::size_t room = std::max(kMessageRoom, buffer.capacity() - buffer.size());
      auto [read_ec, n] =
          co_await ws.async_read_some(buffer.prepare(room), asio::bind_executor(chain, kNoThrow));
      buffer.commit(n);
      ec = read_ec;
    } while (!ec && !ws.is_message_done());
    if (close_seen) {
      KX_LOG_WARN(log::kUpstream, "upstream sent close frame",
                  log::debug("cf", render_close(ws.reason())));
      break;
    }
    if (pong_failure) {
      KX_LOG_WARN(log::kUpstream, "pong send failed", log::display("err", pong_failure->message()));
      break;
    }
    if (ec == websocket::error::closed) break;
    if (ec) co_return Error("WebSocket read: " + ec.message());
    if (ws.got_text()) {
      state.handle_text(buffer.size());
    } else {
      const Bytes payload(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
      if (state.handle_binary(payload, realtime_now_us()) == Next::Leave) break;
    }
    const Clock::time_point now = Clock::now();
    if (pacer != nullptr) pacer->message_read(now);
    state.check_flush(now);
  }
  state.final_flush();
  co_return Result<void>();
}

template <class Ws>
asio::awaitable<Result<void>> upgrade_and_read(Ws& ws, const WsUrl& url,
                                               const std::filesystem::path& cursor_path,
                                               const WantedSet& wanted, EventBus::Sender& bus,
                                               std::uint64_t cursor_flush_secs,
                                               event_log::Appender* log,
                                               HandshakeDeadline& deadline) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kNoThrow);
  if (ec == websocket::error::upgrade_declined) {
    co_return Error("WebSocket upgrade declined: HTTP " + render_status(response.result_int()));
  }
  if (ec) co_return deadline.explain(Error("WebSocket handshake: " + ec.message()));
  deadline.disarm();
  KX_LOG_INFO(log::kUpstream, "upstream upgraded",
              log::display("status", render_status(response.result_int())));
  metrics::upstream_connected().set(1);
  SessionState state(cursor_path, wanted, bus, cursor_flush_secs, SessionState::Clock::now(), log);
  co_return co_await read_messages(ws, state);
}

}  // namespace

asio::awaitable<Result<void>> run_session(std::string url, std::filesystem::path cursor_path,
                                          const WantedSet& wanted, EventBus::Sender& bus,
                                          std::uint64_t cursor_flush_secs,
                                          event_log::Appender* log) {
  Result<WsUrl> parsed = parse_ws_url(url);
  if (!parsed) co_return std::move(parsed).error();
  const WsUrl& ws_url = *parsed;
  const std::optional<IoExecutor> executor = io_executor(co_await asio::this_coro::executor);
  if (!executor) co_return Error("the session must run on an io_context");

  if (!ws_url.tls) {
    PlainWs ws(*executor);
    HandshakeDeadline deadline(beast::get_lowest_layer(ws), kHandshakeTimeout);
    Result<void> connected = co_await connect_tcp(beast::get_lowest_layer(ws), ws_url);
    if (!connected) co_return deadline.explain(std::move(connected).error());
    co_return co_await upgrade_and_read(ws, ws_url, cursor_path, wanted, bus, cursor_flush_secs,
                                        log, deadline);
  }

  Result<ssl::context> tls = make_tls_context();
  if (!tls) co_return std::move(tls).error();
  TlsWs ws(*executor, *tls);
  HandshakeDeadline deadline(beast::get_lowest_layer(ws), kHandshakeTimeout);
  Result<void> connected = co_await connect_tcp(beast::get_lowest_layer(ws), ws_url);
  if (!connected) co_return deadline.explain(std::move(connected).error());
  Result<void> secured = co_await tls_handshake(ws.next_layer().next_layer(), ws_url);
  if (!secured) co_return deadline.explain(std::move(secured).error());
  co_return co_await upgrade_and_read(ws, ws_url, cursor_path, wanted, bus, cursor_flush_secs, log,
                                      deadline);
}

}  // namespace kestrelix::upstream
