/*
 * Runs a scripted WebSocket server on a loopback port for tests: the first accepted connection
 * plays the first script, the second the next, and connections beyond the scripts are closed at
 * once. A single thread runs all coroutines, and accept_loop waits for one connection to finish
 * before it accepts another. Within a connection, serve() does the upgrade and runs the steps in
 * order, while a reader or a flood may run beside it. What clients did is collected in Observed
 * under its mutex, and the accessors return copies for the test's thread.
 */
#include "kestrelix/testing/ws_test_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kestrelix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing it, so each
// caller has to look at it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// How long the server waits for anything the client should do.
constexpr std::chrono::seconds kPatience{10};

Step make(Step::Kind kind, std::string data = {}) {
  Step s;
  s.kind = kind;
  s.data = std::move(data);
  return s;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kNoThrow);
}

// Waits until `done` holds, checking every few milliseconds; false after kPatience.
asio::awaitable<bool> wait_until(const std::function<bool()>& done) {
  // The condition is tested before the first sleep, so one that already holds costs no delay. Each
  // sleep gives the thread back to the other coroutines, without which the condition could not
  // change.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

// Server pings as raw frames (unmasked, 125-byte payload), many per write.
std::string ping_frames(std::size_t count) {
  // 0x89 is a final frame with the ping opcode, and 0x7d is the length 125 with the mask bit
  // clear. Each frame is thus 127 bytes, and a batch of 64 is 8128.
  std::string one = "\x89\x7d" + std::string(125, 'p');
  std::string out;
  out.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += one;
  return out;
}

bool floods(const Script& script) {
  return std::any_of(script.begin(), script.end(),
                     [](const Step& s) { return s.kind == Step::Kind::PingFlood; });
}

}  // namespace

Step binary(std::string_view bytes) { return make(Step::Kind::Binary, std::string(bytes)); }
Step binary(const std::vector<std::uint8_t>& bytes) {
  return make(Step::Kind::Binary, std::string(bytes.begin(), bytes.end()));
}
Step text(std::string_view t) { return make(Step::Kind::Text, std::string(t)); }
Step ping(std::string_view payload) { return make(Step::Kind::Ping, std::string(payload)); }
// run() takes a code of 0 to mean a close frame without a body, and then leaves out the reason
// too.
Step close(std::uint16_t code, std::string_view reason) {
  Step s = make(Step::Kind::Close, std::string(reason));
  s.code = code;
  return s;
}
Step close_without_body() { return make(Step::Kind::Close); }
Step drop() { return make(Step::Kind::Drop); }
Step reset() { return make(Step::Kind::Reset); }
Step raw(const std::vector<std::uint8_t>& bytes) {
  return make(Step::Kind::Raw, std::string(bytes.begin(), bytes.end()));
}
// `count` is the total since the connection began, not since this step: after await_pongs(1),
// await_pongs(2) waits for one more.
Step await_pongs(std::size_t count) {
  Step s = make(Step::Kind::AwaitPongs);
  s.count = count;
  return s;
}
Step pause(std::chrono::milliseconds how_long) {
  Step s = make(Step::Kind::Pause);
  s.pause = how_long;
  return s;
}
Step ping_flood() { return make(Step::Kind::PingFlood); }
// Takes effect only as the first step of a script, where serve() looks for it before the upgrade;
// run() passes over it anywhere else.
Step reject(std::uint16_t status) {
  Step s = make(Step::Kind::Reject);
  s.code = status;
  return s;
}
// `fn` runs on the server's thread, so everything else in the server stands still until it
// returns.
Step call(std::function<void()> fn) {
  Step s = make(Step::Kind::Call);
  s.call = std::move(fn);
  return s;
}

// Shared by the server's thread and the test's, so `mu` must be held for every access.
// `connections` also counts those without a script or with a failed handshake. `targets` and
// `header_names` grow together, so equal indexes belong to the same request; `server_names` grows
// only with TLS.
struct WsTestServer::Observed {
  mutable std::mutex mu;
  std::size_t connections = 0;
  std::vector<std::string> targets;
  std::vector<std::vector<std::string>> header_names;
  std::vector<std::string> pongs;
  std::vector<std::string> server_names;
};

// One upgraded connection running its script. Ws is a Beast WebSocket stream
// over a TCP socket or a TLS stream.
class WsTestServer::Connection {
 public:
  Connection(Observed& observed, const Script& script) : observed_(observed), script_(script) {}

