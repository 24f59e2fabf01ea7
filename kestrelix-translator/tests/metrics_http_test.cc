/*
 * Checks the metrics endpoint over real loopback connections: its routes, exact response bytes,
 * connection reuse, bind failures and behaviour when descriptors run out. Server and client are
 * coroutines on one io_context and advance only while Runner drives it on the test's thread. The
 * fixture binds a port picked by the system and starts serve_http, while the ServeMetrics tests
 * start the endpoint themselves. Metrics and the installed logger are process-wide, so tests set
 * the gauges they depend on, and those that capture the log switch it off before closing its file.
 */
#include "metrics_http.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging.h"
#include "metrics/registry.h"

namespace kestrelix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Response = http::response<http::string_body>;

// One request on an open connection; a HEAD response is read without a body.
asio::awaitable<Response> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::verb verb, std::string target) {
  http::request<http::empty_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  // One deadline covers both the write and the read below, and each exchange on the connection
  // renews it.
  stream.expires_after(5s);
  co_await http::async_write(stream, request, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  // A HEAD response can carry the Content-Length of the body it leaves out. Unless told to skip
  // the body, the parser would wait for those bytes until the deadline.
  parser.skip(verb == http::verb::head);
  // The read may take in bytes past this response. They stay in `buffer`, so exchanges on one
  // connection have to share it.
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

asio::awaitable<beast::tcp_stream> connect(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(5s);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  co_return stream;
}

asio::awaitable<Response> request_once(std::uint16_t port, http::verb verb, std::string target) {
  beast::tcp_stream stream = co_await connect(port);
  beast::flat_buffer buffer;
  co_return co_await exchange(stream, buffer, verb, std::move(target));
}

// Writes raw bytes and reads everything until the server closes.
asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
  beast::tcp_stream stream = co_await connect(port);
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  std::string got;
  boost::system::error_code ec;
  // With no completion condition the read goes on until an error, normally end of file.
  // redirect_error stores it in `ec` instead of throwing, so the bytes received by then are still
  // returned; a reset looks the same as an orderly close.
  co_await asio::async_read(stream, asio::dynamic_buffer(got),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return got;
}

// An io_context whose tasks the test runs to completion, each within five seconds.
class Runner {
 public:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Shared with the task, which may outlive this call when it times out.
    struct Outcome {
      std::optional<T> value;
      std::exception_ptr failure;
      bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    // co_spawn keeps the lambda, and with it the captured task and outcome, until the coroutine
    // ends. The value is stored before the completion handler sets `done`; if the task throws, the
    // handler still runs, so the wait ends at once.
    asio::co_spawn(
        ioc_,
        [outcome, task = std::move(task)]() mutable -> asio::awaitable<void> {
          outcome->value.emplace(co_await std::move(task));
        },
        [outcome](std::exception_ptr e) {
          outcome->failure = e;
          outcome->done = true;
        });
    // Short slices let the loop notice `done` even while a server on the same context has work
    // pending, which would keep a plain run() from returning.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!outcome->done && std::chrono::steady_clock::now() < deadline) run_for(10ms);
    // This comes before the value is used, because a task that threw is done but has left `value`
    // empty.
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if (!outcome->done) throw std::runtime_error("timed out");
    return std::move(*outcome->value);
  }

  // Runs the context for `d`, for tasks that must not finish.
  void run_for(std::chrono::milliseconds d) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running anything.
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run_for(d);
  }

  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
};

class MetricsHttp : public testing::Test {
 protected:
  void SetUp() override {
    Result<tcp::acceptor> acceptor = runner_.run(listen_metrics("127.0.0.1:0"));
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    // The system picked the port, since the bind text asks for 0. It has to be read before the
    // acceptor moves into serve_http.
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(runner_.context(), serve_http(std::move(*acceptor)), asio::detached);
  }

  Response get(http::verb verb, std::string target) {
    return runner_.run(request_once(port_, verb, std::move(target)));
  }

  Runner runner_;
  std::uint16_t port_ = 0;
};

TEST_F(MetricsHttp, Routes) {
  struct Case {
    http::verb verb;
    std::string_view target;
    std::int64_t connected;
    unsigned status;
    std::string_view content_type;  // empty: no such header
    std::string_view body;          // "<exposition>": the current exposition
    // Empty means the length of the expected body. A HEAD row gives the length of the body that
    // GET would send, such as 21 for `upstream disconnected`.
    std::string_view content_length;
  };
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  // Health is 200 for a gauge of exactly 1; 0, 2 and -1 give 503. A query string does not affect
  // routing, but case and a trailing slash do. POST to an unknown path is 404, not 405, so the
  // path takes precedence over the verb.
  const Case kCases[] = {
      {http::verb::get, "/health", 0, 503, kPlain, "upstream disconnected", "21"},
      {http::verb::get, "/health", 1, 200, kPlain, "ok", "2"},
      {http::verb::get, "/health", 2, 503, kPlain, "upstream disconnected", "21"},
      {http::verb::get, "/health", -1, 503, kPlain, "upstream disconnected", "21"},
      {http::verb::get, "/health?verbose=1", 1, 200, kPlain, "ok", "2"},
      {http::verb::head, "/health", 1, 200, kPlain, "", "2"},
      {http::verb::head, "/health", 0, 503, kPlain, "", "21"},
      {http::verb::get, "/metrics", 1, 200, "text/plain; version=0.0.4", "<exposition>", ""},
      {http::verb::get, "/metrics?x=y", 1, 200, "text/plain; version=0.0.4", "<exposition>", ""},
      {http::verb::post, "/metrics", 1, 405, "", "", "0"},
      {http::verb::put, "/health", 1, 405, "", "", "0"},
      {http::verb::delete_, "/health", 1, 405, "", "", "0"},
      {http::verb::get, "/metrics/", 1, 404, "", "", "0"},
      {http::verb::get, "/Metrics", 1, 404, "", "", "0"},
      {http::verb::get, "/", 1, 404, "", "", "0"},
      {http::verb::get, "/healthz", 1, 404, "", "", "0"},
      {http::verb::post, "/elsewhere", 1, 404, "", "", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.verb << " " << c.target << " connected=" << c.connected);
    metrics::upstream_connected().set(c.connected);
    const Response response = get(c.verb, std::string(c.target));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response[http::field::content_type], c.content_type);
    // Taken after the response arrived, so the comparison also relies on a request leaving the
    // metrics unchanged.
    const std::string body = c.body == "<exposition>" ? metrics::exposition() : std::string(c.body);
    EXPECT_EQ(response.body(), body);
    EXPECT_EQ(response[http::field::content_length],
              c.content_length.empty() ? std::to_string(body.size()) : c.content_length);
    // A missing header reads as an empty string, so this also checks that other statuses carry no
    // Allow.
    EXPECT_EQ(response[http::field::allow], c.status == 405 ? "GET, HEAD" : "");
  }
}

