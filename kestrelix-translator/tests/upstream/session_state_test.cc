/*
 * Feeds raw frames straight into a SessionState, with no network, and checks what each one does to
 * the newest sequence number, the metrics, the log, the event bus and the cursor file. Frames go
 * in through handle_binary, events become visible to subscribers after wake_subscribers, and the
 * cursor reaches disk through check_flush or final_flush. Time is passed in as an argument, so the
 * flush tests step a made-up clock instead of sleeping. The metrics are shared by the whole
 * process, so counters are compared as differences while gauges are read directly. The last test
 * adds an event log behind the bus and checks that events are written there before a subscriber
 * can take them.
 */
#include "upstream/session_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "event_log/appender.h"
#include "event_log/log.h"
#include "kestrelix/bytes.h"
#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"
#include "metrics/registry.h"
#include "upstream/upstream_test_util.h"

namespace kestrelix::upstream {
namespace {

using namespace std::chrono_literals;
using Clock = SessionState::Clock;
using kestrelix::test::TempDir;
using test::LogCapture;

using test::count;

using kestrelix::test::read_file;

// Each test gets its own directory, bus and log capture. States made within one test share the
// same cursor path, so a later state finds the file an earlier one left.
class UpstreamSessionStateTest : public ::testing::Test {
 protected:
  // The state starts at t0_, so the first flush interval is counted from there: with 5 seconds, a
  // check at t0_ + 5s is the first that is due.
  SessionState make_state(std::uint64_t flush_secs = 5) {
    return SessionState(cursor_, wanted_, bus_, flush_secs, t0_);
  }
  // The default receive time equals the time inside a default account_frame, which gives a lag of
  // 0. Tests that care about lag shift one of the two.
  Next handle(SessionState& state, const std::string& frame,
              std::int64_t receive_time_us = test::kFrameTimeUs) {
    return state.handle_binary(as_bytes(frame), receive_time_us);
  }

  // Must stay ahead of cursor_, whose initializer uses it. Members are destroyed in reverse order,
  // so the directory also outlives the ones below it.
  TempDir dir_;
  std::filesystem::path cursor_ = dir_ / "cursor";
  WantedSet wanted_;
  EventBus::Sender bus_ = *EventBus::create(4096);
  // A fixed point rather than the current time. It lies well above zero, which leaves room for
  // times before and after it.
  const Clock::time_point t0_ = Clock::time_point(1000h);
  LogCapture log_;
};

TEST_F(UpstreamSessionStateTest, DecodedFrameMovesCursorCountsAndPublishes) {
  EventBus::Receiver events = bus_.subscribe();
  SessionState state = make_state();
  const std::string frame = test::account_frame(10);
  // Earlier tests in the same process may already have raised these counters, so only the increase
  // across the call is meaningful.
  const std::uint64_t bytes_before = metrics::upstream_bytes_received_total().value();
  const std::uint64_t received_before = count(metrics::events_received_total(), "account");
  const std::uint64_t emitted_before = count(metrics::events_emitted_total(), "account");

  // The frame is received 1.5 seconds after the time it carries, which the lag gauge below reports
  // as 1 whole second.
  EXPECT_EQ(handle(state, frame, test::kFrameTimeUs + 1'500'000), Next::Continue);

  EXPECT_EQ(state.latest_seq(), 10);
  // Handling a frame moves latest_seq only; flushed_seq stays empty until a write to the cursor
  // file succeeds.
  EXPECT_EQ(state.flushed_seq(), std::nullopt);
  EXPECT_EQ(metrics::cursor_seq().value(), 10);
  EXPECT_EQ(metrics::upstream_lag_seconds().value(), 1);
  EXPECT_EQ(metrics::upstream_bytes_received_total().value() - bytes_before, frame.size());
  EXPECT_EQ(count(metrics::events_received_total(), "account") - received_before, 1u);
  EXPECT_EQ(count(metrics::events_emitted_total(), "account") - emitted_before, 1u);
  // Published with the wake-up deferred: taken once the loop wakes the subscribers.
  EXPECT_FALSE(events.try_next());
  state.wake_subscribers();
  std::optional<EventBus::Item> item = events.try_next();
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, EventBus::Item::Kind::Event);
  EXPECT_EQ(item->event->event().did, "did:example:test");
  // The event carries the receive time, not the time written in the frame, hence the extra 1.5
  // seconds.
  EXPECT_EQ(item->event->event().time_us, test::kFrameTimeUs + 1'500'000);
  EXPECT_EQ(item->event->frame_seq(), 10);
  EXPECT_EQ(item->event->index_in_frame(), 0u);
  EXPECT_FALSE(events.try_next());
  EXPECT_FALSE(std::filesystem::exists(cursor_)) << "the cursor is written only by a flush";
}

TEST_F(UpstreamSessionStateTest, LagIsWholeSecondsTruncatedTowardZero) {
  struct Case {
    std::int64_t receive_minus_frame_us;
    std::int64_t lag;
  };
  // The negative cases tell truncation from rounding down: -2.5 seconds must give -2, where a
  // floor would give -3, and -0.5 seconds must give 0, not -1.
  const Case kCases[] = {
      {1'500'000, 1}, {-500'000, 0}, {-2'500'000, -2}, {2'900'000, 2}, {-3'000'000, -3}, {0, 0},
  };
  SessionState state = make_state();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.receive_minus_frame_us);
    // A value no case expects, so a gauge that was not updated cannot pass by still holding the
    // previous result.
    metrics::upstream_lag_seconds().set(12345);
    handle(state, test::account_frame(1), test::kFrameTimeUs + c.receive_minus_frame_us);
    EXPECT_EQ(metrics::upstream_lag_seconds().value(), c.lag);
  }
}

