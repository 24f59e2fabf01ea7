/*
 * Serves the metrics text and a health check over HTTP with coroutines. Start-up parses the
 * configured address, resolves it if it is a host name, and listens on the first endpoint that
 * binds. The accept loop then spawns one detached coroutine per client, which reads a request,
 * builds the reply in memory and writes it before reading the next. Start-up failures travel back
 * to the caller as Result values, whereas errors on a client connection end just that connection.
 */
#include "metrics_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging.h"
#include "metrics/registry.h"

namespace kestrelix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kHttpTarget = "kestrelix_translator::http";

// Limits for a port that may face more than the scraper: a request is small,
// and a connection that says nothing for a minute is closed.
constexpr std::size_t kHeaderLimitBytes = 8 * 1024;
// Replies never look at a body, but it is still read into memory, so this bounds what one request
// can take up.
constexpr std::uint64_t kBodyLimitBytes = 16 * 1024;
// Covers the wait for a request and the reading of it together, so a client that sends too slowly
// is cut off as well as a silent one.
constexpr std::chrono::seconds kReadTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kAcceptPause{1};

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
};

// "host:port" or "[v6-address]:port".
Result<HostPort> split_host_port(std::string_view text) {
  // Built up front because every failure below returns this same message.
  const Error malformed("invalid socket address \"" + std::string(text) + "\": expected host:port");
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:9090" the match is at 4, giving the three characters "::1" from position 1 as
    // host and "9090" from position 6 as port.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return malformed;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Searches from the end, so "::1:80" splits into "::1" and "80" and is then refused for the
    // colon left in the host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return malformed;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return malformed;  // IPv6 needs brackets
  }
  HostPort out{std::string(host), 0};
  // Parses straight into 16 bits, so 65536 is reported as out of range instead of wrapping to 0.
  const std::from_chars_result r =
      std::from_chars(port.data(), port.data() + port.size(), out.port);
  // Comparing r.ptr with the end catches trailing text: "80a" parses as 80 but stops at the "a".
  // An empty host is refused too, so ":9100" does not mean all interfaces.
  if (host.empty() || port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size()) {
    return malformed;
  }
  return out;
}