TEST_F(MetricsHttp, MetricsShowTheValuesOfTheMoment) {
  metrics::cursor_seq().set(41);
  // The newlines on both sides tie the match to a whole sample line: the HELP and TYPE lines do
  // not count, and 410 would not pass for 41.
  EXPECT_THAT(get(http::verb::get, "/metrics").body(),
              testing::HasSubstr("\nkestrelix_translator_cursor_seq 41\n"));
  metrics::cursor_seq().set(42);
  const Response head = get(http::verb::head, "/metrics");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::content_length], std::to_string(metrics::exposition().size()));
  EXPECT_THAT(get(http::verb::get, "/metrics").body(),
              testing::HasSubstr("\nkestrelix_translator_cursor_seq 42\n"));
}

// Several requests on one connection; a HEAD answer that carried body bytes
// would corrupt the responses after it.
TEST_F(MetricsHttp, KeepsTheConnectionAlive) {
  metrics::upstream_connected().set(1);
  const std::vector<Response> responses =
      runner_.run([](std::uint16_t port) -> asio::awaitable<std::vector<Response>> {
        // The port is a parameter, so it is copied into the coroutine frame. A capture would live
        // in the temporary lambda, which is gone if the task outlasts a run that timed out.
        beast::tcp_stream stream = co_await connect(port);
        beast::flat_buffer buffer;
        std::vector<Response> out;
        out.push_back(co_await exchange(stream, buffer, http::verb::head, "/health"));
        out.push_back(co_await exchange(stream, buffer, http::verb::get, "/nowhere"));
        out.push_back(co_await exchange(stream, buffer, http::verb::head, "/metrics"));
        out.push_back(co_await exchange(stream, buffer, http::verb::get, "/health"));
        co_return out;
      }(port_));
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].result_int(), 200);
  EXPECT_EQ(responses[1].result_int(), 404);
  EXPECT_EQ(responses[2].result_int(), 200);
  EXPECT_EQ(responses[3].result_int(), 200);
  EXPECT_EQ(responses[3].body(), "ok");
}