TEST_F(UpstreamSessionStateTest, FrameWithoutSeqOrTimeLeavesCursorAndLag) {
  SessionState state = make_state();
  // The frame's time is two seconds before the receive time, which sets the lag to 2 and the
  // cursor to 10 as known values to compare with later.
  handle(state, test::account_frame(10, "2025-03-01T11:59:58Z"));
  const std::uint64_t info_before = count(metrics::events_received_total(), "info");
  // Received nine seconds later on purpose: if the lag were recomputed for this frame, it would no
  // longer read 2.
  EXPECT_EQ(handle(state, test::info_frame(), test::kFrameTimeUs + 9'000'000), Next::Continue);
  EXPECT_EQ(count(metrics::events_received_total(), "info") - info_before, 1u);
  EXPECT_EQ(state.latest_seq(), 10);
  EXPECT_EQ(metrics::cursor_seq().value(), 10);
  EXPECT_EQ(metrics::upstream_lag_seconds().value(), 2);
}

// The newest sequence number is the last one received, not the highest. After 20, a frame with 7
// moves both the state and the gauge back to 7.
TEST_F(UpstreamSessionStateTest, SmallerSeqReplacesLarger) {
  SessionState state = make_state();
  handle(state, test::account_frame(20));
  handle(state, test::identity_frame(7));
  EXPECT_EQ(state.latest_seq(), 7);
  EXPECT_EQ(metrics::cursor_seq().value(), 7);
}

