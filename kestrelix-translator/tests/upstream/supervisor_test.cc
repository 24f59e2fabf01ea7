/*
 * Drives the reconnect loop of run_upstream against a scripted local server, or a closed port, and
 * judges it by its traces: reconnect counters, log records, the cursor file and the request
 * targets the server saw. The fixture spawns the task on its own io_context, and nothing happens
 * until run_until runs that context. A working task does not return, so its tests wait for a
 * counter, a record or the file; the tests with a broken cursor wait for the return itself.
 * Counters carry over between tests, so each test that uses them takes a starting value before it
 * calls start.
 */
#include "upstream/supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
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
using test::WsTestServer;

using kestrelix::test::read_file;

std::uint64_t reconnects(std::string_view cause) {
  return metrics::upstream_reconnects_total().with(cause).value();
}

class UpstreamSupervisorTest : public ::testing::Test {
 protected:
  UpstreamSettings settings(std::string url, std::uint64_t min_ms = 1,
                            std::uint64_t max_ms = 1000) {
    UpstreamSettings s;
    s.upstream_url = std::move(url);
    s.cursor_path = cursor_;
    // An hour is far longer than the 20 seconds run_until allows, so no test lasts until a flush
    // falls due by time.
    s.cursor_flush_secs = 3600;
    s.reconnect_min_delay_ms = min_ms;
    s.reconnect_max_delay_ms = max_ms;
    return s;
  }

  // Starts the upstream task; `result_` is set if it ever returns.
  void start(UpstreamSettings s) {
    asio::co_spawn(ioc_, run_upstream(std::move(s), bus_),
                   [this](std::exception_ptr e, Result<void> r) {
                     // Thrown from a completion handler, the exception leaves through the
                     // io_context's run call and fails the test instead of passing for a result.
                     if (e) std::rethrow_exception(e);
                     result_.emplace(std::move(r));
                   });
  }

  // Runs the task until `done` holds or it returns.
  bool run_until(const std::function<bool()>& done) {
    // Stopping on a result as well ends the wait at once when the task returns early. True
    // therefore does not say which of the two happened, and callers check result_ afterwards.
    return test::run_until(ioc_, [&] { return result_.has_value() || done(); });
  }

  // The backoff_ms of every "reconnecting after backoff" record.
  std::vector<std::string> backoffs() const {
    std::vector<std::string> out;
    for (const std::string& r : log_.with_message("reconnecting after backoff")) {
      // The key with its quotes and colon is 13 characters long. The field is the last in the
      // record, so the closing brace stays: a delay of 10 comes out as "10}".
      out.push_back(r.substr(r.find("\"backoff_ms\":") + 13));
    }
    return out;
  }

  kestrelix::test::TempDir dir_;
  std::filesystem::path cursor_ = dir_ / "cursor";
  EventBus::Sender bus_ = *EventBus::create(64);
  test::LogCapture log_;
  std::optional<Result<void>> result_;
  asio::io_context ioc_;  // last: the task refers to the members above
};

// The first connection ends after sequence numbers 10, 11 and 12, so the second asks for
// cursor=12; that one delivers 13, so the third asks for cursor=13. The very first request has no
// cursor because the file does not exist yet.
TEST_F(UpstreamSupervisorTest, EachAttemptResumesFromTheCursorFile) {
  WsTestServer server(
      {{test::binary(test::account_frame(10)), test::binary(test::account_frame(11)),
        test::binary(test::account_frame(12)), test::close(1000, "")},
       {test::binary(test::account_frame(13)), test::close(1000, "")},
       {test::close(1000, "")}});
  const std::uint64_t clean_before = reconnects("clean_eof");
  start(settings(server.url("/sub")));
  ASSERT_TRUE(run_until([&] { return reconnects("clean_eof") - clean_before >= 3; }));
  ASSERT_FALSE(result_);

  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/sub", "/sub?cursor=12", "/sub?cursor=13"}));
  const std::string url = server.url("/sub");
  const std::vector<std::string> records = log_.records();
  // Later attempts add more records, so only the first five are compared; the size check keeps
  // begin() + 5 within the vector.
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 5),
            (std::vector<std::string>{
                "INFO {\"message\":\"connecting to upstream\",\"url\":\"" + url +
                    "\",\"starting_cursor\":\"none\"}",
                "INFO {\"message\":\"upstream upgraded\",\"status\":\"101 Switching Protocols\"}",
                "WARN {\"message\":\"upstream sent close frame\","
                "\"cf\":\"1000 \\\"\\\"\"}",
                "WARN {\"message\":\"upstream loop ended cleanly (stream closed)\"}",
                "INFO {\"message\":\"reconnecting after backoff\",\"backoff_ms\":1}"}));
  // Index 1 is the second attempt, whose logged URL already carries the cursor.
  EXPECT_EQ(log_.with_message("connecting to upstream")[1],
            "INFO {\"message\":\"connecting to upstream\",\"url\":\"" + url +
                "?cursor=12\",\"starting_cursor\":\"12\"}");
  EXPECT_EQ(metrics::upstream_connected().value(), 0);
}

