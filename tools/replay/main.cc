// kestrelix-replay: a development relay. Serves a capture or generated
// traffic to WebSocket clients on a loopback address.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/capture.h"
#include "common/clock.h"
#include "common/log.h"
#include "replay/generator.h"
#include "replay/listen.h"
#include "replay/server.h"
#include "replay/source.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrelix::tools;

constexpr std::string_view kTool = "kestrelix-replay";
// Messages per second for --generate when --rate is absent; applied at the end of main.
constexpr double kDefaultGenerateRate = 100;

constexpr const char* kDescription =
    R"(kestrelix-replay - a development relay that serves a firehose stream over WebSocket

Serves binary firehose messages (a CBOR header and a CBOR body each) to WebSocket
clients on a loopback address, for development, tests, demos and benchmarks. Every
client that connects to --path gets a stream of its own, from the point its cursor
names, paced on its own; clients never wait for each other.
)";

// Several figures here repeat values set in code and must change with them: the 100 per second is
// kDefaultGenerateRate and also appears in the --rate help, while the 30 s ping, the 60 s drop and
// the 10 s progress lines follow the timeouts and interval in server.cc.
constexpr const char* kFooter = R"(SOURCES
  --capture FILE  Replays a capture file (.frames: records of a 4-byte little-endian
                  length and one binary message, as kestrelix-record writes them). The
                  first pass sends the file's bytes unchanged. With --loop the capture
                  starts over at its end, and on pass k every seq is raised by k times
                  the capture's seq span (last - first + 1), so numbers keep increasing.
  --generate      Generates traffic shaped like a live relay: commits whose CAR
                  archives hold a signed commit block, tree nodes and the records
                  (posts with multilingual text, emoji, facets, image, link and quote
                  embeds and replies; likes, reposts, follows, blocks, list items,
                  profiles; game scores with negative and 64-bit-plus integers, floats
                  and byte strings), creates, updates and deletes, and identity,
                  account and sync frames. Repositories are did:example: identifiers
                  (now and then a did:web: one); records refer to other records by
                  example://DID/COLLECTION/RKEY URIs. All CIDs are real SHA-256 CIDs.
                  seq increases (now and then skipping a few numbers); time is the
                  current time in RFC 3339 with milliseconds. The content of a seq
                  depends only on --seed.

CURSOR
  A client may append ?cursor=N to the path (other query parameters are ignored).
  With a capture the stream starts right after the last message whose seq is at most
  N; a cursor below the first seq starts at the beginning, one at or past the last
  seq sends nothing and closes (unless --loop, which starts on the pass holding N).
  The generator continues at N + 1, never below --first-seq. A cursor that is not a
  signed 64-bit decimal is refused with 400 Bad Request; another path gets 404.

PACING AND END OF STREAM
  --rate N paces each client on its own at N messages per second (fractions allowed).
  The default is as fast as the client reads for --capture (TCP flow control is the
  only brake) and 100 per second for --generate; --rate 0 means as fast as the client
  reads. At the end of the capture (without --loop), after --count messages, or when
  the generator runs out of numbers, the relay closes the connection with close code
  1000 (normal); with --hold it keeps the connection open and idle (answering pings)
  until the client leaves. Idle clients get a ping after 30 s of silence and are
  dropped after 60 s without an answer.

BENCHMARKS
  --rate 0 --count N sends each client exactly N messages as fast as it reads, then
  closes: a fixed amount of work. Add --loop to make a short capture last.

OUTPUT
  Standard output: one line as soon as the relay listens, for scripts and tests:
    listening port=PORT url=ws://HOST:PORT/PATH
  Standard error: time-stamped log lines: the capture loaded, each client connected
  (with its cursor), each refused request, each client's progress every 10 s, and
  each client disconnected with its message and byte counts, rate and the reason
  the stream ended.

EXAMPLES
  kestrelix-replay --capture firehose-small.frames --listen 127.0.0.1:6008
  kestrelix-replay --generate --rate 500 --listen 127.0.0.1:6008
  kestrelix-replay --capture firehose-small.frames --loop --rate 0 --count 1000000
  The service then subscribes to ws://127.0.0.1:6008/xrpc/com.example.sync.subscribeRepos