TEST_F(UpstreamSessionStateTest, UndecodableFramesAreCountedByClassAndSkipped) {
  using test::cbor_int;
  using test::cbor_map;
  using test::cbor_text;
  // A valid commit header, so that the cases built on it get past the header and fail in the body.
  const std::string commit_header = cbor_map({{"op", cbor_int(1)}, {"t", cbor_text("#commit")}});
  struct Case {
    std::string name, frame, error_class;
    // The log line is JSON, so quotes inside the error text appear there with a backslash. The raw
    // strings below keep that backslash.
    std::string rendering_prefix;  // as written in the JSON log line
  };
  // The error class tells how far decoding got: bytes that are not CBOR fail as header_cbor, a
  // good header with nothing after it as body_cbor, and parts that decode but have the wrong
  // content as bad_frame. The archive case has all its commit fields in place, so that only the
  // contents of blocks are at fault.
  const Case kCases[] = {
      {"empty message", "", "header_cbor", "header_cbor: "},
      {"garbage", "\xff\xfe\xfd", "header_cbor", "header_cbor: "},
      {"header only", cbor_map({{"op", cbor_int(1)}}), "body_cbor", "body_cbor: "},
      {"header not a map", "\x81\x01" + cbor_map({}), "bad_frame",
       R"(bad_frame: \"header not a CBOR map\")"},
      {"unexpected op", cbor_map({{"op", cbor_int(2)}}) + cbor_map({}), "bad_frame",
       R"(bad_frame: \"unexpected op 2\")"},
      {"commit without repo", commit_header + cbor_map({}), "bad_frame",
       R"(bad_frame: \"commit.repo missing\")"},
      {"unreadable archive",
       commit_header + cbor_map({{"repo", cbor_text("did:example:x")},
                                 {"rev", cbor_text("r")},
                                 {"blocks", test::cbor_head(2, 2) + "\xff\xff"},
                                 {"ops", test::cbor_head(4, 0)}}),
       "car_block", "car_block: "},
  };
  SessionState state = make_state();
  // Sets cursor 10 and lag 2 first, so the loop can show that a bad frame leaves both alone.
  handle(state, test::account_frame(10, "2025-03-01T11:59:58Z"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t errors_before = count(metrics::parse_errors_total(), c.error_class);
    const std::uint64_t bytes_before = metrics::upstream_bytes_received_total().value();
    // The receive time is 30 seconds on, so a lag updated by mistake would be far from 2. Continue
    // means the read loop goes on to the next message.
    EXPECT_EQ(handle(state, c.frame, test::kFrameTimeUs + 30'000'000), Next::Continue);
    EXPECT_EQ(count(metrics::parse_errors_total(), c.error_class) - errors_before, 1u);
    // Bytes are counted before it matters whether the frame decodes. For the empty message the
    // expected increase is 0.
    EXPECT_EQ(metrics::upstream_bytes_received_total().value() - bytes_before, c.frame.size());
    EXPECT_EQ(state.latest_seq(), 10);
    EXPECT_EQ(metrics::cursor_seq().value(), 10);
    EXPECT_EQ(metrics::upstream_lag_seconds().value(), 2);
    // The capture gathers records from all the cases so far, so the newest one belongs to this
    // case.
    const std::vector<std::string> records = log_.with_message("parse error");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().rfind("DEBUG {\"message\":\"parse error\",\"err\":\"", 0), 0u)
        << records.back();
    EXPECT_NE(records.back().find(c.rendering_prefix), std::string::npos) << records.back();
  }
  // The next good frame is handled as usual.
  handle(state, test::account_frame(11));
  EXPECT_EQ(state.latest_seq(), 11);
}

TEST_F(UpstreamSessionStateTest, UpstreamErrorFrameEndsTheReadLoop) {
  SessionState state = make_state();
  handle(state, test::account_frame(10));
  const std::uint64_t errors_before = count(metrics::parse_errors_total(), "upstream_error");
  // Unlike an undecodable frame, an error frame returns Leave, which tells the caller to stop
  // reading. The cursor stays at the last good frame.
  EXPECT_EQ(handle(state, test::error_frame("FutureCursor", "cursor in the future")), Next::Leave);
  EXPECT_EQ(count(metrics::parse_errors_total(), "upstream_error") - errors_before, 1u);
  EXPECT_EQ(state.latest_seq(), 10);
  // The record has two "message" keys: the first is the log text, the second the message field of
  // the error frame.
  EXPECT_EQ(log_.with_message("upstream #error frame \u2014 aborting connection"),
            std::vector<std::string>{
                "WARN {\"message\":\"upstream #error frame \u2014 aborting connection\","
                "\"error\":\"FutureCursor\",\"message\":\"cursor in the future\"}"});
  // The error is counted in the parse error family, yet it must not also produce the ordinary
  // parse error record.
  EXPECT_TRUE(log_.with_message("parse error").empty());
}

TEST_F(UpstreamSessionStateTest, TextMessageIsLoggedWithItsLength) {
  SessionState state = make_state();
  // Only the length is passed in, so the content of a text message cannot end up in the log.
  state.handle_text(5);
  EXPECT_EQ(log_.with_message("unexpected text frame"),
            std::vector<std::string>{"WARN {\"message\":\"unexpected text frame\",\"len\":5}"});
}

