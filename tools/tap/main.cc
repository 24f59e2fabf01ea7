// kestrelix-tap: connects to the service's events socket, or to its subscribe
// socket with a request, and prints every event as a JSON line (or a summary
// line), with filters, a count and a summary.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/run_until_signal.h"
#include "kestrelix/ipc/resume_token.h"
#include "tap/subscribe_request.h"
#include "tap/tap.h"

namespace {

namespace asio = boost::asio;
using namespace kestrelix::tools;

constexpr std::string_view kTool = "kestrelix-tap";

constexpr const char* kDescription =
    R"(kestrelix-tap - print the events that kestrelix-translator publishes

Connects to one of the service's Unix sockets and prints each event it receives
on standard output: by default the event's JSON text as one line (JSON Lines,
ready for jq), with --pretty a compact summary line. The sockets carry frames of
a 4-byte little-endian length and the JSON text. On the events socket (--socket)
the tap only reads; on the subscribe socket (--subscribe-socket) it first writes
a request built from its filters, and the service sends only what passes them.
Exactly one of --socket and --subscribe-socket is given.
)";

// The exit statuses named here come from two places: run returns 0, 1 and 3, while main returns 2
// for command-line errors and 0 for help. The 60 characters under PRETTY LINES repeat the excerpt
// limit in event_view.cc, so the two must change together.
constexpr const char* kFooter = R"(FILTERS
  --kind, --collection and --did may each be given several times. An event passes
  when its kind is one of the --kind values (all kinds when none is given), when
  it is a commit of one of the --collection values or is not a commit (all
  collections when none is given), and when its did is one of the --did values
  (all accounts when none is given). Identity and account events are not affected
  by --collection, as in the service's wanted_collections; add --kind commit to
  see commits only.
  With --socket the tap applies --kind and --collection itself, after the
  service's own filter; a --collection value is an exact name, and --did needs
  --subscribe-socket.
  With --subscribe-socket the filters go to the service in the request, each
  option as the member of the same name (collections, dids, kinds) and an option
  not given as an absent member. A --collection value ending in ".*" is then a
  prefix of whole segments: app.example.feed.* matches app.example.feed.post and
  app.example.feed.like.v2, not app.example.feedx or app.example.feed.

SUBSCRIBE SOCKET
  --since and --resume need the service's event log (its [translator.event_log]
  table): the stream starts in the past and goes on live, with no gap and no event
  twice. At exit, whatever ends it (a failed connection included), the tap
  writes "resume TOKEN" as the last line on standard error, TOKEN naming the last
  event it received, or where it was asked to start when it received none;
  --resume TOKEN starts right after it. A "gap" notice names times whose events
  the log no longer holds; it is reported on standard error and counted in the
  summary.
  The service answers the request first. On acceptance the tap writes "request 1
  accepted" to standard error and goes on as with --socket. On refusal it writes
  the reason, the member concerned when the service names one and the service's
  message to standard error, e.g. "request 1 refused: invalid_type (member dids):
  ...", and exits with status 3. A "lagged" notice, sent when the tap fell so far
  behind that the service dropped events for it, is reported on standard error
  and counted in the summary. The service's answers and notices are never printed
  as events.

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
  ends inside a frame or carries a frame above 4 MiB, the service closes the
  subscribe socket without answering the request or sends an event before its
  answer, or standard output fails; 2 for command-line errors (a filter value that
  is not valid UTF-8 among them); 3 when the service refuses the request.

EXAMPLES
  kestrelix-tap --socket /run/kestrelix/events.sock --count 10
  kestrelix-tap --socket events.sock --kind commit --collection app.example.feed.post --pretty
  kestrelix-tap --socket events.sock | jq -c 'select(.kind == "identity")'
  kestrelix-tap --subscribe-socket subscribe.sock --collection 'app.example.feed.*' --did did:example:alice
  kestrelix-tap --subscribe-socket subscribe.sock --since 1734489600000000 --count 100
  kestrelix-tap --subscribe-socket subscribe.sock --resume 1734489600123456:2)";