EXIT STATUS
  0 after SIGINT or SIGTERM, and for --help; 1 when the capture cannot be read or the
  address cannot be bound; 2 for command-line errors.)";

// Holds the defaults as well as the parsed values, as CLI11 writes into these fields only for
// options that are given. An empty capture means that the traffic is generated.
struct Options {
  std::string capture;
  bool generate = false;
  std::string listen = "127.0.0.1:0";
  ServerOptions server{"/xrpc/com.example.sync.subscribeRepos"};
  bool loop = false;
  std::uint64_t seed = 1;
  std::int64_t first_seq = 1;
};

// Writes to standard error, which keeps standard output free for the listening line that scripts
// read, and returns the exit status for main to pass on.
int usage_error(const std::string& message) {
  fmt::print(stderr, "{}: {}\nRun with --help for more information.\n", kTool, message);
  return 2;
}

// Owns what the clients' sources read: the capture and its plan, or the generator.
struct Sources {
  // Declared before the plan, which is built from its messages, so that it is destroyed after it.
  std::optional<CaptureFile> capture;
  std::optional<CapturePlan> plan;
  std::optional<FrameGenerator> generator;
};

// Sets up the source factory, binds the port and serves until a signal arrives. Returns 1 when the
// capture or the address cannot be used and 0 after a signal. Expects main to have checked that
// exactly one source was chosen.
int run(const Options& options, const tcp::endpoint& endpoint) {
  Sources sources;
  SourceFactory make_source;
  if (!options.capture.empty()) {
    kestrelix::Result<CaptureFile> capture = CaptureFile::open(options.capture);
    if (!capture) {
      fmt::print(stderr, "{}: {}\n", kTool, capture.error().message());
      return 1;
    }
    // Refused here, before a plan is built, so the plan and the sources made from it can count on
    // at least one message.
    if (capture->messages().empty()) {
      fmt::print(stderr, "{}: {} holds no messages\n", kTool, options.capture);
      return 1;
    }
    // The file moves to its final place first; the plan is then built from the messages of the
    // object that stays alive, not from the local result.
    sources.capture.emplace(std::move(*capture));
    sources.plan.emplace(sources.capture->messages());
    const CapturePlan& plan = *sources.plan;
    log_fmt(kTool, "loaded {}: {} messages, seq span {}", options.capture, plan.messages().size(),
            plan.seq_span());
    // Each call makes a fresh source starting where that client's cursor points, so clients share
    // the plan but not a position. The plan is captured by reference, which holds because sources
    // lives until run returns.
    make_source = [&plan, loop = options.loop](std::optional<std::int64_t> cursor) {
      return std::make_unique<CaptureSource>(plan, plan.start_for(cursor), loop);
    };
  } else {
    // emplace returns a reference to the generator inside sources, so the lambda below does not
    // refer to a temporary.
    const FrameGenerator& generator = sources.generator.emplace(options.seed);
    // The clock is handed over as a function rather than a value, so a source can ask for the time
    // whenever it needs it instead of being fixed to the moment the client connected.
    make_source = [&generator, first = options.first_seq](std::optional<std::int64_t> cursor) {
      return std::make_unique<GeneratorSource>(generator, first, cursor, system_now_us);
    };
  }

  // Declared after sources and make_source, so it is destroyed before them, along with any client
  // coroutines still suspended in it that refer to them. One thread runs it, which is why the
  // state of a client needs no locks.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect: it lets a restarted relay take the same port while
  // connections of the previous run linger in TIME_WAIT. Each step runs only if the ones before it
  // succeeded, so ec keeps the first failure for the message below.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "{}: listen on {}: {}\n", kTool, options.listen, ec.message());
    return 1;
  }
  // Asked of the socket rather than taken from the argument, since with port 0 the system picks
  // the number during bind.
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  fmt::print("listening port={} url=ws://{}:{}{}\n", bound.port(), host, bound.port(),
             options.server.path);
  // Standard output is usually block-buffered when it goes to a pipe, so without the flush a
  // waiting script would not see the line while io.run() blocks. The socket already listens, so a
  // client may connect as soon as it reads this.
  std::fflush(stdout);
  log_fmt(kTool, "serving {} on ws://{}:{}{}",
          options.capture.empty() ? "generated traffic" : options.capture, host, bound.port(),
          options.server.path);

  // The pending wait also counts as work, so io.run() does not return before a signal even if the
  // accept loop ends.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    log_fmt(kTool, "stopping on signal {}", signal);
    // Makes io.run() return without resuming the suspended coroutines, so connected clients get no
    // WebSocket close frame on shutdown.
    io.stop();
  });
  // run_server keeps references to all three arguments; they stay valid because run does not leave
  // its scope until io.run() returns.
  asio::co_spawn(io, run_server(acceptor, options.server, make_source), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose reader has gone then fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  // Kept apart from options.server.rate because its default depends on the source, which is known
  // only after parsing.
  double rate = 0;
  CLI::App app(kDescription, std::string(kTool));
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  app.add_option("--capture", options.capture, "Replay this capture file (.frames)")
      ->type_name("FILE")
      ->group("Source (exactly one)");
  app.add_flag("--generate", options.generate, "Generate synthetic traffic instead")
      ->group("Source (exactly one)");
  app.add_option("--listen", options.listen,
                 "Loopback address to listen on; port 0 picks a free one")
      ->type_name("HOST:PORT")
      ->capture_default_str()
      ->group("Serving");
  app.add_option("--path", options.server.path, "The request path of the stream")
      ->type_name("PATH")
      ->capture_default_str()
      ->group("Serving");
  app.add_option("--rate", rate,
                 "Messages per second per client; 0: as fast as it reads\n"
                 "[default: 0 with --capture, 100 with --generate]")
      ->type_name("N")
      ->check(CLI::Validator(CLI::NonNegativeNumber).description(""))
      ->group("Serving");
  app.add_option("--count", options.server.count, "Messages per client, then close; 0: no limit")
      ->type_name("N")
      ->capture_default_str()
      ->group("Serving");
  app.add_flag("--hold", options.server.hold, "At the end keep the connection open, idle")
      ->group("Serving");
  app.add_flag("--loop", options.loop, "Start over at the end, with increasing seq")
      ->group("Capture");
  app.add_option("--seed", options.seed, "Seed of the generated content")
      ->type_name("N")
      ->capture_default_str()
      ->group("Generator");
  app.add_option("--first-seq", options.first_seq, "seq of the first frame without a cursor")
      ->type_name("N")
      ->capture_default_str()
      ->group("Generator");
  // For --help CLI11 also throws; app.exit prints the help or the error and returns 0 only for the
  // former. Its various error codes all become 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The two sides are equal when both sources are given (false == false) or neither is (true ==
  // true). An empty --capture value counts as not given.
  if (options.capture.empty() == !options.generate) {
    return usage_error("give exactly one of --capture FILE and --generate");
  }
  if (options.loop && options.generate) return usage_error("--loop needs --capture");
  // Counts occurrences because the defaults hide whether an option was given: --seed 1 with
  // --capture is refused too, though 1 is the default.
  if (!options.generate && (app.count("--seed") || app.count("--first-seq"))) {
    return usage_error("--seed and --first-seq need --generate");
  }
  // The empty check must come first, as front() on an empty string is undefined.
  if (options.server.path.empty() || options.server.path.front() != '/') {
    return usage_error("--path must start with '/'");
  }
  // Parsed before run opens the capture, so a bad address is a command-line error with status 2,
  // not a bind failure with status 1.
  kestrelix::Result<tcp::endpoint> endpoint = parse_listen_address(options.listen);
  if (!endpoint) return usage_error("--listen: " + endpoint.error().message());
  // Tests whether --rate was given, not its value, so --generate --rate 0 stays unpaced instead of
  // falling back to 100.
  options.server.rate = app.count("--rate") ? rate : options.generate ? kDefaultGenerateRate : 0;
  return run(options, *endpoint);
}
