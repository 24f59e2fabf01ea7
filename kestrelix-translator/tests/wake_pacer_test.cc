#include "wake_pacer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace kestrelix {
namespace {

using namespace std::chrono_literals;
using Clock = WakePacer::Clock;

TEST(WakePacer, RestsOnlyWhileMessagesComeLessThanAWindowApart) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::chrono::microseconds window;
    std::vector<std::chrono::microseconds> reads;  // after t0
    bool due;
  };
  const Case kCases[] = {
      {"a first message", 2000us, {0us}, false},
      {"two close together", 2000us, {0us, 1999us}, true},
      {"two a window apart", 2000us, {0us, 2000us}, false},
      {"no window", 0us, {0us, 1us}, false},
      {"a window longer than the longest", 10s, {0us, 999ms}, true},
      {"taken as the longest", 10s, {0us, 1000ms}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WakePacer pacer(c.window);
    for (std::chrono::microseconds at : c.reads) pacer.message_read(t0 + at);
    EXPECT_EQ(pacer.rest_due(), c.due);
    if (c.due) {
      EXPECT_EQ(pacer.rest_end(), t0 + c.reads.back() + pacer.window());
    }
  }
}

TEST(WakePacer, AMessageReadSoonAfterARestKeepsResting) {
  const Clock::time_point t0 = Clock::now();
  WakePacer pacer(2ms);
  pacer.message_read(t0);
  pacer.message_read(t0 + 500us);
  ASSERT_TRUE(pacer.rest_due());
  EXPECT_EQ(pacer.rest_end(), t0 + 2500us);
  // Later messages of the same wake-up do not move the rest's end.
  pacer.message_read(t0 + 900us);
  EXPECT_EQ(pacer.rest_end(), t0 + 2500us);
  pacer.rested();
  // Read as the rest ends, more than a window after the last message: it came during the rest.
  pacer.message_read(t0 + 3000us);
  ASSERT_TRUE(pacer.rest_due());
  EXPECT_EQ(pacer.rest_end(), t0 + 5000us);
  pacer.rested();
  // A quiet spell: the next message is handled at once.
  pacer.message_read(t0 + 20ms);
  EXPECT_FALSE(pacer.rest_due());
}

TEST(WakePacer, RestsShortenWhileWakeUpsFindFullBatchesAndLengthenBack) {
  WakePacer pacer(4ms);
  Clock::time_point t = Clock::now();
  // One wake-up that handles `messages`, 1 us apart, then its rest; returns
  // the rest's length.
  const auto wake_up = [&](int messages) {
    const Clock::time_point first = t;
    for (int i = 0; i < messages; ++i) pacer.message_read(t += 1us);
    EXPECT_TRUE(pacer.rest_due());
    const auto rest = pacer.rest_end() - (first + 1us);
    t = std::max(t, pacer.rest_end());
    pacer.rested();
    return std::chrono::duration_cast<std::chrono::microseconds>(rest);
  };
  pacer.message_read(t);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 4000us);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 2000us);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch / 2), 1000us);  // neither full nor short: kept
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 1000us);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 500us);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 250us);
  EXPECT_EQ(wake_up(WakePacer::kFullBatch), 0us);  // shorter than the shortest: none
  EXPECT_EQ(wake_up(1), 0us);
  EXPECT_EQ(wake_up(1), 250us);
  EXPECT_EQ(wake_up(1), 500us);
  EXPECT_EQ(wake_up(1), 1000us);
  EXPECT_EQ(wake_up(1), 2000us);
  EXPECT_EQ(wake_up(1), 4000us);
  EXPECT_EQ(wake_up(1), 4000us);  // never longer than the window
}

TEST(RunPaced, FinishesTheWakeUpThenRestsUntilTheEnd) {
  boost::asio::io_context ctx(1);
  auto work = boost::asio::make_work_guard(ctx);
  WakePacer pacer(30ms);
  Clock::time_point rest_end{};
  Clock::time_point ready_ran{};
  Clock::time_point late_ran{};
  std::thread poster;
  boost::asio::post(ctx, [&] {
    ASSERT_EQ(WakePacer::current(), &pacer);
    const Clock::time_point now = Clock::now();
    pacer.message_read(now - 1ms);
    pacer.message_read(now);
    ASSERT_TRUE(pacer.rest_due());
    rest_end = pacer.rest_end();
    // Posted from another thread while the loop rests: it waits for the rest's end.
    poster = std::thread([&] {
      std::this_thread::sleep_for(1ms);
      boost::asio::post(ctx, [&] {
        late_ran = Clock::now();
        work.reset();
      });
    });
  });
  // Ready when the rest becomes due: it runs before the rest.
  boost::asio::post(ctx, [&] { ready_ran = Clock::now(); });
  run_paced(ctx, pacer);
  poster.join();
  EXPECT_EQ(WakePacer::current(), nullptr);
  EXPECT_LT(ready_ran, late_ran);
  EXPECT_GE(late_ran, rest_end);
  EXPECT_FALSE(pacer.rest_due());
}

TEST(RunPaced, AStopDuringTheWakeUpEndsTheLoopWithoutARest) {
  boost::asio::io_context ctx(1);
  auto work = boost::asio::make_work_guard(ctx);
  WakePacer pacer(10s);
  boost::asio::post(ctx, [&] {
    const Clock::time_point now = Clock::now();
    pacer.message_read(now - 1ms);
    pacer.message_read(now);
  });
  boost::asio::post(ctx, [&] { ctx.stop(); });
  run_paced(ctx, pacer);
  EXPECT_TRUE(pacer.rest_due()) << "the loop rested after the stop";
}

}  // namespace
}  // namespace kestrelix