// The captured firehose through a filter that keeps one collection: every
// count is known from the capture's description.
TEST_F(UpstreamSessionStateTest, CapturedFirehoseThroughTheFilter) {
  const std::vector<std::string> messages = test::firehose_messages();
  ASSERT_EQ(messages.size(), 2000u);
  const std::vector<std::string> kinds = {"commit", "identity", "account", "sync", "info"};
  // Returns the counts in the order of kinds, so that index i means the same kind in the snapshots
  // and in the expected values below.
  const auto snapshot = [&](metrics::LabelledCounter& family) {
    std::vector<std::uint64_t> out;
    for (const std::string& k : kinds) out.push_back(count(family, k));
    return out;
  };
  const std::vector<std::uint64_t> received_before = snapshot(metrics::events_received_total());
  const std::vector<std::uint64_t> emitted_before = snapshot(metrics::events_emitted_total());
  const std::uint64_t dropped_before = count(metrics::events_dropped_total(), "translator_filter");

  // Set before make_state, so the state filters with this collection from its first frame.
  wanted_ = WantedSet({"app.example.feed.post"});
  EventBus::Receiver events = bus_.subscribe();
  SessionState state = make_state();
  std::size_t delivered = 0;
  std::set<std::pair<std::int64_t, std::size_t>> positions;
  for (const std::string& m : messages) {
    ASSERT_EQ(handle(state, m), Next::Continue);
    // Woken and drained after each message, so latest_seq still belongs to the frame whose events
    // are being read.
    state.wake_subscribers();
    while (std::optional<EventBus::Item> item = events.try_next()) {
      ASSERT_EQ(item->kind, EventBus::Item::Kind::Event);
      const decode::Event& e = item->event->event();
      // Identity and account events have no commit part and are not subject to the collection
      // filter, so only commits are checked.
      if (e.commit()) {
        EXPECT_EQ(e.commit()->collection, "app.example.feed.post");
      }
      // Each event is named by its frame's seq and its place in the frame.
      EXPECT_EQ(item->event->frame_seq(), state.latest_seq());
      // emplace reports false for a pair already in the set, so a repeated position fails the
      // test.
      EXPECT_TRUE(
          positions.emplace(*item->event->frame_seq(), item->event->index_in_frame()).second);
      ++delivered;
    }
  }

  const std::vector<std::uint64_t> received = snapshot(metrics::events_received_total());
  const std::vector<std::uint64_t> emitted = snapshot(metrics::events_emitted_total());
  // These are frames and add up to the 2000 messages: 1933 + 38 + 20 + 8 + 1.
  const std::vector<std::uint64_t> want_received = {1933, 38, 20, 8, 1};
  // These are events, and one commit frame can yield several or none. Identity and account frames
  // give one each, while sync and info frames give none.
  const std::vector<std::uint64_t> want_emitted = {438, 38, 20, 0, 0};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(received[i] - received_before[i], want_received[i]);
    EXPECT_EQ(emitted[i] - emitted_before[i], want_emitted[i]);
  }
  // The commits hold 2087 events in all. The filter keeps 438 and must count the other 1649 as
  // dropped.
  EXPECT_EQ(count(metrics::events_dropped_total(), "translator_filter") - dropped_before,
            2087u - 438u);
  EXPECT_EQ(delivered, 438u + 38u + 20u);
  EXPECT_EQ(state.latest_seq(), metrics::cursor_seq().value());
  EXPECT_GT(*state.latest_seq(), 7845123000);
}

TEST_F(UpstreamSessionStateTest, EventsWithoutSubscriberStillCountAsEmitted) {
  SessionState state = make_state();
  const std::uint64_t before = count(metrics::events_emitted_total(), "identity");
  handle(state, test::identity_frame(3));
  // Emitted counts what was handed to the bus, not what anybody received.
  EXPECT_EQ(count(metrics::events_emitted_total(), "identity") - before, 1u);
}

