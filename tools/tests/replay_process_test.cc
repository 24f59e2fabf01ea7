// The relay as a process: a capture served byte for byte, the cursor,
// independent clients, looping, the count, pacing, holding, refusals and
// the command line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/capture.h"
#include "common/frame_peek.h"
#include "kestrelix/decode/frame.h"
#include "kestrelix/testing/temp_dir.h"
#include "test_util.h"
#include "ws_client.h"

namespace kestrelix::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::WsStream;
using test::WsTestClient;

constexpr std::string_view kPath = "/xrpc/com.example.sync.subscribeRepos";
using Messages = std::vector<std::vector<std::uint8_t>>;

// Throws on failure because a fatal gtest assertion works only in a function returning void. The
// messages are copied into vectors since the file object is destroyed on return.
Messages capture_messages() {
  Result<CaptureFile> file = CaptureFile::open(test::testdata_path("firehose-small.frames"));
  if (!file) throw std::runtime_error(file.error().message());
  Messages out;
  for (Bytes m : file->messages()) out.emplace_back(m.begin(), m.end());
  return out;
}

// The -1 marks a message without a seq, such as the #info message at the head of the capture.
// Callers must skip it before comparing order.
std::int64_t seq_of(const std::vector<std::uint8_t>& message) {
  std::optional<SeqField> f = find_seq(message);
  return f ? f->value : -1;
}

// Runs one relay process and any number of clients against it. start launches the relay, fetch
// only queues a client on io_, and run_clients then drives the queued clients together. The
// WsStream given to fetch must therefore live until run_clients returns and holds nothing useful
// before that. The capture is loaded once for the suite, as the tests only read it; the directory,
// the relay and the io_context are new for each test.
class ReplayProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture_ = new Messages(capture_messages()); }
  static void TearDownTestSuite() { delete capture_; }

  // Starts the relay on a free loopback port with `args` and returns the port.
  unsigned short start(std::vector<std::string> args) {
    std::vector<std::string> argv{KESTRELIX_REPLAY_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    relay_.emplace(argv, dir_.path(), "replay");
    // The system picks the port, so the relay's output is the one place to learn it. A failure is
    // recorded without ending the test, because a function that returns a value cannot use a fatal
    // assertion; callers then get 0.
    std::optional<std::string> port = relay_->wait_for_output("port=(\\d+)", 10s);
    if (!port) {
      ADD_FAILURE() << "the relay did not report its port: " << relay_->err();
      return 0;
    }
    return static_cast<unsigned short>(std::stoi(*port));
  }

  // Runs the scheduled clients to completion, for at most 30 s.
  void run_clients() {
    // run_for returns early when no work is left, and the context then counts as stopped. After a
    // timeout it does not, which is how a hanging client is told from a finished one.
    io_.run_for(30s);
    EXPECT_TRUE(io_.stopped()) << "clients still running after 30 s";
  }

  // The coroutine writes into out by reference, and detached discards its completion, so the
  // outcome of a client can be read only from out.
  void fetch(unsigned short port, std::string target, WsStream& out) {
    asio::co_spawn(io_, WsTestClient::fetch(port, std::move(target), out), asio::detached);
  }

  static std::string target(std::string_view query = "") {
    return std::string(kPath) + std::string(query);
  }

  static Messages* capture_;
  kestrelix::test::TempDir dir_;
  std::optional<ChildProcess> relay_;
  asio::io_context io_;
};
Messages* ReplayProcess::capture_ = nullptr;