// The tap's request on the subscribe socket takes over its filters; fails
// like subscribe_request_json.
kestrelix::Result<std::string> move_filters_to_request(TapOptions& options,
                                                       std::vector<std::string> dids,
                                                       std::optional<std::int64_t> since,
                                                       std::optional<std::string> resume) {
  // The lists are moved out, so options.filter is in no defined state until the reset below.
  SubscribeRequest request{std::move(options.filter.collections), std::move(dids),
                           std::move(options.filter.kinds), since, std::move(resume)};
  // passes() lets everything through on an empty filter, which leaves the filtering to the
  // service. Keeping the lists would lose events: passes() compares exact names, so a prefix such
  // as app.example.feed.* would drop the app.example.feed.post commits it asked for.
  options.filter = {};
  return subscribe_request_json(request);
}

// "resume TOKEN" on standard error, when the position has a time.
void print_resume(const StreamPosition& position) {
  if (std::optional<std::string> token = resume_token(position)) {
    fmt::print(stderr, "resume {}\n", *token);
  }
}

// Where a stream that started at `since` or `resume` stands before its first
// event: since T is the token of the message after T with nothing of it taken.
// A text that is no token, which the service refuses, names no position.
StreamPosition start_position(std::optional<std::int64_t> since,
                              const std::optional<std::string>& resume) {
  // --since 1734489600000000 becomes {1734489600000001, 0}. The bound keeps the + 1 from
  // overflowing; the largest value falls through to the empty position, as --resume cannot be
  // given along with --since.
  if (since && *since < INT64_MAX) return {*since + 1, 0};
  if (!resume) return {};
  const std::optional<kestrelix::ipc::ResumeToken> token =
      kestrelix::ipc::parse_resume_token(*resume);
  // Not reported here: the text still goes into the request, and run just has no starting position
  // to print when no event arrives.
  if (!token) return {};
  return {token->time_us, token->count};
}

// Connects, lets run_tap work until the stream ends or a signal arrives, then reports on standard
// error and returns the exit status. The two sockets differ here only by options.request, which
// main sets for the subscribe socket alone and which decides whether a resume line is written.
int run(const std::string& socket_path, const TapOptions& options, StreamPosition from) {
  // The 1 tells Asio that a single thread will run this context.
  asio::io_context io(1);
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  // This connect blocks and comes before the signal set exists, so SIGINT and SIGTERM are not yet
  // caught and end the process without a summary or resume line.
  socket.connect(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) {
    fmt::print(stderr, "{}: cannot connect to {}: {}\n", kTool, socket_path, ec.message());
    // Nothing was read: a script goes on from where it asked to start.
    if (options.request) print_resume(from);
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  TapStats stats;
  // Set before reading starts, so that a run that receives no event still prints the point it was
  // asked to start from.
  stats.position = from;
  int status = 0;
  std::string end;
  const auto start = std::chrono::steady_clock::now();
  // Two layers: the outer optional is empty when a signal ended the run first, and the Result
  // inside holds either an error or the reason the tap stopped. The stats are kept out of that
  // value, so they can be summarized on each of these paths.
  std::optional<kestrelix::Result<TapEnd>> tap =
      run_until_signal(io, signals, run_tap(socket, options, stdout, stats));
  if (!tap) {
    end = "interrupted";
  } else if (!*tap) {
    end = tap->error().message();
    status = 1;
  } else if (**tap == TapEnd::ServerClosed) {
    // A close by the service counts as a normal end, so the status stays 0, as it does for a
    // signal or a closed output.
    end = "the service closed the connection";
  } else if (**tap == TapEnd::OutputClosed) {
    end = "standard output closed";
  } else if (**tap == TapEnd::Refused) {
    end = "the service refused the request";
    // Differs from the 1 of a failed connection, so a script can tell that trying again with the
    // same request is a different matter from reconnecting.
    status = 3;
  }
  // Pushes out buffered events before the summary is written, so that on a terminal the summary
  // follows the last event.
  std::fflush(stdout);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An outcome that matched no branch above leaves `end` empty, and the summary then stands
  // without the "; " part.
  fmt::print(stderr, "{}: {}{}\n", kTool, summary_text(stats, secs), end.empty() ? "" : "; " + end);
  // Last, and on a line of its own, so that a script can go on exactly here.
  if (options.request) print_resume(stats.position);
  return status;
}

}  // namespace