  template <class Ws>
  asio::awaitable<void> serve(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read as plain HTTP first, so that its target and headers are recorded even
    // when the upgrade is refused or fails.
    auto [read_ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kNoThrow);
    if (read_ec) co_return;
    {
      std::lock_guard lock(observed_.mu);
      observed_.targets.emplace_back(request.target());
      std::vector<std::string> names;
      for (const auto& field : request) names.emplace_back(field.name_string());
      observed_.header_names.push_back(std::move(names));
    }
    if (!script_.empty() && script_.front().kind == Step::Kind::Reject) {
      http::response<http::string_body> response{static_cast<http::status>(script_.front().code),
                                                 request.version()};
      response.prepare_payload();
      co_await http::async_write(ws.next_layer(), response, kNoThrow);
      co_return;
    }

    // Beast calls this while the stream is being read, so pongs are counted only as long as
    // something reads. In a flood script no reader runs, and an AwaitPongs step there would wait
    // in vain.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(observed_.mu);
      observed_.pongs.emplace_back(payload);
      ++pongs_;
    });
    auto [accept_ec] = co_await ws.async_accept(request, kNoThrow);
    if (accept_ec) co_return;
    // Sends each Binary or Text step as a single frame, however long its data is.
    ws.auto_fragment(false);

    // A flood must find the client's pongs piling up: nobody reads them then.
    if (!floods(script_)) {
      // Counted before the spawn rather than inside the coroutine, so that the final wait cannot
      // see 0 before the reader has started.
      ++running_;
      asio::co_spawn(ws.get_executor(), read_all(ws), asio::detached);
    }

    bool ended = false;
    for (const Step& s : script_) {
      if (!co_await run(ws, s)) break;
      ended =
          s.kind == Step::Kind::Close || s.kind == Step::Kind::Drop || s.kind == Step::Kind::Reset;
    }
    error_code ignored;
    // Closing the socket makes a pending read or write fail, which is how read_all() and flood()
    // come to leave their loops.
    if (!ended) beast::get_lowest_layer(ws).close(ignored);
    // The reader and the flood refer to this frame: wait for them to end.
    if (!co_await wait_until([this] { return running_ == 0; })) {
      beast::get_lowest_layer(ws).close(ignored);
      co_await wait_until([this] { return running_ == 0; });
    }
  }

 private:
  template <class Ws>
  asio::awaitable<void> read_all(Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      // The messages are thrown away; reading is needed so that Beast answers pings, passes pongs
      // to the callback and notices a close.
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec) break;
      buffer.clear();
    }
    // Lets a running AwaitPongs or Pause step end early.
    gone_ = true;
    --running_;
  }

  template <class Ws>
  asio::awaitable<void> flood(Ws& ws) {
    const std::string frames = ping_frames(64);
    for (;;) {
      // Writes below the WebSocket layer, since the frames are already complete. Once the client
      // stops reading, this await stays pending until the socket closes.
      auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frames), kNoThrow);
      if (ec) break;
      ++flood_writes_;
    }
    --running_;
  }

  // Runs one step; false when the connection is gone.
  template <class Ws>
  asio::awaitable<bool> run(Ws& ws, const Step& s) {
    // Steps that do not touch `ec` leave it clear and so count as successful.
    error_code ec;
    switch (s.kind) {
      case Step::Kind::Binary:
      case Step::Kind::Text:
        ws.binary(s.kind == Step::Kind::Binary);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(s.data), kNoThrow);
        break;
      case Step::Kind::Ping:
        // The payload has to fit the 125 bytes a control frame may carry.
        std::tie(ec) = co_await ws.async_ping(websocket::ping_data(s.data), kNoThrow);
        break;
      case Step::Kind::Close:
        // Completes after the client's own close frame has come in or the connection has failed,
        // not merely when the frame is sent.
        std::tie(ec) = co_await ws.async_close(
            s.code == 0
                ? websocket::close_reason()
                : websocket::close_reason(static_cast<websocket::close_code>(s.code), s.data),
            kNoThrow);
        co_return false;
      case Step::Kind::Drop:
        // The client sees the TCP connection end with no close frame before it.
        beast::get_lowest_layer(ws).close(ec);
        co_return false;
      case Step::Kind::Reset:
        // Lingering for zero seconds makes the close send a reset instead of an orderly end of
        // stream.
        beast::get_lowest_layer(ws).set_option(tcp::socket::linger(true, 0), ec);
        beast::get_lowest_layer(ws).close(ec);
        co_return false;
      case Step::Kind::Raw:
        // Goes out under the WebSocket layer as it is, so a script can send malformed or partial
        // frames; with TLS it is still encrypted.
        std::tie(ec, std::ignore) =
            co_await asio::async_write(ws.next_layer(), asio::buffer(s.data), kNoThrow);
        break;
      case Step::Kind::AwaitPongs:
        // Running out of patience ends the script, just as a lost connection does.
        if (!co_await wait_until([&] { return pongs_ >= s.count || gone_; })) co_return false;
        co_return !gone_;
      case Step::Kind::Pause: {
        // Cut short when the client has gone.
        const auto end = std::chrono::steady_clock::now() + s.pause;
        // Only the reader sets gone_, so in a flood script the pause lasts its full length.
        while (!gone_ && std::chrono::steady_clock::now() < end) {
          co_await sleep_for(std::chrono::milliseconds(2));
        }
        co_return !gone_;
      }
      case Step::Kind::PingFlood: {
        ++running_;
        asio::co_spawn(ws.get_executor(), flood(ws), asio::detached);
        // Stalled once not even a small batch could be written for a while:
        // the client has stopped reading, blocked on writing its pongs.
        std::size_t seen = 0;
        // 200 rounds of 5 ms make about one second without a finished write; each new write starts
        // the count again. The loop also ends when the flood has failed. Otherwise its last write
        // is still pending when the next step begins.
        for (int quiet = 0; quiet < 200 && running_ > 0; ++quiet) {
          if (flood_writes_ != seen) quiet = 0;
          seen = flood_writes_;
          co_await sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      case Step::Kind::Reject:
        break;
      case Step::Kind::Call:
        s.call();
        break;
    }
    co_return !ec;
  }

  Observed& observed_;
  const Script& script_;
  // The state from here down is used on the server's thread alone and needs no lock, unlike
  // observed_.
  std::size_t pongs_ = 0;
  int running_ = 0;
  bool gone_ = false;  // the reader saw the connection end
  std::size_t flood_writes_ = 0;
};