// Puts the brackets back around an IPv6 address, giving the form that split_host_port accepts.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// A literal address is used as it is; a host name goes to the system
// resolver, which runs on a thread of its own.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string_view bind) {
  // `bind` is a view used again after the suspension below, so the caller must keep its text alive
  // until this coroutine finishes. listen_metrics does so by awaiting it with its own string.
  Result<HostPort> parts = split_host_port(bind);
  if (!parts) co_return std::move(parts).error();
  error_code ec;
  // An error here just means the host is not a literal address. The resolver call below overwrites
  // `ec`.
  const asio::ip::address literal = asio::ip::make_address(parts->host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, parts->port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const tcp::resolver::results_type results = co_await resolver.async_resolve(
      parts->host, std::to_string(parts->port), tcp::resolver::numeric_service,
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("resolve \"" + std::string(bind) + "\": " + ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const tcp::resolver::results_type::value_type& entry : results) {
    endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

// A listening socket on `endpoint`: non-blocking, closed on exec, reusing the
// local address.
Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                const tcp::endpoint& endpoint) {
  auto failed = [&](const error_code& ec) {
    return Error("bind " + endpoint_text(endpoint) + ": " + ec.message());
  };
  // Created by hand so that both flags apply from the start: with a separate call to set
  // close-on-exec, a child started by another thread in between could inherit the socket.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) return failed(error_code(errno, boost::system::system_category()));
  tcp::acceptor acceptor(executor);
  error_code ec;
  // Ownership of `fd` passes to the acceptor here. If that fails the descriptor must be closed by
  // hand; on later failures the acceptor's destructor closes it.
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return failed(ec);
  }
  // Address reuse has to be set before the bind to have an effect on it. Each step runs only if
  // the one before succeeded, so `ec` keeps the first error.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return failed(ec);
  return acceptor;
}

struct Reply {
  http::status status;
  // A view, so it must refer to text that outlives the reply; the handlers use string literals.
  std::string_view content_type;
  std::string body;
};

Reply metrics_handler() {
  return {http::status::ok, "text/plain; version=0.0.4", metrics::exposition()};
}

// Reading the gauge creates it at 0 when nothing has set it yet.
Reply health_handler() {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // Any value other than 1 counts as disconnected.
  if (metrics::upstream_connected().value() == 1) return {http::status::ok, kText, "ok"};
  return {http::status::service_unavailable, kText, "upstream disconnected"};
}

http::response<http::string_body> respond(const http::request<http::string_body>& request) {
  std::string_view path = request.target();
  // Without a "?" find returns npos and substr keeps the whole target. "/metrics?x=1" becomes
  // "/metrics", while "/metrics/" stays as it is and gets 404.
  path = path.substr(0, path.find('?'));
  http::response<http::string_body> response;
  // Set before keep_alive, which depends on the version to decide whether a Connection header is
  // needed.
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  const bool known = path == "/metrics" || path == "/health";
  const bool head = request.method() == http::verb::head;
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (!known) {
    response.result(http::status::not_found);
  } else if (request.method() != http::verb::get && !head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
  } else {
    Reply reply = path == "/metrics" ? metrics_handler() : health_handler();
    response.result(reply.status);
    response.set(http::field::content_type, reply.content_type);
    response.body() = std::move(reply.body);
  }
  // Derives Content-Length from the body, so it has to run before a HEAD reply is emptied. HEAD on
  // "/health" while connected announces 2, the length of "ok", and sends no body.
  response.prepare_payload();
  if (head) response.body().clear();  // Content-Length still tells the size of a GET
  return response;
}

// Serves one client's requests in order until it closes, errs, idles out or
// asks to close.
asio::awaitable<void> serve_connection(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) KX_LOG_TRACE(kHttpTarget, "TCP_NODELAY not set", log::display("err", ec.message()));
  beast::tcp_stream stream(std::move(socket));
  // Outlives the single request because a read may take in the start of the next one, which the
  // following pass then consumes.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets a new one, with its limits set before
    // reading starts.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimitBytes);
    parser.body_limit(kBodyLimitBytes);
    stream.expires_after(kReadTimeout);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    // End of stream, a timeout and an exceeded limit all arrive here and end the connection
    // without a response.
    if (ec) break;
    // A named local, since async_write refers to it until the write completes.
    const http::response<http::string_body> response = respond(parser.get());
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  // Tells the client that no more data follows. An error is ignored, as the socket is closed on
  // return anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Failures that concern one would-be connection, not the listening socket.
bool client_went_away(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> listen_metrics(std::string bind) {
  Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(bind);
  if (!endpoints) co_return std::move(endpoints).error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Returned as it stands only when the endpoint list is empty; otherwise each failed attempt
  // replaces it.
  Error last("could not resolve to any address");
  for (const tcp::endpoint& endpoint : *endpoints) {
    Result<tcp::acceptor> acceptor = listen_on(executor, endpoint);
    if (acceptor) co_return acceptor;
    last = std::move(acceptor).error();
  }
  co_return last;
}

asio::awaitable<Result<void>> serve_http(tcp::acceptor acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // The new coroutine owns its socket and is not awaited, so a slow client does not hold up
      // further accepts.
      asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
    } else if (!client_went_away(ec)) {
      KX_LOG_ERROR(kHttpTarget, "accept error: " + ec.message());
      // A lasting failure, such as running out of file descriptors, would otherwise make this loop
      // spin and flood the log. Errors of a departed client skip the pause and accept again at
      // once.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<Result<void>> serve_metrics(std::string bind) {
  Result<tcp::acceptor> acceptor = co_await listen_metrics(bind);
  if (!acceptor) co_return std::move(acceptor).error();
  KX_LOG_INFO(log::kShell, "metrics endpoint listening", log::display("bind", bind));
  // The address as bound tells the port the system chose for port 0.
  error_code ec;
  // Failing to read the address back costs just the log line; serving goes ahead.
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (!ec) {
    KX_LOG_INFO(log::kShell, "metrics endpoint bound", log::display("addr", endpoint_text(bound)));
  }
  co_return co_await serve_http(std::move(*acceptor));
}

}  // namespace kestrelix
