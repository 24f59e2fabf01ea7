/*
 * Checks how events are read back from the event log from a given position, and how the position
 * to resume from is tracked and saved. A Start is a time and a count of that message's events
 * already handled; no count means the whole message is done. LogFeed starts from such a point,
 * AckedPoint works one out from the answers received, and store_acked and load_acked carry it
 * through a file.
 */
#include "nats/log_feed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "event_log/fixture.h"
#include "nats/acked_point.h"

namespace kestrelix::nats {
namespace {

using namespace event_log::fixture;
using subscribe::Start;

// What the feed yields until its end, one line each: an event as
// "TIME_US#INDEX seq S before T:K", a gap as "gap A..B missed N".
std::vector<std::string> feed_lines(LogFeed& feed, std::optional<std::int64_t> until_us) {
  std::vector<std::string> out;
  // The bound on steps ends the loop even if the feed never yields End, so a broken feed fails the
  // comparison instead of hanging the test.
  for (int n = 0; n < 1000; ++n) {
    Result<LogFeed::Step> step = feed.next(until_us);
    if (!step) {
      ADD_FAILURE() << step.error().message();
      break;
    }
    if (step->kind == LogFeed::Step::Kind::End) break;
    if (step->kind == LogFeed::Step::Kind::Gap) {
      // Gap bounds are printed in microseconds past kBaseUs, event times below in whole seconds.
      out.push_back("gap " + std::to_string(step->after_us - kBaseUs) + ".." +
                    std::to_string(step->before_us - kBaseUs) + " missed " +
                    std::to_string(step->missed_events));
      continue;
    }
    out.push_back(std::to_string((step->before.time_us - kBaseUs) / kSecondUs) + "#" +
                  std::to_string(step->event->index) + " seq " +
                  std::to_string(step->seq.value_or(-1)) + " before " +
                  std::to_string(*step->before.handled));
  }
  return out;
}

TEST(NatsLogFeed, StartsAfterAPointAndStopsWhereAsked) {
  test::TempDir dir;
  std::unique_ptr<event_log::Log> log = open_log(settings_in(dir));
  ASSERT_TRUE(log);
  // Message i has i % 4 events, indexed 1, 3, 5.
  write_each(*log, {numbered(1), numbered(2), numbered(3), numbered(4), numbered(5)});
  const auto at = [](int i) { return kBaseUs + i * kSecondUs; };
  struct Case {
    std::string name;
    // The count is of events, not of index values: message 3 has indexes 1, 3, 5, so a start of
    // {at(3), 2} goes on with index 5.
    Start start;
    // Inclusive: with at(3), message 3 is still yielded and message 5 is not.
    std::optional<std::int64_t> until_us;
    std::vector<std::string> want;
  };
  // Message 4 has no events (4 % 4 is 0), so the feed goes from 3 to 5 without a line for it.
  const Case kCases[] = {
      {"after a whole message",
       {at(2), std::nullopt},
       std::nullopt,
       {"3#1 seq 3 before 0", "3#3 seq 3 before 1", "3#5 seq 3 before 2", "5#1 seq 5 before 0"}},
      {"inside a message", {at(3), 2}, std::nullopt, {"3#5 seq 3 before 2", "5#1 seq 5 before 0"}},
      {"a message's start",
       {at(2), 0},
       at(3),
       {"2#1 seq 2 before 0", "2#3 seq 2 before 1", "3#1 seq 3 before 0", "3#3 seq 3 before 1",
        "3#5 seq 3 before 2"}},
      {"more handled than the message had", {at(3), 9}, std::nullopt, {"5#1 seq 5 before 0"}},
      {"the live end", {at(5), std::nullopt}, std::nullopt, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogFeed feed(*log, c.start);
    EXPECT_EQ(feed_lines(feed, c.until_us), c.want);
  }
}

TEST(NatsLogFeed, NamesWhatTheLogDoesNotHold) {
  test::TempDir dir;
  const event_log::Settings s = settings_in(dir, 65536);
  {
    // The inner scope closes this log. Opening it again below puts message 2 in a later segment,
    // so deleting the first one takes away message 1 alone.
    std::unique_ptr<event_log::Log> log = open_log(s);
    ASSERT_TRUE(log);
    write_each(*log, {numbered(1)});
  }
  std::unique_ptr<event_log::Log> log = open_log(s);
  ASSERT_TRUE(log);
  write_each(*log, {numbered(2)});
  // The first segment goes before the feed gets there.
  LogFeed feed(*log, Start{kBaseUs + kSecondUs - 1, std::nullopt});
  std::filesystem::remove(segment_files(s).front());
  EXPECT_EQ(feed_lines(feed, std::nullopt),
            (std::vector<std::string>{"gap 999999..2000000 missed 0", "2#1 seq 2 before 0",
                                      "2#3 seq 2 before 1"}));
}

TEST(NatsAckedPoint, StandsBeforeTheOldestEventNotAnswered) {
  AckedPoint point;
  EXPECT_EQ(point.point(), std::nullopt);
  point.start_at(Start{100, std::nullopt});
  EXPECT_EQ(point.point(), (Start{100, std::nullopt}));
  const std::uint64_t first = point.hand(Start{101, 0});
  const std::uint64_t second = point.hand(Start{101, 1});
  // Nothing has to answer for this position, so it does not hold the point back: once first and
  // second are done, the point goes straight to {102, 0}.
  point.pass(Start{101, 2});
  const std::uint64_t third = point.hand(Start{102, 0});
  EXPECT_EQ(point.point(), (Start{101, 0}));
  point.done(second);  // answered out of order: the first still waits
  EXPECT_EQ(point.point(), (Start{101, 0}));
  point.done(first);
  EXPECT_EQ(point.point(), (Start{102, 0}));
  // With nothing left waiting, the point moves past the last event handed out: {102, 0} plus that
  // one event is {102, 1}.
  point.done(third);
  EXPECT_EQ(point.point(), (Start{102, 1}));
}

TEST(NatsAckedFile, KeepsAPointAndRefusesAnythingElse) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / kAckedFileName;
  // An absent file is a success without a value, whereas a file whose text is no position is an
  // error.
  Result<std::optional<Start>> none = load_acked(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  struct Case {
    Start stored;
    Start loaded;
  };
  // A whole message handled is kept as the next one's start.
  const Case kCases[] = {{{1700, 3}, {1700, 3}}, {{1700, std::nullopt}, {1701, 0}}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(store_acked(path, c.stored));
    // Checks the text itself, since storing and loading could agree on a wrong format: {1700,
    // nullopt} must be written as 1701:0.
    EXPECT_EQ(test::read_file(path),
              std::to_string(c.loaded.time_us) + ":" + std::to_string(*c.loaded.handled) + "\n");
    Result<std::optional<Start>> loaded = load_acked(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.loaded);
  }
  // A valid beginning is not enough: 1700:1 followed by more text is refused too.
  for (const std::string text : {"", "1700", "x:1\n", "1700:1 extra\n"}) {
    write_bytes(path, text);
    Result<std::optional<Start>> loaded = load_acked(path);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().message(), path.string() + " does not hold a position TIME_US:COUNT");
  }
}

}  // namespace
}  // namespace kestrelix::nats