TEST_F(UpstreamSupervisorTest, DelayDoublesAfterErrorsAndResetsAfterACleanEnd) {
  // Two read errors, a clean end, then failed handshakes for ever.
  WsTestServer server({{test::drop()}, {test::drop()}, {test::close(1000, "")}});
  const std::uint64_t errors_before = reconnects("error");
  const std::uint64_t clean_before = reconnects("clean_eof");
  start(settings(server.url(), 10, 1000));
  ASSERT_TRUE(run_until([&] { return backoffs().size() >= 6; }));
  ASSERT_FALSE(result_);

  const std::vector<std::string> got = backoffs();
  // Attempts 1 and 2 fail and wait 10 and 20 ms. Attempt 3 ends cleanly but still waits the 40 ms
  // reached by doubling; only then does the delay go back to the minimum, so failed attempts 4, 5
  // and 6 wait 10, 20 and 40 ms.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{"10}", "20}", "40}", "10}", "20}", "40}"}));
  // Attempts 1, 2, 4, 5 and 6 are the five errors; more may have happened before the wait noticed
  // the sixth delay.
  EXPECT_GE(reconnects("error") - errors_before, 5u);
  EXPECT_EQ(reconnects("clean_eof") - clean_before, 1u);
  const std::vector<std::string> errors = log_.with_message("upstream loop exited with error");
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("ERROR {\"message\":\"upstream loop exited with error\","
                            "\"err\":\"WebSocket read: ",
                            0),
            0u)
      << errors[0];
  // The clean end logs no error, so index 2 is attempt 4, the first past the end of the script. It
  // fails in the handshake, whereas the dropped connections fail in a read.
  EXPECT_EQ(errors[2].rfind("ERROR {\"message\":\"upstream loop exited with error\","
                            "\"err\":\"WebSocket handshake: ",
                            0),
            0u)
      << errors[2];
}

TEST_F(UpstreamSupervisorTest, FailedFirstConnectCountsAsAnErrorReconnect) {
  // Must live until the wait is over, as it keeps other sockets from taking the port.
  const test::ClosedPort closed;
  const std::uint16_t port = closed.port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  const std::uint64_t errors_before = reconnects("error");
  start(settings(url));
  ASSERT_TRUE(run_until([&] { return reconnects("error") - errors_before >= 1; }));
  const std::vector<std::string> records = log_.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 3),
            (std::vector<std::string>{
                "INFO {\"message\":\"connecting to upstream\",\"url\":\"" + url +
                    "\",\"starting_cursor\":\"none\"}",
                "ERROR {\"message\":\"upstream loop exited with error\",\"err\":\"connect to "
                "127.0.0.1:" +
                    std::to_string(port) + ": Connection refused\"}",
                "INFO {\"message\":\"reconnecting after backoff\",\"backoff_ms\":1}"}));
  EXPECT_EQ(metrics::upstream_connected().value(), 0);
}

TEST_F(UpstreamSupervisorTest, UnreadableCursorEndsTheTaskBeforeConnecting) {
  WsTestServer server({{test::close(1000, "")}});
  // The leading digits show that the whole text has to be a number: 12 is not taken from "12a".
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // task starts.
  std::ofstream(cursor_) << "12a\n";
  start(settings(server.url()));
  // The condition never holds, so this succeeds only when the task returns.
  ASSERT_TRUE(run_until([] { return false; }));
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error().message(), "invalid digit in number");
  EXPECT_EQ(server.connections(), 0u);
  // Not even the "connecting to upstream" record appears, so the cursor is read before that is
  // logged.
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(UpstreamSupervisorTest, CursorBrokenWhileRunningEndsTheTaskAtTheNextAttempt) {
  // The first connection spoils the cursor file while it is open and sends no frame whose sequence
  // number could overwrite it. The second script entry stays unused, because the task reads the
  // file again before it connects.
  WsTestServer server(
      {{test::call([this] { std::ofstream(cursor_) << "x1\n"; }), test::close(1000, "")},
       {test::close(1000, "")}});
  start(settings(server.url()));
  ASSERT_TRUE(run_until([] { return false; }));
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error().message(), "invalid digit in number");
  EXPECT_EQ(server.connections(), 1u);
}

// Frames that break a connection only make the task reconnect: the frames
// of the next connection arrive as usual.
TEST_F(UpstreamSupervisorTest, HostileFramesNeverStopIngestion) {
  const std::vector<std::uint8_t> truncated = {0x82, 0x64, 1, 2, 3};
  const std::vector<std::uint8_t> huge_length = {0x82, 0x7f, 0x40, 0, 0, 0, 0, 0, 0, 0};
  // Each of the first three connections has to end in an error. The pauses keep the server's side
  // open for 5 seconds, so there the client itself must give up; the third message is 16777217
  // bytes, one more than 16 MiB.
  WsTestServer server({{test::binary("\xa1\x62op\x20"), test::binary("garbage"),
                        test::raw(truncated), test::drop()},
                       {test::raw(huge_length), test::pause(5s)},
                       {test::binary(std::string(16 * 1024 * 1024 + 1, '\xa0')), test::pause(5s)},
                       {test::binary(test::account_frame(30)), test::close(1000, "")}});
  const std::uint64_t errors_before = reconnects("error");
  start(settings(server.url()));
  // Only the fourth connection sends sequence number 30, so this text in the file proves that
  // ingestion went on.
  ASSERT_TRUE(run_until([&] { return read_file(cursor_) == "30\n"; }));
  ASSERT_FALSE(result_);
  EXPECT_GE(reconnects("error") - errors_before, 3u);
}

}  // namespace
}  // namespace kestrelix::upstream