// Turns the command line into TapOptions and one call of run. For the events socket the filters
// stay in the options; for the subscribe socket they move into a JSON request. Command-line
// mistakes, a filter value that is not UTF-8 included, return 2 before any connection is tried.
int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed pipe or socket fails with an error instead of
  // killing the process, so run can still print its summary and resume line. Piping the output
  // into `head -1` is a case of this.
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path;
  std::string subscribe_path;
  std::vector<std::string> dids;
  TapOptions options;
  CLI::App app(kDescription, std::string(kTool));
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  app.add_option("--socket", socket_path, "The service's events socket (ipc_socket_path)")
      ->type_name("PATH");
  // The pointer is kept because --did, --since and --resume name it in needs(): each of them is
  // rejected without --subscribe-socket.
  CLI::Option* subscribe =
      app.add_option("--subscribe-socket", subscribe_path,
                     "The service's subscribe socket (subscribe_socket_path): the service "
                     "applies the filters")
          ->type_name("PATH");
  app.add_option("--count", options.count, "Stop after printing N events; 0: no limit")
      ->type_name("N")
      ->capture_default_str();
  // allow_extra_args(false) gives each --kind one value, so several kinds take several options; in
  // `--kind commit identity` the second word is not read as a kind.
  app.add_option("--kind", options.filter.kinds, "Print only events of this kind (repeatable)")
      ->type_name("commit|identity|account")
      ->check(CLI::IsMember({"commit", "identity", "account"}).description(""))
      ->allow_extra_args(false);
  // The text is not checked while parsing, because its meaning depends on the socket: an exact
  // name for the tap, possibly a prefix for the service.
  app.add_option("--collection", options.filter.collections,
                 "Print only commit events of this collection, or with --subscribe-socket "
                 "also of this prefix (repeatable)")
      ->type_name("NAME|PREFIX.*")
      ->allow_extra_args(false);
  app.add_option("--did", dids, "Print only events of this account (repeatable)")
      ->type_name("DID")
      ->allow_extra_args(false)
      ->needs(subscribe);
  // Optional, so that an explicit --since 0 differs from no --since at all.
  std::optional<std::int64_t> since;
  std::optional<std::string> resume;
  // Kept so that --resume can exclude it, since both name a starting point. The check rejects
  // negative values, which leaves start_position only the upper bound to watch.
  CLI::Option* since_option =
      app.add_option("--since", since,
                     "Start with the events of the messages after this time_us, from the "
                     "service's event log")
          ->type_name("TIME_US")
          ->check(CLI::NonNegativeNumber)
          ->needs(subscribe);
  app.add_option("--resume", resume,
                 "Start right after the event this token names (printed by an earlier run as "
                 "\"resume TOKEN\"), from the service's event log")
      ->type_name("TOKEN")
      ->needs(subscribe)
      ->excludes(since_option);
  app.add_flag("--pretty", options.pretty,
               "Print a compact summary line per event instead of JSON");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help arrives here as a ParseError too and exits with 0. Every other code of the CLI
    // library becomes 2, so it cannot be mistaken for the 1 or 3 that run returns.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Equal counts mean that both options or neither were given.
  if (app.count("--socket") == app.count("--subscribe-socket")) {
    fmt::print(stderr,
               "Give exactly one of --socket and --subscribe-socket\n"
               "Run with --help for more information.\n");
    return 2;
  }
  // options.request stays unset on this path, so the empty position is never printed as a token.
  if (app.count("--socket") != 0) return run(socket_path, options, {});
  // Must come before the next call, which moves `resume` away and leaves its text unspecified.
  const StreamPosition start = start_position(since, resume);
  kestrelix::Result<std::string> request =
      move_filters_to_request(options, std::move(dids), since, std::move(resume));
  if (!request) {
    fmt::print(stderr, "{}: {}\n", kTool, request.error().message());
    return 2;
  }
  options.request = std::move(*request);
  return run(subscribe_path, options, start);
}