TEST_F(ReplayProcess, ServesTheCaptureByteForByteThenClosesNormally) {
  const unsigned short port = start({"--capture", test::testdata_path("firehose-small.frames")});
  WsStream stream;
  fetch(port, target(), stream);
  run_clients();
  EXPECT_EQ(stream.error, "");
  EXPECT_EQ(stream.handshake_status, 101u);
  EXPECT_EQ(stream.close_code, 1000);
  ASSERT_EQ(stream.messages.size(), capture_->size());
  EXPECT_TRUE(stream.messages == *capture_);

  // The relay goes on serving after a client is done and has to be interrupted. Its log is read
  // after it has exited, so that the line about the disconnection is sure to have been written.
  relay_->signal(SIGINT);
  EXPECT_EQ(relay_->wait(10s), 0);
  const std::string log = relay_->err();
  EXPECT_NE(log.find("client 1 (127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("disconnected: 2000 messages, 4252434 bytes"), std::string::npos) << log;
}

TEST_F(ReplayProcess, StartsAfterTheCursorForEachClient) {
  const unsigned short port = start({"--capture", test::testdata_path("firehose-small.frames")});
  const Messages& capture = *capture_;
  const std::int64_t middle = 7845123500;
  // The relay resumes after the last message whose seq is at most the cursor.
  std::size_t after_middle = 0;
  // Messages without a seq are passed over in the search. The index is raised by one to give the
  // first message to be sent: if the last match is at 500, the replay starts at 501.
  for (std::size_t i = 0; i < capture.size(); ++i) {
    if (seq_of(capture[i]) != -1 && seq_of(capture[i]) <= middle) after_middle = i + 1;
  }
  // Requires more than 100 messages on either side of the cursor, so that the comparison below
  // cannot pass on an almost empty range.
  ASSERT_GT(after_middle, 100u);
  ASSERT_LT(after_middle, capture.size() - 100);
  WsStream from_middle, before_first, at_last;
  fetch(port, target("?cursor=" + std::to_string(middle)), from_middle);
  // The two ends of the range: a cursor below the first seq yields the whole capture, with the
  // #info message included, and the last seq yields nothing. Both connections still end with a
  // normal close.
  fetch(port, target("?cursor=1"), before_first);
  fetch(port, target("?cursor=" + std::to_string(seq_of(capture.back()))), at_last);
  run_clients();
  EXPECT_TRUE(from_middle.messages == Messages(capture.begin() + after_middle, capture.end()));
  EXPECT_EQ(before_first.messages.size(), capture.size());
  EXPECT_TRUE(at_last.messages.empty());
  for (const WsStream* s : {&from_middle, &before_first, &at_last}) {
    EXPECT_EQ(s->close_code, 1000);
  }
}

// One client stops reading after its first message; the other still gets
// the whole capture, and the first then gets the rest of its own.
TEST_F(ReplayProcess, ClientsAreServedIndependently) {
  const unsigned short port = start({"--capture", test::testdata_path("firehose-small.frames")});
  WsStream slow, fast;
  // A timer that does not expire on its own serves as a gate. The slow client waits on it after
  // one message, and the fast client cancels it once it has everything. The cancelled wait ends
  // with an error, which redirect_error stores in ec; otherwise it would be thrown and end the
  // coroutine before the second read.
  asio::steady_timer gate(io_, std::chrono::steady_clock::time_point::max());
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        WsTestClient::Ws ws(io_);
        if (!co_await WsTestClient::connect(ws, port, target(), slow)) co_return;
        co_await WsTestClient::read(ws, 1, slow);
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The limit is out of reach, so this read goes on until the relay closes and adds the
        // remaining messages to the one already in slow.
        co_await WsTestClient::read(ws, SIZE_MAX, slow);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await WsTestClient::fetch(port, target(), fast);
        gate.cancel();
      },
      asio::detached);
  run_clients();
  EXPECT_TRUE(fast.messages == *capture_);
  EXPECT_TRUE(slow.messages == *capture_);
}

TEST_F(ReplayProcess, LoopsWithIncreasingSeqUpToTheCount) {
  const unsigned short port = start(
      {"--capture", test::testdata_path("firehose-small.frames"), "--loop", "--count", "4002"});
  WsStream stream;
  fetch(port, target(), stream);
  run_clients();
  const Messages& capture = *capture_;
  ASSERT_EQ(stream.messages.size(), 4002u);
  EXPECT_EQ(stream.close_code, 1000);
  // The count of 4002 makes two full passes of 2000 messages and the first two messages of a
  // third, at indexes 4000 and 4001. The first pass must equal the capture byte for byte, and
  // later ones differ in seq.
  EXPECT_TRUE(Messages(stream.messages.begin(), stream.messages.begin() + 2000) == capture);
  EXPECT_EQ(stream.messages[2000], capture[0]);  // the #info message has no seq to change
  // What each further pass adds to a seq. The extra 1 keeps the last seq of one pass from being
  // repeated as the first of the next: with 10 to 15 in the capture the span is 6, and the second
  // pass starts at 16.
  const std::int64_t span = seq_of(capture.back()) - seq_of(capture[1]) + 1;
  EXPECT_EQ(seq_of(stream.messages[2001]), seq_of(capture[1]) + span);
  EXPECT_EQ(stream.messages[4000], capture[0]);
  EXPECT_EQ(seq_of(stream.messages[4001]), seq_of(capture[1]) + 2 * span);
  std::int64_t previous = -1;
  for (const std::vector<std::uint8_t>& m : stream.messages) {
    // The #info message returns at the start of each pass and would otherwise reset the order
    // check with its -1.
    if (seq_of(m) == -1) continue;
    EXPECT_GT(seq_of(m), previous);
    previous = seq_of(m);
  }
}