TEST_F(UpstreamSessionStateTest, PeriodicFlushAtMostOncePerInterval) {
  SessionState state = make_state(5);
  handle(state, test::account_frame(10));
  // One millisecond short of the interval, so nothing may be written yet.
  state.check_flush(t0_ + 4999ms);
  EXPECT_FALSE(std::filesystem::exists(cursor_));

  // Exactly one interval after t0_ is enough; the limit itself counts as due.
  state.check_flush(t0_ + 5s);
  EXPECT_EQ(read_file(cursor_), "10\n");
  EXPECT_EQ(state.flushed_seq(), 10);

  handle(state, test::account_frame(11));
  // Only 4 seconds after the flush at 5s, so frame 11 has to wait until 10s.
  state.check_flush(t0_ + 9s);
  EXPECT_EQ(read_file(cursor_), "10\n");
  state.check_flush(t0_ + 10s);
  EXPECT_EQ(read_file(cursor_), "11\n");

  // Nothing new: no write (the file keeps what someone else put there), yet
  // the interval starts again.
  std::ofstream(cursor_) << "99\n";
  state.check_flush(t0_ + 15s);
  EXPECT_EQ(read_file(cursor_), "99\n");
  handle(state, test::account_frame(12));
  // The check at 15s wrote nothing but restarted the interval, so only 4 seconds have passed. Had
  // it not restarted, 9 seconds would have passed since 10s and 12 would be written here.
  state.check_flush(t0_ + 19s);
  EXPECT_EQ(read_file(cursor_), "99\n");
  state.check_flush(t0_ + 20s);
  EXPECT_EQ(read_file(cursor_), "12\n");

  // A clock that seems to go backwards counts as no time at all.
  handle(state, test::account_frame(13));
  // This is 20 seconds before the last flush. An unsigned or absolute difference would look like a
  // long wait and write 13.
  state.check_flush(t0_);
  EXPECT_EQ(read_file(cursor_), "12\n");

  // Three writes, three records: the check at 15s with nothing new and the ones that were not yet
  // due log nothing.
  EXPECT_EQ(log_.with_message("cursor flushed"),
            (std::vector<std::string>{"DEBUG {\"message\":\"cursor flushed\",\"seq\":10}",
                                      "DEBUG {\"message\":\"cursor flushed\",\"seq\":11}",
                                      "DEBUG {\"message\":\"cursor flushed\",\"seq\":12}"}));
}

TEST_F(UpstreamSessionStateTest, ZeroIntervalFlushesAfterEveryChange) {
  SessionState state = make_state(0);
  // With a zero interval this check is due at once, but there is no number to write, so no file is
  // created.
  state.check_flush(t0_);
  EXPECT_FALSE(std::filesystem::exists(cursor_)) << "no sequence number yet";
  handle(state, test::account_frame(1));
  // The time never advances in this test; a zero interval is due again even when no time has
  // passed.
  state.check_flush(t0_);
  EXPECT_EQ(read_file(cursor_), "1\n");
  handle(state, test::account_frame(2));
  state.check_flush(t0_);
  EXPECT_EQ(read_file(cursor_), "2\n");
}

TEST_F(UpstreamSessionStateTest, LongestIntervalNeverFlushesPeriodically) {
  SessionState state = make_state(std::numeric_limits<std::uint64_t>::max());
  handle(state, test::account_frame(1));
  // The largest interval meets the latest possible time. If converting the interval overflowed to
  // something small or negative, this check would be due and write the file.
  state.check_flush(Clock::time_point::max());
  EXPECT_FALSE(std::filesystem::exists(cursor_));
  // The final flush does not look at the interval, so the number is still saved at the end.
  state.final_flush();
  EXPECT_EQ(read_file(cursor_), "1\n");
}

TEST_F(UpstreamSessionStateTest, FailedFlushIsLoggedAndRetriedAtTheNextCheck) {
  SessionState state = make_state(5);
  handle(state, test::account_frame(10));
  // The flush writes through a temporary file of this name. A directory in its place makes opening
  // it fail, whatever rights the test runs with.
  std::filesystem::create_directory(dir_ / "cursor.cursor.tmp");
  state.check_flush(t0_ + 5s);
  // A failed write must not count as flushed, or number 10 would be seen as saved and not tried
  // again.
  EXPECT_EQ(state.flushed_seq(), std::nullopt);
  EXPECT_EQ(log_.with_message("cursor flush failed"),
            std::vector<std::string>{
                "ERROR {\"message\":\"cursor flush failed\",\"err\":\"Is a directory\"}"});

  std::filesystem::remove(dir_ / "cursor.cursor.tmp");
  // The obstacle is gone, but the next try waits for a full interval from the failed check at 5s.
  state.check_flush(t0_ + 9s);
  EXPECT_FALSE(std::filesystem::exists(cursor_)) << "the failed check restarted the interval";
  // No new frame has arrived since the failure; 10 is written now because it is still unflushed.
  state.check_flush(t0_ + 10s);
  EXPECT_EQ(read_file(cursor_), "10\n");
}