asio::awaitable<void> WsTestServer::accept_loop(tcp::acceptor acceptor) {
  for (std::size_t i = 0;; ++i) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    // A failed accept ends the loop for good, and no later connection is served.
    if (ec) co_return;
    {
      std::lock_guard lock(observed_->mu);
      ++observed_->connections;
    }
    if (i >= scripts_.size()) continue;  // the socket closes here
    // Declared before the stream, so it is destroyed after it: the stream's control callback
    // points back to this object.
    Connection connection(*observed_, scripts_[i]);
    if (!tls_) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await connection.serve(ws);
      continue;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
    // Read before the handshake result is checked, so a client that rejects the certificate still
    // has its server name recorded. An empty string stands for a client that sent none.
    const char* name =
        SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(observed_->mu);
      observed_->server_names.emplace_back(name == nullptr ? "" : name);
    }
    if (tls_ec) continue;
    co_await connection.serve(ws);
  }
}

WsTestServer::WsTestServer(std::vector<Script> scripts, std::optional<Tls> tls)
    : scripts_(std::move(scripts)), observed_(std::make_unique<Observed>()) {
  if (tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls->cert.string());
    tls_->use_private_key_file(tls->key.string(), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is why port_ can be read only after the bind.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor acceptor(ioc_, loopback.protocol());
  // A flood's pongs must pile up in the client, so they get a small receive
  // buffer, set before listening: the window offered to the client then never
  // exceeds it. Shrunk on a connected socket, the buffer drops the segments
  // that overflow it, window updates with them, and the flood can stall
  // before the client's pongs do.
  if (std::any_of(scripts_.begin(), scripts_.end(), floods)) {
    acceptor.set_option(tcp::socket::receive_buffer_size(4096));
  }
  acceptor.bind(loopback);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  // The loop is spawned before the thread starts, because run() returns at once when there is no
  // work. The socket is already listening, so a client may connect as soon as the constructor
  // returns.
  asio::co_spawn(ioc_, accept_loop(std::move(acceptor)), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

WsTestServer::~WsTestServer() {
  // Scripts still in progress are abandoned, not finished; only the handler running at this moment
  // is waited for. The join keeps the thread from using members that are about to be destroyed.
  ioc_.stop();
  thread_.join();
}

std::string WsTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::size_t WsTestServer::connections() const {
  std::lock_guard lock(observed_->mu);
  return observed_->connections;
}

std::vector<std::string> WsTestServer::targets() const {
  std::lock_guard lock(observed_->mu);
  return observed_->targets;
}

std::vector<std::vector<std::string>> WsTestServer::header_names() const {
  std::lock_guard lock(observed_->mu);
  return observed_->header_names;
}

// Payloads of all connections in one list, in the order they arrived.
std::vector<std::string> WsTestServer::pongs() const {
  std::lock_guard lock(observed_->mu);
  return observed_->pongs;
}

std::vector<std::string> WsTestServer::server_names() const {
  std::lock_guard lock(observed_->mu);
  return observed_->server_names;
}

}  // namespace kestrelix::test