// What the generator sends is what the service can decode: every frame, from
// the cursor on, with the mix of kinds and operations live traffic has.
TEST_F(ReplayProcess, GeneratedFramesDecode) {
  const unsigned short port =
      start({"--generate", "--rate", "0", "--count", "1500", "--seed", "5"});
  WsStream stream;
  fetch(port, target("?cursor=41"), stream);
  run_clients();
  ASSERT_EQ(stream.messages.size(), 1500u);
  EXPECT_EQ(stream.close_code, 1000);
  // The keys are views, so they rely on label() returning text that outlives the frame decoded in
  // each round.
  std::map<std::string_view, int> kinds;
  std::map<decode::Operation, int> operations;
  // Starts at the cursor, so the first frame too must have a seq above it.
  std::int64_t previous = 41;
  for (const std::vector<std::uint8_t>& m : stream.messages) {
    Result<decode::DecodedFrame, decode::DecodeError> frame = decode::decode_frame(m, 1);
    ASSERT_TRUE(frame) << decode::describe(frame.error());
    ASSERT_TRUE(frame->seq);
    EXPECT_GT(*frame->seq, previous);
    previous = *frame->seq;
    EXPECT_TRUE(frame->frame_time_us);
    ++kinds[decode::label(frame->kind)];
    for (const decode::Event& e : frame->events) {
      // Events of the other kinds have no operation and are counted by kind alone.
      if (e.commit()) ++operations[e.commit()->operation];
    }
  }
  // Generation resumes directly after the cursor: 41 makes 42 the first seq.
  EXPECT_EQ(decode::decode_frame(stream.messages.front(), 1)->seq, 42);
  EXPECT_GT(kinds["commit"], 1300);
  EXPECT_GT(kinds["identity"], 0);
  EXPECT_GT(kinds["account"], 0);
  // Commit, identity and account are known to be present from the checks above, so a size of four
  // leaves room for exactly one more kind.
  EXPECT_EQ(kinds.size(), 4u) << "commit, identity, account and sync";
  EXPECT_EQ(operations.size(), 3u) << "create, update and delete";
}

TEST_F(ReplayProcess, RefusesOtherPathsAndBadCursors) {
  const unsigned short port = start({"--capture", test::testdata_path("firehose-small.frames")});
  WsStream other_path, bad_cursor;
  fetch(port, "/xrpc/other", other_path);
  // The value starts with digits, so a parser that stopped at the first letter would take it for
  // 12. The whole text has to be a number.
  fetch(port, target("?cursor=12abc"), bad_cursor);
  run_clients();
  // A refusal arrives as the HTTP status of the handshake, so no WebSocket connection exists and
  // no message can follow.
  EXPECT_EQ(other_path.handshake_status, 404u);
  EXPECT_EQ(bad_cursor.handshake_status, 400u);
  EXPECT_TRUE(other_path.messages.empty() && bad_cursor.messages.empty());
  const std::string log = relay_->err();
  EXPECT_NE(log.find("refused /xrpc/other: 404 no stream at /xrpc/other"), std::string::npos)
      << log;
  EXPECT_NE(log.find("400 invalid cursor '12abc'"), std::string::npos) << log;
}

