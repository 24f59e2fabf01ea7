/*
 * Runs complete upstream sessions over a local WebSocket connection to a scripted test server.
 * Each test lists what the server sends, runs run_session until it ends, and then checks the
 * returned Result, the cursor file, the captured log and the events on the bus. The main
 * distinction is how a session ends: a close frame, an upstream error frame or a failed pong is a
 * clean end that flushes the newest sequence number, while a read error returns an error and
 * leaves the cursor file as it was. Later tests cover failures before the upgrade, broken
 * WebSocket frames, fragmented messages and a captured firehose.
 */
#include "upstream/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"
#include "kestrelix/testing/ws_test_server.h"
#include "metrics/registry.h"
#include "upstream/upstream_test_util.h"

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Script;
using test::WsTestServer;

using kestrelix::test::read_file;

using test::count;

// Holds what a session needs and runs it to its end on the test's own thread of control. After
// session() returns, files, log and bus can be checked without waiting.
class UpstreamSessionTest : public ::testing::Test {
 protected:
  // Runs one session against `url`; the test fails when it does not end.
  Result<void> session(const std::string& url, std::uint64_t flush_secs = 3600) {
    std::optional<Result<void>> r =
        test::run_bounded(ioc_, run_session(url, cursor_, wanted_, bus_, flush_secs));
    // An empty optional means the time limit ran out before the session ended.
    if (!r) {
      // The ASSERT macros need a function returning void, so the failure is recorded here and an
      // ordinary error is returned for the caller to handle.
      ADD_FAILURE() << "the session did not end";
      return Error("did not end");
    }
    return std::move(*r);
  }

  kestrelix::test::TempDir dir_;
  std::filesystem::path cursor_ = dir_ / "cursor";
  WantedSet wanted_;
  EventBus::Sender bus_ = *EventBus::create(4096);
  test::LogCapture log_;
  asio::io_context ioc_;  // last: its pending work refers to the members above
};

TEST_F(UpstreamSessionTest, FramesThenCloseFlushTheNewestSeqOnce) {
  // An older cursor is in place, so the test shows it being replaced and not just a file being
  // created.
  std::ofstream(cursor_) << "5\n";
  WsTestServer server(
      {{test::binary(test::account_frame(10)), test::binary(test::account_frame(11)),
        test::binary(test::account_frame(12)), test::close(1000, "bye")}});
  // Subscribed before the session starts, so the first event cannot be published before there is a
  // receiver.
  EventBus::Receiver events = bus_.subscribe();
  // The gauge is shared by the whole process and may still hold 1 from another test.
  metrics::upstream_connected().set(0);

  Result<void> ended = session(server.url());

  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(read_file(cursor_), "12\n");
  EXPECT_EQ(metrics::upstream_connected().value(), 1)
      << "the supervisor resets it, not the session";
  for (int i = 0; i < 3; ++i) {
    std::optional<EventBus::Item> item = events.try_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event->event().account()->seq, 10 + i);
  }
  // Compares the whole log, which also shows that the flush at the end leaves no record of its
  // own.
  EXPECT_EQ(log_.records(),
            (std::vector<std::string>{
                "INFO {\"message\":\"upstream upgraded\",\"status\":\"101 Switching Protocols\"}",
                "WARN {\"message\":\"upstream sent close frame\","
                "\"cf\":\"1000 \\\"bye\\\"\"}"}));
}