TEST_F(UpstreamSessionStateTest, FinalFlushWritesOnlyWhatIsNew) {
  {
    SessionState state = make_state(3600);
    state.final_flush();
    EXPECT_FALSE(std::filesystem::exists(cursor_)) << "no sequence number seen";
  }
  {
    SessionState state = make_state(0);
    handle(state, test::account_frame(12));
    state.check_flush(t0_);
    // Replacing the content by hand shows whether the final flush writes: 99 survives only if it
    // does not.
    std::ofstream(cursor_) << "99\n";
    state.final_flush();
    EXPECT_EQ(read_file(cursor_), "99\n") << "12 was already written";
    handle(state, test::account_frame(13));
    state.final_flush();
    EXPECT_EQ(read_file(cursor_), "13\n");
  }
  {
    SessionState state = make_state(3600);
    handle(state, test::account_frame(14));
    // Blocks the temporary file as in the failed flush test. The cursor must keep 13 from the
    // previous block, and the failure is logged under its own message.
    std::filesystem::create_directory(dir_ / "cursor.cursor.tmp");
    state.final_flush();
    EXPECT_EQ(read_file(cursor_), "13\n");
    EXPECT_EQ(log_.with_message("final cursor flush failed"),
              std::vector<std::string>{
                  "ERROR {\"message\":\"final cursor flush failed\",\"err\":\"Is a directory\"}"});
  }
  // The single record comes from check_flush with number 12. The final flush that wrote 13 left
  // none.
  EXPECT_EQ(log_.with_message("cursor flushed").size(), 1u) << "final flushes are not logged";
}

// With an event log, every event a subscriber can take is in the log already
// (written, not only buffered), even when the bus wakes its receivers by
// itself, and each message's time is later than the one before although the
// clock stands still.
TEST(UpstreamSessionStateLogged, TheLogHoldsWhatSubscribersTakeAndTimesGoForward) {
  // The 40 events overrun the two small buffers, which brings out the case where the bus wakes its
  // receivers early. The largest holds all of them.
  for (const std::size_t broadcast_buffer : {1, 8, 4096}) {
    SCOPED_TRACE(broadcast_buffer);
    TempDir dir;
    EventBus::Sender bus = *EventBus::create(broadcast_buffer);
    EventBus::Receiver events = bus.subscribe();
    Result<std::unique_ptr<event_log::Log>> log = event_log::Log::open(
        event_log::Settings{dir / "log", std::uint64_t{1} << 30, 0, std::uint64_t{1} << 20},
        "wss://relay.example/", std::nullopt);
    ASSERT_TRUE(log) << log.error().message();
    event_log::Appender appender(**log);
    const WantedSet wanted;
    // The state uses the appender and the appender uses the log, so they are declared in this
    // order and destroyed in reverse.
    SessionState state(dir / "cursor", wanted, bus, 5, Clock::time_point(1000h), &appender);
    std::vector<std::int64_t> times;
    for (std::int64_t seq = 1; seq <= 40; ++seq) {
      // Each frame gets the same receive time, so any difference between event times is made by
      // the state or the log.
      ASSERT_EQ(state.handle_binary(as_bytes(test::account_frame(seq)), test::kFrameTimeUs),
                Next::Continue);
      // wake_subscribers has not been called yet, so whatever is taken here was released by the
      // bus itself.
      while (std::optional<EventBus::Item> item = events.try_next()) {
        // A reader with a small buffer may get items that are not events. They have no event to
        // look at and are passed over.
        if (item->kind != EventBus::Item::Kind::Event) continue;
        const std::int64_t time_us = item->event->event().time_us;
        ASSERT_TRUE((*log)->written_time_us());
        // Checked at the moment the event is taken: the log must already have written up to at
        // least this time.
        EXPECT_LE(time_us, *(*log)->written_time_us());
        times.push_back(time_us);
      }
    }
    state.wake_subscribers();
    while (std::optional<EventBus::Item> item = events.try_next()) {
      if (item->kind == EventBus::Item::Kind::Event) times.push_back(item->event->event().time_us);
    }
    // Only this buffer is sure to keep all 40 events, so only here can the exact count and times
    // be checked.
    if (broadcast_buffer == 4096) {
      ASSERT_EQ(times.size(), 40u);
      for (std::size_t i = 0; i < times.size(); ++i) {
        // The clock stands still, so each event is moved one microsecond past the one before:
        // number 1 gets the frame time itself and number 40 gets it plus 39.
        EXPECT_EQ(times[i], test::kFrameTimeUs + static_cast<std::int64_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace kestrelix::upstream