TEST_F(ReplayProcess, PacesEachClientAtTheRate) {
  const unsigned short port = start({"--generate", "--rate", "40", "--count", "8"});
  WsStream stream;
  const auto start_time = std::chrono::steady_clock::now();
  fetch(port, target(), stream);
  run_clients();
  // The clock was started before the connection, so the time includes the handshake and the close.
  // Delays can only lengthen it, which is why there is a lower bound and no upper one. At 40
  // messages a second the gaps are 25 ms, and seven of them make 175 ms.
  const auto elapsed = std::chrono::steady_clock::now() - start_time;
  EXPECT_EQ(stream.messages.size(), 8u);
  EXPECT_EQ(stream.close_code, 1000);
  // The eighth message is due 7/40 s after the first.
  EXPECT_GE(elapsed, 170ms);
}

TEST_F(ReplayProcess, HoldKeepsTheConnectionOpenAtTheEnd) {
  const unsigned short port =
      start({"--capture", test::testdata_path("firehose-small.frames"), "--count", "3", "--hold"});
  WsStream stream;
  bool idle = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        WsTestClient::Ws ws(io_);
        if (!co_await WsTestClient::connect(ws, port, target(), stream)) co_return;
        co_await WsTestClient::read(ws, 3, stream);
        // After the three counted messages, one more read races this timer. The || operator
        // completes with whichever finishes first and cancels the other. Index 1 is the timer, so
        // idle becomes true only if neither a message nor a close ended the read within 300 ms.
        asio::steady_timer quiet(io_, 300ms);
        auto first =
            co_await (WsTestClient::read(ws, 1, stream) || quiet.async_wait(asio::use_awaitable));
        idle = first.index() == 1;
      },
      asio::detached);
  run_clients();
  EXPECT_EQ(stream.messages.size(), 3u);
  EXPECT_TRUE(idle) << "the relay sent or closed after the count: " << stream.error;
  EXPECT_EQ(stream.close_code, std::nullopt);
}

TEST_F(ReplayProcess, CommandLineErrors) {
  const std::string capture = test::testdata_path("firehose-small.frames");
  const std::string missing = (dir_.path() / "missing.frames").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // expected on standard error
  };
  // Status 2 goes with a command line that is refused. The missing capture has valid arguments and
  // fails only when the file is opened, hence status 1. Where the expected text is just an
  // option's name, the rest of the wording is left open.
  const Case kCases[] = {
      {{}, 2, "kestrelix-replay: give exactly one of --capture FILE and --generate"},
      {{"--capture", capture, "--generate"},
       2,
       "give exactly one of --capture FILE and --generate"},
      {{"--generate", "--loop"}, 2, "--loop needs --capture"},
      {{"--capture", capture, "--seed", "3"}, 2, "--seed and --first-seq need --generate"},
      {{"--generate", "--listen", "0.0.0.0:0"}, 2, "--listen: 0.0.0.0 is not a loopback address"},
      {{"--generate", "--path", "xrpc"}, 2, "--path must start with '/'"},
      {{"--generate", "--rate", "-1"}, 2, "--rate"},
      {{"--generate", "--bogus"}, 2, "--bogus"},
      {{"--capture", missing}, 1, "open " + missing + ": No such file or directory"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built without the --listen that start() adds, so that each case runs with exactly the
    // arguments in its row.
    std::vector<std::string> argv{KESTRELIX_REPLAY_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, dir_.path(), "case" + std::to_string(n++));
    EXPECT_EQ(child.wait(10s), c.status);
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
  }
  ChildProcess help({KESTRELIX_REPLAY_BIN, "--help"}, dir_.path(), "help");
  // Help that was asked for is a success: it exits with 0 and goes to standard output, while the
  // errors above are looked for on standard error.
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.out().find("EXIT STATUS"), std::string::npos);
}

TEST_F(ReplayProcess, ReportsAnAddressInUse) {
  const unsigned short port = start({"--generate"});
  // The first relay lives in relay_ until the test ends, so its port is still taken when the
  // second one tries it. The address itself is valid, which makes this a failure while running,
  // with status 1, and not a command line error.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ChildProcess second({KESTRELIX_REPLAY_BIN, "--generate", "--listen", address}, dir_.path(),
                      "second");
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_NE(second.err().find("listen on " + address + ": Address already in use"),
            std::string::npos)
      << second.err();
}

}  // namespace
}  // namespace kestrelix::tools