// Events are published without waking anyone and the subscribers are woken
// in one go; a relay that then goes quiet must not keep them from their
// events.
TEST_F(UpstreamSessionTest, WaitingSubscriberGetsTheEventsBeforeTheRelayGoesQuiet) {
  // Two signals cross between the server and the subscriber: all_taken tells the server that three
  // events have arrived, and outcome carries the server's verdict back to the test.
  std::promise<void> all_taken;
  std::future<void> taken = all_taken.get_future();
  std::promise<bool> outcome;
  std::future<bool> delivered_while_quiet = outcome.get_future();
  // The call step blocks the script between the last frame and the close. If the session woke
  // subscribers only on the next message or at the end, the 5 second wait would run out and the
  // outcome would be false.
  WsTestServer server(
      {{test::binary(test::account_frame(10)), test::binary(test::account_frame(11)),
        test::binary(test::account_frame(12)), test::call([&] {
          // The connection stays open and silent meanwhile.
          outcome.set_value(taken.wait_for(5s) == std::future_status::ready);
        }),
        test::close(1000, "bye")}});
  std::vector<std::int64_t> seqs;
  // Nothing runs until session() drives ioc_, but the subscription is made right here, in the
  // capture. Passing the lambda itself, not the awaitable it returns, makes co_spawn keep the
  // captured receiver alive while the coroutine runs.
  asio::co_spawn(
      ioc_,
      [&, events = bus_.subscribe()]() mutable -> asio::awaitable<void> {
        while (seqs.size() < 3) {
          EventBus::Item item = co_await events.next();
          // Any other item ends the loop early. The list then comes out short and the comparison
          // at the end fails, instead of the test hanging.
          if (item.kind != EventBus::Item::Kind::Event) break;
          seqs.push_back(item.event->event().account()->seq);
        }
        all_taken.set_value();
      },
      asio::detached);

  ASSERT_TRUE(session(server.url()));

  // The script sets the outcome before it sends the close, so the value is there once the session
  // has ended that way.
  EXPECT_TRUE(delivered_while_quiet.get());
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{10, 11, 12}));
}

TEST_F(UpstreamSessionTest, CloseWithoutBodyIsLoggedAsAbsent) {
  // A close frame may leave out the code and reason. It still counts as a clean end, so 3 is
  // flushed.
  WsTestServer server({{test::binary(test::account_frame(3)), test::close_without_body()}});
  ASSERT_TRUE(session(server.url()));
  EXPECT_EQ(read_file(cursor_), "3\n");
  EXPECT_EQ(
      log_.with_message("upstream sent close frame"),
      std::vector<std::string>{"WARN {\"message\":\"upstream sent close frame\",\"cf\":\"none\"}"});
}

TEST_F(UpstreamSessionTest, ReadErrorWritesNothing) {
  std::ofstream(cursor_) << "5\n";
  // The connection is dropped without a close frame after the same three messages as in the first
  // test.
  WsTestServer server(
      {{test::binary(test::account_frame(10)), test::binary(test::account_frame(11)),
        test::binary(test::account_frame(12)), test::drop()}});
  Result<void> ended = session(server.url());
  ASSERT_FALSE(ended);
  // rfind with position 0 matches only at the start. The rest of the text comes from the layer
  // below and is not pinned down.
  EXPECT_EQ(ended.error().message().rfind("WebSocket read: ", 0), 0u) << ended.error().message();
  // The frames up to 12 were handled, yet the file keeps 5: this kind of end skips the final
  // flush.
  EXPECT_EQ(read_file(cursor_), "5\n");
  EXPECT_EQ(log_.records().size(), 1u) << "only the upgrade is logged";
}

TEST_F(UpstreamSessionTest, PingsAreAnsweredWithTheSamePayload) {
  // await_pongs holds the script until both answers have arrived; otherwise the close could end
  // the session before they are recorded. The empty payload must be echoed as an empty pong.
  WsTestServer server({{test::ping("abc"), test::ping(""), test::await_pongs(2),
                        test::binary(test::account_frame(3)), test::close(1000, "")}});
  ASSERT_TRUE(session(server.url()));
  EXPECT_EQ(server.pongs(), (std::vector<std::string>{"abc", ""}));
  EXPECT_EQ(read_file(cursor_), "3\n");
}