TEST_F(MetricsHttp, ExactBytesWhenTheClientAsksToClose) {
  metrics::upstream_connected().set(0);
  // An HTTP/1.0 request without keep-alive makes the server close after its answer, which is what
  // ends raw_exchange. The HTTP/1.1 request below needs a Connection header for that.
  EXPECT_EQ(runner_.run(raw_exchange(port_, "GET /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\n"
            "\r\n"
            "upstream disconnected");
  EXPECT_EQ(runner_.run(raw_exchange(port_, "HEAD /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\n"
            "\r\n");
  EXPECT_EQ(runner_.run(raw_exchange(port_,
                                     "POST /metrics HTTP/1.1\r\nConnection: close\r\n"
                                     "Content-Length: 3\r\n\r\nabc")),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Connection: close\r\n"
            "Allow: GET, HEAD\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST_F(MetricsHttp, ClosesOnMalformedOrOversizedRequests) {
  const std::string huge_header =
      "GET /health HTTP/1.1\r\nX-Fill: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
  const std::string huge_body =
      "POST /health HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
  for (const std::string& request : {std::string("NOT HTTP\r\n\r\n"), huge_header, huge_body}) {
    SCOPED_TRACE(request.substr(0, 30));
    // The connection closes without any response, not even an error status, for garbage, a 16 KiB
    // header and a 100000 byte body alike.
    EXPECT_EQ(runner_.run(raw_exchange(port_, request)), "");
  }
  // The endpoint still serves.
  EXPECT_EQ(get(http::verb::get, "/nowhere").result_int(), 404);
}

// Returns only if serve_metrics ends. A bind that unexpectedly works keeps serving and surfaces as
// the timeout exception of run().
Result<void> serve_metrics_to_the_end(Runner& runner, std::string bind) {
  return runner.run(serve_metrics(std::move(bind)));
}

TEST(ServeMetrics, FailsOnTextsThatAreNoAddress) {
  // The texts break the form in different ways: a missing or empty port, no host, 65536 as one
  // more than the largest port, IPv6 without complete brackets, and stray characters in or before
  // the port.
  const std::string_view kTexts[] = {
      "",         "127.0.0.1",    "127.0.0.1:", ":9001",     "127.0.0.1:65536",
      "[::1]",    "127.0.0.1:-1", "::1:9001",   "[::1:9001", "127.0.0.1:90a",
      "[::1]9001"};
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    Runner runner;
    const Result<void> result = serve_metrics_to_the_end(runner, std::string(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "invalid socket address \"" + std::string(text) + "\": expected host:port");
  }
}

TEST(ServeMetrics, FailsOnAnUnknownHost) {
  Runner runner;
  // The `invalid` top-level domain is reserved and does not resolve. The reason after the prefix
  // depends on the system's resolver, so only the prefix is compared.
  const Result<void> result = serve_metrics_to_the_end(runner, "no-such-host.invalid:9001");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              testing::StartsWith("resolve \"no-such-host.invalid:9001\": "));
}

TEST(ServeMetrics, FailsWhenThePortIsTaken) {
  Runner runner;
  // This constructor binds and listens, and the acceptor lives to the end of the test, so the port
  // is still taken when serve_metrics tries it.
  tcp::acceptor taken(runner.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const Result<void> result = serve_metrics_to_the_end(runner, address);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "bind " + address + ": Address already in use");
}

TEST(ServeMetrics, FailsOnAnAddressThatIsNotLocal) {
  Runner runner;
  // The address belongs to a range reserved for documentation, so no local interface should have
  // it.
  const Result<void> result = serve_metrics_to_the_end(runner, "192.0.2.1:9001");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "bind 192.0.2.1:9001: Cannot assign requested address");
}

TEST(ServeMetrics, ListensOnNamesAndBracketedAddresses) {
  Runner runner;
  Result<tcp::acceptor> by_name = runner.run(listen_metrics("localhost:0"));
  ASSERT_TRUE(by_name) << by_name.error().message();
  // localhost may resolve to the IPv4 or the IPv6 loopback, so either is accepted.
  EXPECT_TRUE(by_name->local_endpoint().address().is_loopback());
  EXPECT_NE(by_name->local_endpoint().port(), 0);

  Result<tcp::acceptor> v6 = runner.run(listen_metrics("[::1]:0"));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  EXPECT_EQ(v6->local_endpoint().address(), asio::ip::make_address("::1"));
}

std::optional<std::int64_t> fixed_clock() { return 1738307109'000123; }

// Sends the log, JSON lines at info and above stamped by fixed_clock, to a new
// temporary file and returns it; nullptr when no file could be made.
std::FILE* json_log_to_temp_file() {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return nullptr;
  log::Environment env;
  env.out_fd = ::fileno(out);
  env.clock_us = &fixed_clock;
  log::install(log::Settings{.level = "info", .json = true}, env);
  // The caller owns the file and has to install other log settings before closing it; otherwise
  // the logger would keep a descriptor number that may later belong to something else.
  return out;
}

// Everything written to `file` so far.
std::string contents(std::FILE* file) {
  std::string out;
  char buf[4096];
  ::lseek(::fileno(file), 0, SEEK_SET);
  // The log writes through this same descriptor and shares its offset. Reading to the end leaves
  // the offset behind the last record, so the next one is appended; stopping early would let it
  // overwrite older text.
  while (true) {
    const ssize_t n = ::read(::fileno(file), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ServeMetrics, LogsTheConfiguredAndTheBoundAddressAndServesThere) {
  std::FILE* out = json_log_to_temp_file();
  ASSERT_NE(out, nullptr);
  Runner runner;
  bool ended = false;
  asio::co_spawn(runner.context(), serve_metrics("127.0.0.1:0"),
                 [&](std::exception_ptr, Result<void>) { ended = true; });
  // The bind text as configured, then the address with the port the system
  // picked, which answers.
  const std::string listening =
      R"({"timestamp":"2025-01-31T07:05:09.000123Z","level":"INFO","fields":{)"
      R"("message":"metrics endpoint listening","bind":"127.0.0.1:0"},)"
      R"("target":"kestrelix_translator"})"
      "\n";
  const std::regex bound_record(
      R"re(\{"timestamp":"2025-01-31T07:05:09\.000123Z","level":"INFO","fields":\{)re"
      R"re("message":"metrics endpoint bound","addr":"127\.0\.0\.1:([0-9]+)"\},)re"
      R"re("target":"kestrelix_translator"\})re"
      "\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (contents(out).find("metrics endpoint bound") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    runner.run_for(10ms);
  }
  // With logging off the file can be read a last time and closed ahead of the assertions, which
  // may leave the test early.
  log::install(log::Settings{.level = "off"}, log::Environment{});
  const std::string logged = contents(out);
  std::fclose(out);
  ASSERT_TRUE(logged.starts_with(listening)) << logged;
  std::smatch bound;
  // The match results hold iterators into this string, so it has to be a named object that
  // outlives them.
  const std::string rest = logged.substr(listening.size());
  ASSERT_TRUE(std::regex_match(rest, bound, bound_record)) << logged;
  const int port = std::stoi(bound[1]);
  // The range is checked before the cast to 16 bits, where 65536 would wrap to 0.
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  metrics::upstream_connected().set(1);
  const Response response =
      runner.run(request_once(static_cast<std::uint16_t>(port), http::verb::get, "/health"));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "ok");
  EXPECT_FALSE(ended);
}

// Takes every free file descriptor (under a lowered limit) until destroyed.
class DescriptorHog {
 public:
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered, which the process may raise again up to the hard one. The
    // cap bounds the number of opens below, and a limit already under 1024 stays as it is.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorHog() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(ServeMetrics, LogsAnAcceptErrorAndResumesAfterAPause) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a vtable by writing it through a pipe of its own; with every
  // descriptor taken it cannot, and reports a sound object as invalid.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  std::FILE* out = json_log_to_temp_file();
  ASSERT_NE(out, nullptr);
  Runner runner;
  Result<tcp::acceptor> acceptor = runner.run(listen_metrics("127.0.0.1:0"));
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  const tcp::endpoint endpoint = acceptor->local_endpoint();
  asio::co_spawn(runner.context(), serve_http(std::move(*acceptor)), asio::detached);
  beast::tcp_stream client(runner.context());
  // The client has to own its descriptor before the hog takes the rest.
  client.socket().open(tcp::v4());
  {
    DescriptorHog hog;
    // The kernel completes the handshake for a listening socket by itself, so this blocking call
    // returns although no server code runs meanwhile.
    client.socket().connect(endpoint);  // waits in the backlog: no descriptor to accept it
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (contents(out).find("accept error") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      runner.run_for(10ms);
    }
  }
  // The hog has released its descriptors, so the server can accept the waiting connection once its
  // pause is over. The five seconds of run() have to cover that pause.
  metrics::upstream_connected().set(1);
  const Response response = runner.run([](beast::tcp_stream& stream) -> asio::awaitable<Response> {
    beast::flat_buffer buffer;
    co_return co_await exchange(stream, buffer, http::verb::get, "/health");
  }(client));
  log::install(log::Settings{.level = "off"}, log::Environment{});
  EXPECT_EQ(response.result_int(), 200);
  // One record is expected: without a pause, repeated attempts during the loop above could log the
  // error again and again.
  EXPECT_EQ(contents(out),
            "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"ERROR\",\"fields\":{"
            "\"message\":\"accept error: Too many open files\"},"
            "\"target\":\"kestrelix_translator::http\"}\n");
  std::fclose(out);
}

}  // namespace
}  // namespace kestrelix
