// kestrelix-record: records a relay's binary messages into a capture file.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

#include "common/capture.h"
#include "common/log.h"
#include "common/run_until_signal.h"
#include "kestrelix/ws_url.h"
#include "record/recorder.h"

namespace {

namespace asio = boost::asio;
using namespace kestrelix::tools;

constexpr std::string_view kTool = "kestrelix-record";

constexpr const char* kDescription =
    R"(kestrelix-record - record a relay's firehose into a capture file

Connects to a relay's WebSocket stream as a client and appends every binary message
to a capture file (.frames: records of a 4-byte little-endian length and the
message, back to back), which kestrelix-replay serves again and the tests read.
)";

// The times and exit statuses in this text are not tied to the code: a change to kConnectTimeout
// in the recorder, or to the values returned below, has to be repeated here.
constexpr const char* kFooter = R"(CONNECTION
  ws:// connects in plain text; wss:// uses TLS and verifies the relay's certificate
  and host name against the system's trusted root certificates (or --ca-file). Add
  the cursor to the URL to start at a given point: wss://HOST/PATH?cursor=N.
  Connecting (with the TLS handshake) times out after 10 s, the WebSocket handshake
  after 30 s; once connected the recorder waits for messages as long as it takes.

RECORDING
  The output file is created, or replaced when it exists. Every binary message is
  written as it arrives; text messages cannot be held by a capture and are counted
  and skipped. Recording stops after --count messages (closing the connection
  normally), when the relay closes the connection, or on SIGINT or SIGTERM; what
  was received is on disk in every case, the last record whole.

OUTPUT
  Standard error: a line when connected and a summary at the end (messages, bytes,
  elapsed time, messages per second, skipped text messages, and why it stopped).

EXIT STATUS
  0 when --count messages were recorded, the relay closed the connection, or on
  SIGINT or SIGTERM; 1 when the output cannot be written or the connection cannot
  be made or fails while reading; 2 for command-line errors.

EXAMPLES
  kestrelix-record --url ws://127.0.0.1:6008/xrpc/com.example.sync.subscribeRepos --output a.frames --count 2000
  kestrelix-record --url 'wss://relay.example.net/xrpc/com.example.sync.subscribeRepos?cursor=7845123000' --output b.frames)";

// Records until the task ends or a signal arrives, and returns the exit status. The output file is
// created before any connection is made, so an unusable path fails without contacting the relay.
int run(const kestrelix::WsUrl& url, const std::string& output, const RecordOptions& options) {
  kestrelix::Result<CaptureWriter> out = CaptureWriter::create(output);
  if (!out) {
    fmt::print(stderr, "{}: {}\n", kTool, out.error().message());
    return 1;
  }
  // run_until_signal runs io on this thread alone, so the coroutine can update stats and the
  // writer without locks.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Filled by reference while recording: after a signal there is no result from the task, yet the
  // summary still needs the counts.
  RecordStats stats;
  int status = 0;
  std::string end;
  // Taken before the connection is made, so the elapsed time and the rate include name lookup and
  // handshakes.
  const auto start = std::chrono::steady_clock::now();
  std::optional<kestrelix::Result<RecordEnd>> recorded =
      run_until_signal(io, signals, record_stream(url, options, *out, stats));
  // Two layers are opened in turn: an empty optional means a signal came first, and the Result
  // inside holds either an error or the reason for a normal end.
  if (!recorded) {
    end = "interrupted";
  } else if (!*recorded) {
    end = recorded->error().message();
    status = 1;
  } else {
    end =
        **recorded == RecordEnd::CountReached ? "count reached" : "the relay closed the connection";
  }
  // Reached after interruptions and errors as well, so what was received is still written out. A
  // failed flush replaces the earlier reason and forces status 1, because the capture may then be
  // incomplete.
  if (kestrelix::Result<void> flushed = out->flush(); !flushed) {
    end = flushed.error().message();
    status = 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 2000 messages in 4 s are shown as 500.0 messages/s; the test on secs avoids a
  // division by zero.
  log_fmt(kTool, "{} messages, {} bytes in {:.2f} s ({:.1f} messages/s){} to {}; {}",
          stats.messages, stats.bytes, secs, secs > 0 ? stats.messages / secs : 0.0,
          stats.skipped ? fmt::format(", {} text messages skipped", stats.skipped) : "", output,
          end);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
  // the process before the flush and summary.
  std::signal(SIGPIPE, SIG_IGN);
  std::string url_text;
  std::string output;
  RecordOptions options;
  CLI::App app(kDescription, std::string(kTool));
  app.footer(kFooter);
  app.get_formatter()->column_width(30);
  app.add_option("--url", url_text, "The relay's stream, ws://... or wss://...")
      ->type_name("URL")
      ->required();
  app.add_option("--output", output, "The capture file to write (.frames)")
      ->type_name("FILE")
      ->required();
  app.add_option("--count", options.count, "Stop after N binary messages; 0: no limit")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--ca-file", options.ca_file,
                 "Trust the certificates in this PEM file instead of the system's")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, for which exit prints the text and returns 0. Its various
    // error codes are all reduced to 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Checked before run, so a bad URL leaves an existing output file untouched.
  kestrelix::Result<kestrelix::WsUrl> url = kestrelix::parse_ws_url(url_text);
  if (!url) {
    fmt::print(stderr, "{}: --url: {}\nRun with --help for more information.\n", kTool,
               url.error().message());
    return 2;
  }
  return run(*url, output, options);
}