// The periodic check runs after a ping too: after a silence longer than the
// interval, the ping (not the close that follows) writes the cursor, and only
// a periodic flush is logged.
TEST_F(UpstreamSessionTest, PingCountsAsAMessageForTheFlushCheck) {
  // The frame arrives well within the 1 second interval, so its own check writes nothing. The ping
  // comes after 1.1 seconds, when a check is due.
  WsTestServer server({{test::binary(test::account_frame(3)), test::pause(1100ms), test::ping("x"),
                        test::await_pongs(1), test::close(1000, "")}});
  ASSERT_TRUE(session(server.url(), 1));
  EXPECT_EQ(read_file(cursor_), "3\n");
  // The file would contain 3 after the final flush as well, so this record is what proves the
  // periodic one took place.
  EXPECT_EQ(log_.with_message("cursor flushed"),
            std::vector<std::string>{"DEBUG {\"message\":\"cursor flushed\",\"seq\":3}"});
}

TEST_F(UpstreamSessionTest, TextMessageIsLoggedAndTheConnectionGoesOn) {
  // The frame after the text message must still be handled, which the 7 in the cursor file shows.
  WsTestServer server(
      {{test::text("hello"), test::binary(test::account_frame(7)), test::close(1000, "")}});
  ASSERT_TRUE(session(server.url()));
  EXPECT_EQ(read_file(cursor_), "7\n");
  EXPECT_EQ(log_.with_message("unexpected text frame"),
            std::vector<std::string>{"WARN {\"message\":\"unexpected text frame\",\"len\":5}"});
}

TEST_F(UpstreamSessionTest, UpstreamErrorFrameEndsCleanlyWithAFlush) {
  // Frame 11 is sent after the error frame but must not be handled, so the cursor ends at 10. The
  // pause keeps the server from closing straight away.
  WsTestServer server(
      {{test::binary(test::account_frame(10)),
        test::binary(test::error_frame("ConsumerTooSlow", "")),
        test::binary(test::account_frame(11)), test::pause(100ms), test::close(1000, "")}});
  Result<void> ended = session(server.url());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(read_file(cursor_), "10\n");
  EXPECT_EQ(log_.with_message("upstream #error frame \u2014 aborting connection"),
            std::vector<std::string>{
                "WARN {\"message\":\"upstream #error frame \u2014 aborting connection\","
                "\"error\":\"ConsumerTooSlow\",\"message\":\"\"}"});
  // The session left because of the error frame and did not read on as far as the server's close.
  EXPECT_TRUE(log_.with_message("upstream sent close frame").empty());
}

TEST_F(UpstreamSessionTest, UndecodableFramesLeaveTheConnectionUp) {
  const std::uint64_t header_before = count(metrics::parse_errors_total(), "header_cbor");
  const std::uint64_t body_before = count(metrics::parse_errors_total(), "body_cbor");
  // The first and third messages fail in the header, which gives the 2 below. An empty map is
  // readable as a header, but nothing follows it, so it counts as a body error.
  WsTestServer server(
      {{test::binary("\xff\xff"), test::binary(test::cbor_map({})), test::binary(""),
        test::binary(test::account_frame(20)), test::close(1000, "")}});
  ASSERT_TRUE(session(server.url()));
  EXPECT_EQ(count(metrics::parse_errors_total(), "header_cbor") - header_before, 2u);
  EXPECT_EQ(count(metrics::parse_errors_total(), "body_cbor") - body_before, 1u);
  EXPECT_EQ(read_file(cursor_), "20\n");
}

TEST_F(UpstreamSessionTest, PongSendFailureEndsCleanlyWithAFlush) {
  // The flood keeps the session answering pings, and the reset then makes one of those answers
  // fail. That must end like a close, with 30 flushed, and not like a read error.
  WsTestServer server({{test::binary(test::account_frame(30)), test::ping_flood(), test::reset()}});
  Result<void> ended = session(server.url());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(read_file(cursor_), "30\n");
  const std::vector<std::string> records = log_.with_message("pong send failed");
  ASSERT_EQ(records.size(), 1u);
  // The error text depends on how the write failed, so only the fixed start of the record is
  // compared.
  EXPECT_EQ(records[0].rfind("WARN {\"message\":\"pong send failed\",\"err\":\"", 0), 0u)
      << records[0];
}

