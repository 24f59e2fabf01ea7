// kestrelix-tap: connects to the service's Unix socket and prints every event
// as a JSON line (or a summary line), with filters, a count and a summary.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <variant>

#include "tap/tap.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kestrelix::tools;

constexpr std::string_view kTool = "kestrelix-tap";

constexpr const char* kDescription =
    R"(kestrelix-tap - print the events that kestrelix-translator publishes

Connects to the service's Unix socket and prints each event it receives on
standard output: by default the event's JSON text as one line (JSON Lines, ready
for jq), with --pretty a compact summary line. The socket carries frames of a
4-byte little-endian length and the JSON text; the tap only reads.
)";

constexpr const char* kFooter = R"(FILTERS
  --kind and --collection are applied by the tap, after the service's own filter.
  Each may be given several times; an event passes when its kind is one of the
  --kind values (all kinds when none is given) and, for commit events, when its
  collection is one of the --collection values (all collections when none is
  given). Identity and account events are not affected by --collection, as in the
  service's wanted_collections; add --kind commit to see commits only.

PRETTY LINES
  HH:MM:SS.mmm commit OPERATION COLLECTION/RKEY DID ["TEXT" | -> SUBJECT]
  HH:MM:SS.mmm identity DID handle=HANDLE seq=SEQ
  HH:MM:SS.mmm account DID active=BOOL [status=STATUS] seq=SEQ
  The time is the service's receive time (time_us) in UTC; TEXT is the first 60
  characters of a record's text or display name, on one line.

SUMMARY
  At the end the tap writes one line to standard error: events received and
  printed, bytes read (length prefixes included), elapsed time, events per second,
  and the mean and largest lag between the service's receive time (time_us) and
  the tap's receipt, which measures the service's own delay on this machine.
  Payloads that are not JSON events are reported on standard error and skipped.

EXIT STATUS
  0 when --count events were printed, when the service closed the connection, on
  SIGINT or SIGTERM, or when the reader of standard output went away; 1 when the
  socket cannot be connected (absent, refused, not a socket), the connection fails,
  ends inside a frame or carries a frame above 4 MiB, or standard output fails; 2
  for command-line errors.

EXAMPLES
  kestrelix-tap --socket /run/kestrelix/events.sock --count 10
  kestrelix-tap --socket events.sock --kind commit --collection app.example.feed.post --pretty
  kestrelix-tap --socket events.sock | jq -c 'select(.kind == "identity")')";

asio::awaitable<void> wait_for_signal(asio::signal_set& signals) {
  boost::system::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

int run(const std::string& socket_path, const TapOptions& options) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) {
    fmt::print(stderr, "{}: cannot connect to {}: {}\n", kTool, socket_path, ec.message());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  TapStats stats;
  int status = 0;
  std::string end;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result =
            co_await (run_tap(socket, options, stdout, stats) || wait_for_signal(signals));
        if (result.index() == 1) {
          end = "interrupted";
          co_return;
        }
        kestrelix::Result<TapEnd>& tap = std::get<0>(result);
        if (!tap) {
          end = tap.error().message();
          status = 1;
        } else if (*tap == TapEnd::ServerClosed) {
          end = "the service closed the connection";
        } else if (*tap == TapEnd::OutputClosed) {
          end = "standard output closed";
        }
      },
      asio::detached);
  io.run();
  std::fflush(stdout);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(stderr, "{}: {}{}\n", kTool, summary_text(stats, secs), end.empty() ? "" : "; " + end);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path;
  TapOptions options;
  CLI::App app(kDescription, std::string(kTool));
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  app.add_option("--socket", socket_path, "The service's Unix socket (ipc_socket_path)")
      ->type_name("PATH")
      ->required();
  app.add_option("--count", options.count, "Stop after printing N events; 0: no limit")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--kind", options.filter.kinds, "Print only events of this kind (repeatable)")
      ->type_name("commit|identity|account")
      ->check(CLI::IsMember({"commit", "identity", "account"}).description(""))
      ->allow_extra_args(false);
  app.add_option("--collection", options.filter.collections,
                 "Print only commit events of this collection (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_flag("--pretty", options.pretty,
               "Print a compact summary line per event instead of JSON");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return run(socket_path, options);
}