TEST_F(UpstreamSessionTest, UpgradeRequestCarriesNothingExtra) {
  WsTestServer server({{test::close(1000, "")}});
  // The query goes out unchanged, including its own cursor parameter, while the fragment is cut
  // off because it is not part of a request target.
  ASSERT_TRUE(session(server.url("/sub?x=1&cursor=5#frag")));
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/sub?x=1&cursor=5"});
  ASSERT_EQ(server.header_names().size(), 1u);
  // Compares names and order exactly, so a header added by the library or the session, such as
  // User-Agent, would fail here.
  EXPECT_EQ(server.header_names()[0],
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version"}));
}

TEST_F(UpstreamSessionTest, FailuresBeforeTheUpgrade) {
  WsTestServer rejecting({{test::reject(404)}});
  // With no script to play, this server ends the connection before it answers the upgrade request.
  WsTestServer hanging_up({});
  // Stays in scope for the whole test, as the refused case needs a port that nobody listens on.
  const test::ClosedPort closed_port;
  const std::uint16_t closed = closed_port.port();
  struct Case {
    std::string name, url, error;
  };
  // The expected texts are compared as prefixes, since the handshake error goes on with a reason
  // from the layer below. Each one names the step that failed: URL, connect, handshake or upgrade.
  const Case kCases[] = {
      {"scheme", "http://127.0.0.1/", "unsupported URL scheme: http"},
      {"unparsable", "ws//x", "invalid URL: no scheme"},
      {"refused", "ws://127.0.0.1:" + std::to_string(closed) + "/",
       "connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {"declined", rejecting.url(), "WebSocket upgrade declined: HTTP 404 Not Found"},
      {"hung up", hanging_up.url(), "WebSocket handshake: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the check below shows that a session that fails before the upgrade
    // does not report itself as connected.
    metrics::upstream_connected().set(0);
    Result<void> ended = session(c.url);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message().rfind(c.error, 0), 0u) << ended.error().message();
    EXPECT_EQ(metrics::upstream_connected().value(), 0);
  }
  // Such failures reach the caller only through the returned error; the session neither logs them
  // nor touches the cursor file.
  EXPECT_TRUE(log_.records().empty());
  EXPECT_FALSE(std::filesystem::exists(cursor_));
}

// Frames that break the WebSocket layer end the connection with an error
// (the supervisor then reconnects); none of them crashes or hangs it.
TEST_F(UpstreamSessionTest, HostileFramesEndTheConnectionWithAnError) {
  // A binary frame header declaring 2^62 payload bytes.
  const std::vector<std::uint8_t> huge_length = {0x82, 0x7f, 0x40, 0, 0, 0, 0, 0, 0, 0};
  // A frame header declaring 100 bytes, followed by 3 of them.
  const std::vector<std::uint8_t> truncated = {0x82, 0x64, 1, 2, 3};
  // A frame with a reserved opcode.
  const std::vector<std::uint8_t> reserved_opcode = {0x83, 0x00};
  struct Case {
    std::string name;
    Script script;
  };
  // The pause keeps the connection open, so the session has to reject the frame by itself and
  // cannot owe its error to a disconnect. The truncated case needs the drop instead: 97 of the
  // declared 100 bytes never come, and waiting for them is legitimate. The oversized message is 16
  // MiB plus one byte, 16,777,217 bytes in all.
  const Case kCases[] = {
      {"huge declared length", {test::raw(huge_length), test::pause(5s)}},
      {"over the message size limit",
       {test::binary(std::string(16 * 1024 * 1024 + 1, 'x')), test::pause(5s)}},
      {"truncated", {test::raw(truncated), test::drop()}},
      {"reserved opcode", {test::raw(reserved_opcode), test::pause(5s)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WsTestServer hostile({c.script});
    // Written again for each case, so the check that 5 is still there does not depend on the case
    // before.
    std::ofstream(cursor_) << "5\n";
    Result<void> ended = session(hostile.url());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message().rfind("WebSocket read: ", 0), 0u) << ended.error().message();
    EXPECT_EQ(read_file(cursor_), "5\n");
  }
}

// One unmasked WebSocket frame of under 126 payload bytes, as a relay sends it.
std::vector<std::uint8_t> ws_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  std::string out;
  // The top bit marks the last fragment and the low four bits hold the opcode: opcode 2 without
  // fin gives 0x02, and opcode 0 with fin gives 0x80.
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // The length fits in this one byte only below 126, since 126 and 127 announce a longer length
  // field. The top bit, the mask flag, stays clear.
  out += static_cast<char>(payload.size());
  out += payload;
  return {out.begin(), out.end()};
}

// A message larger than any one read offers, and one in fragments with a
// ping between them, arrive whole and in order.
TEST_F(UpstreamSessionTest, MessagesArriveWholeWhateverTheirSizeAndFraming) {
  // 300 KiB, so the message has to be put together from several reads.
  const std::string handle(300 * 1024, 'h');
  const std::string big =
      test::cbor_map({{"op", test::cbor_int(1)}, {"t", test::cbor_text("#identity")}}) +
      test::cbor_map({{"seq", test::cbor_int(20)},
                      {"did", test::cbor_text("did:example:test")},
                      {"handle", test::cbor_text(handle)},
                      {"time", test::cbor_text("2025-03-01T12:00:00Z")}});
  const std::string fragmented = test::account_frame(21);
  // Cuts of 10 bytes, 20 bytes and the rest. ws_frame takes fewer than 126 bytes, so the whole
  // account frame must stay below 156.
  const std::string_view parts[] = {std::string_view(fragmented).substr(0, 10),
                                    std::string_view(fragmented).substr(10, 20),
                                    std::string_view(fragmented).substr(30)};
  // The first fragment carries the binary opcode and the later ones opcode 0 for continuation;
  // only the last has fin set. A control frame such as the ping is allowed between fragments and
  // must not disturb the message being gathered.
  WsTestServer server({{test::binary(big), test::raw(ws_frame(0x2, false, parts[0])),
                        test::raw(ws_frame(0x0, false, parts[1])), test::ping("p"),
                        test::raw(ws_frame(0x0, true, parts[2])),
                        test::binary(test::account_frame(22)), test::close(1000, "")}});
  EventBus::Receiver events = bus_.subscribe();

  ASSERT_TRUE(session(server.url()));

  std::optional<EventBus::Item> item = events.try_next();
  ASSERT_TRUE(item && item->event);
  ASSERT_TRUE(item->event->event().identity());
  EXPECT_EQ(item->event->event().identity()->handle, handle);
  for (const std::int64_t seq : {21, 22}) {
    item = events.try_next();
    ASSERT_TRUE(item && item->event);
    ASSERT_TRUE(item->event->event().account());
    EXPECT_EQ(item->event->event().account()->seq, seq);
  }
  // Exactly three events: neither the fragments nor the ping may show up as messages of their own.
  EXPECT_FALSE(events.try_next());
  EXPECT_EQ(read_file(cursor_), "22\n");
}

TEST_F(UpstreamSessionTest, CapturedFirehoseOverTheWire) {
  const std::vector<std::string> messages = test::firehose_messages();
  Script script;
  // Sums the message payloads only, because the received bytes metric must not include the
  // WebSocket frame headers.
  std::size_t total_bytes = 0;
  for (const std::string& m : messages) {
    script.push_back(test::binary(m));
    total_bytes += m.size();
  }
  script.push_back(test::close(1000, ""));
  WsTestServer server({script});
  const std::uint64_t bytes_before = metrics::upstream_bytes_received_total().value();
  const std::uint64_t commits_before = count(metrics::events_received_total(), "commit");

  ASSERT_TRUE(session(server.url()));

  EXPECT_EQ(metrics::upstream_bytes_received_total().value() - bytes_before, total_bytes);
  // The same number of commit frames as when the capture is fed to SessionState directly, so the
  // network path loses and repeats none.
  EXPECT_EQ(count(metrics::events_received_total(), "commit") - commits_before, 1933u);
  // The gauge holds the last sequence number handled, and the flush at the close must have written
  // that same number.
  EXPECT_EQ(read_file(cursor_), std::to_string(metrics::cursor_seq().value()) + "\n");
}

}  // namespace
}  // namespace kestrelix::upstream
