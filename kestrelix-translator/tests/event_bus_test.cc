#include "event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/ipc/event_json.h"
#include "kestrelix/ipc/frame_reader.h"
#include "kestrelix/ipc/frame_writer.h"

namespace kestrelix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = EventBus::Item::Kind;

// An identity event that carries `n` as its time, to check order and identity.
decode::Event numbered(std::int64_t n) {
  decode::Event event;
  event.did = "did:example:" + std::to_string(n);
  event.time_us = n;
  event.body = decode::IdentityEvent{std::string(event.did), std::nullopt, n, ""};
  return event;
}

EventBus::Sender make_bus(std::size_t broadcast_buffer) {
  Result<EventBus::Sender> bus = EventBus::create(broadcast_buffer);
  EXPECT_TRUE(bus) << bus.error().message();
  return std::move(bus).value();
}

// The frames of the events numbered first to last, as a subscriber reads them.
std::string frames(std::int64_t first, std::int64_t last) {
  std::string out;
  for (std::int64_t n = first; n <= last; ++n) {
    const std::string payload = ipc::encode_event(numbered(n));
    append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
  }
  return out;
}

// The bytes `burst` would write.
std::string contents(const ipc::FrameBurst& burst) {
  std::string out;
  for (const iovec& buffer : burst.buffers()) {
    out.append(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
  }
  return out;
}

// The numbers of the events whose frames `bytes` holds, read back from each
// payload's time_us.
std::vector<std::int64_t> numbers_in(std::string_view bytes) {
  std::vector<std::int64_t> out;
  ipc::FrameReader frames;
  frames.feed(bytes);
  for (;;) {
    Result<std::optional<std::string_view>> payload = frames.next();
    EXPECT_TRUE(payload);
    if (!payload || !*payload) break;
    const std::size_t at = (*payload)->find("\"time_us\":");
    out.push_back(
        at == std::string_view::npos ? -1 : std::stoll(std::string((*payload)->substr(at + 10))));
  }
  EXPECT_FALSE(frames.has_partial_frame());
  return out;
}

// The number of the event `item` carries; fails the test on anything else.
std::int64_t number_of(const std::optional<EventBus::Item>& item) {
  EXPECT_TRUE(item.has_value());
  if (!item) return -1;
  EXPECT_EQ(item->kind, Kind::Event);
  return item->event ? item->event->event().time_us : -1;
}

TEST(EventBus, CreateRoundsUpToAPowerOfTwo) {
  const std::pair<std::size_t, std::size_t> kCases[] = {{1, 1},       {2, 2},       {3, 4},
                                                        {1024, 1024}, {1025, 2048}, {10000, 16384}};
  for (const auto& [requested, slots] : kCases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(make_bus(requested).capacity(), slots);
  }
}

TEST(EventBus, CreateRejectsSizesItCannotHold) {
  const std::pair<std::size_t, std::string_view> kCases[] = {
      {0, "broadcast_buffer must be at least 1"},
      {EventBus::kMaxBroadcastBuffer + 1,
       "broadcast_buffer 9223372036854775808 exceeds the maximum of 9223372036854775807"},
      {SIZE_MAX,
       "broadcast_buffer 18446744073709551615 exceeds the maximum of 9223372036854775807"},
      // Accepted by the limit, but far beyond what an array can hold.
      {EventBus::kMaxBroadcastBuffer, "cannot allocate 9223372036854775808 event slots"},
  };
  for (const auto& [requested, message] : kCases) {
    SCOPED_TRACE(requested);
    Result<EventBus::Sender> bus = EventBus::create(requested);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().message(), message);
  }
}

TEST(EventBus, SendWithoutReceiverDiscardsTheEvent) {
  EventBus::Sender bus = make_bus(4);
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.send(numbered(1)));
  {
    EventBus::Receiver receiver = bus.subscribe();
    EXPECT_EQ(bus.receiver_count(), 1u);
    EXPECT_EQ(receiver.try_next(), std::nullopt) << "the discarded event is not held";
    EXPECT_TRUE(bus.send(numbered(2)));
    EXPECT_EQ(number_of(receiver.try_next()), 2);
  }
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.send(numbered(3)));
}

TEST(EventBus, SubscriberSeesOnlyLaterEventsInOrder) {
  EventBus::Sender bus = make_bus(8);
  EventBus::Receiver early = bus.subscribe();
  bus.send(numbered(1));
  bus.send(numbered(2));
  EventBus::Receiver late = bus.subscribe();
  bus.send(numbered(3));
  for (std::int64_t want : {1, 2, 3}) EXPECT_EQ(number_of(early.try_next()), want);
  EXPECT_EQ(number_of(late.try_next()), 3);
  EXPECT_EQ(early.try_next(), std::nullopt);
  EXPECT_EQ(late.try_next(), std::nullopt);
}

TEST(EventBus, EveryReceiverGetsTheSameEvent) {
  EventBus::Sender bus = make_bus(2);
  EventBus::Receiver a = bus.subscribe();
  EventBus::Receiver b = bus.subscribe();
  bus.send(numbered(7));
  std::optional<EventBus::Item> from_a = a.try_next();
  std::optional<EventBus::Item> from_b = b.try_next();
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(from_a->event, from_b->event) << "one shared, immutable copy";
  EXPECT_EQ(from_a->event->event(), numbered(7));
}

// The bus lets an event go as soon as no receiver still wants it: the last
// to take it (or to leave without it) drops the bus's reference.
TEST(EventBus, AnEventIsFreedOnceEveryReceiverHasIt) {
  EventBus::Sender bus = make_bus(8);
  std::optional<EventBus::Receiver> a = bus.subscribe();
  std::optional<EventBus::Receiver> b = bus.subscribe();
  bus.send(numbered(1));
  bus.send(numbered(2));
  EventBus::Receiver late = bus.subscribe();  // wants neither
  std::weak_ptr<const PublishedEvent> first = a->try_next()->event;
  EXPECT_FALSE(first.expired()) << "b still wants it";
  std::weak_ptr<const PublishedEvent> second = a->try_next()->event;
  std::optional<EventBus::Item> from_b = b->try_next();
  ASSERT_TRUE(from_b);
  EXPECT_FALSE(first.expired()) << "b's item holds it";
  from_b.reset();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired()) << "b has not taken it yet";
  b.reset();
  EXPECT_TRUE(second.expired()) << "b left without it";
  // Freeing early changes nothing else: the slots count as held until reused.
  for (std::int64_t i = 3; i <= 11; ++i) bus.send(numbered(i));
  for (EventBus::Receiver* receiver : {&*a, &late}) {
    std::optional<EventBus::Item> lag = receiver->try_next();
    ASSERT_TRUE(lag);
    ASSERT_EQ(lag->kind, Kind::Lagged);
    EXPECT_EQ(lag->missed, 1u);
    EXPECT_EQ(number_of(receiver->try_next()), 4);
  }
}

// Every receiver gets the same event, its JSON encoded once and held once:
// the payload is a view into the frame that the subscribers write.
TEST(EventBus, PayloadIsEncodedOnceAndShared) {
  EventBus::Sender bus = make_bus(2);
  EventBus::Receiver a = bus.subscribe();
  EventBus::Receiver b = bus.subscribe();
  EventBus::Receiver framing = bus.subscribe();
  bus.send(numbered(5));
  const EventPtr event = a.try_next()->event;
  const std::string_view first = event->payload();
  EXPECT_EQ(first, ipc::encode_event(numbered(5)));
  EXPECT_EQ(b.try_next()->event->payload().data(), first.data());
  ipc::FrameBurst burst;
  framing.take_frames(burst);
  ASSERT_EQ(burst.buffers().size(), 1u);
  EXPECT_EQ(static_cast<const char*>(burst.buffers()[0].iov_base) + ipc::kLengthPrefixBytes,
            first.data());
}

// The record of a commit lives on only in the payload.
TEST(EventBus, CommitRecordIsKeptOnlyInThePayload) {
  decode::Event event;
  event.did = "did:example:a";
  event.body = decode::CommitEvent{
      "rev1",       decode::Operation::Create,           "app.example.post", "k1",
      "bafyrecord", decode::JsonText{R"({"text":"hi"})"}};
  const std::string expected = ipc::encode_event(event);
  EventBus::Sender bus = make_bus(2);
  EventBus::Receiver receiver = bus.subscribe();
  bus.send(event);
  const EventPtr sent = receiver.try_next()->event;
  EXPECT_EQ(sent->payload(), expected);
  EXPECT_NE(expected.find("\"text\":\"hi\""), std::string::npos);
  EXPECT_FALSE(sent->event().commit()->record.has_value());
  EXPECT_EQ(sent->event().commit()->collection, "app.example.post");
}

TEST(EventBus, LagReportsTheExactNumberMissed) {
  struct Case {
    std::size_t broadcast_buffer;
    std::int64_t sent;
    std::uint64_t missed;  // 0: no lag report
  };
  const Case kCases[] = {
      {4, 4, 0}, {4, 5, 1},         {4, 11, 7},        {1, 1, 0},
      {1, 3, 2}, {10000, 16384, 0}, {10000, 16385, 1}, {10000, 40000, 40000 - 16384},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.broadcast_buffer << " slots, " << c.sent << " sent");
    EventBus::Sender bus = make_bus(c.broadcast_buffer);
    EventBus::Receiver receiver = bus.subscribe();
    for (std::int64_t i = 0; i < c.sent; ++i) bus.send(numbered(i));
    std::int64_t want = 0;
    if (c.missed != 0) {
      std::optional<EventBus::Item> lag = receiver.try_next();
      ASSERT_TRUE(lag);
      ASSERT_EQ(lag->kind, Kind::Lagged);
      EXPECT_EQ(lag->missed, c.missed);
      want = static_cast<std::int64_t>(c.missed);
    }
    for (; want < c.sent; ++want) {
      std::optional<EventBus::Item> item = receiver.try_next();
      ASSERT_TRUE(item && item->kind == Kind::Event) << "at " << want;
      ASSERT_EQ(item->event->event().time_us, want);
    }
    EXPECT_EQ(receiver.try_next(), std::nullopt);
  }
}

TEST(EventBus, ByteBudgetLetsTheOldestGoEarly) {
  // Events 0 to 9 encode to the same number of bytes.
  const std::size_t one = ipc::encode_event(numbered(0)).size();
  struct Case {
    std::size_t budget;
    std::int64_t sent;
    std::uint64_t missed;
  };
  const Case kCases[] = {
      {3 * one, 3, 0},      // exactly at the budget
      {3 * one, 6, 3},      // the slots had room, the bytes did not
      {3 * one - 1, 3, 1},  // one byte short
      {1, 4, 3},            // an event above the whole budget is still held, alone
      {100 * one, 10, 2},   // the slot count binds first
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.budget << " bytes, " << c.sent << " sent");
    Result<EventBus::Sender> bus = EventBus::create(8, c.budget);
    ASSERT_TRUE(bus);
    EventBus::Receiver receiver = bus->subscribe();
    for (std::int64_t i = 0; i < c.sent; ++i) bus->send(numbered(i));
    if (c.missed != 0) {
      std::optional<EventBus::Item> lag = receiver.try_next();
      ASSERT_TRUE(lag);
      ASSERT_EQ(lag->kind, Kind::Lagged);
      EXPECT_EQ(lag->missed, c.missed);
    }
    for (std::int64_t want = static_cast<std::int64_t>(c.missed); want < c.sent; ++want) {
      EXPECT_EQ(number_of(receiver.try_next()), want);
    }
    EXPECT_EQ(receiver.try_next(), std::nullopt);
  }
}

TEST(EventBus, WrapsAroundWithoutLossWhileTheReceiverKeepsUp) {
  EventBus::Sender bus = make_bus(4);
  EventBus::Receiver receiver = bus.subscribe();
  std::int64_t sent = 0;
  std::int64_t taken = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 1 + round % 4; ++i) bus.send(numbered(sent++));
    while (std::optional<EventBus::Item> item = receiver.try_next()) {
      ASSERT_EQ(item->kind, Kind::Event);
      ASSERT_EQ(item->event->event().time_us, taken++);
    }
  }
  EXPECT_EQ(taken, sent);
  EXPECT_GT(sent, 4 * 4) << "the slots were reused many times";
}

TEST(EventBus, ClosedOnceEverySenderIsGoneAndAllIsTaken) {
  std::optional<EventBus::Sender> bus = make_bus(4);
  std::optional<EventBus::Sender> copy = *bus;
  EventBus::Receiver receiver = bus->subscribe();
  bus->send(numbered(1));
  bus.reset();
  EXPECT_EQ(number_of(receiver.try_next()), 1);
  EXPECT_EQ(receiver.try_next(), std::nullopt) << "a sender is still alive";
  copy->send(numbered(2));
  copy.reset();
  EXPECT_EQ(number_of(receiver.try_next()), 2) << "held events come before closed";
  for (int i = 0; i < 2; ++i) {
    std::optional<EventBus::Item> item = receiver.try_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, Kind::Closed);
  }
}

TEST(EventBus, MovedHandlesKeepTheirCounts) {
  EventBus::Sender bus = make_bus(2);
  EventBus::Receiver first = bus.subscribe();
  EventBus::Receiver second = std::move(first);
  EXPECT_EQ(bus.receiver_count(), 1u);
  EventBus::Receiver third = bus.subscribe();
  third = std::move(second);
  EXPECT_EQ(bus.receiver_count(), 1u);
  EventBus::Sender moved = std::move(bus);
  EXPECT_TRUE(moved.send(numbered(1)));
  EXPECT_EQ(number_of(third.try_next()), 1);
}

// take_frames yields what next() would, as frames: the lag first, then the
// events in order until the burst is full, then closed once all is taken.
TEST(EventBus, TakeFramesYieldsWhatNextWould) {
  struct Take {
    std::uint64_t missed;
    std::int64_t first;  // the frames of events first to last; none when last < first
    std::int64_t last;
    bool closed;
  };
  struct Case {
    std::string name;
    std::size_t broadcast_buffer;
    std::int64_t sent;
    bool close;
    std::vector<Take> takes;
  };
  constexpr auto kFull = static_cast<std::int64_t>(ipc::FrameBurst::kMaxFrames);
  const Case kCases[] = {
      {"in order", 8, 3, false, {{0, 0, 2, false}, {0, 0, -1, false}}},
      {"nothing sent", 8, 0, false, {{0, 0, -1, false}}},
      {"lag first", 4, 7, false, {{3, 3, 6, false}}},
      {"closed after the rest", 8, 2, true, {{0, 0, 1, true}, {0, 0, -1, true}}},
      {"a full burst leaves the rest",
       1024,
       kFull + 44,
       true,
       {{0, 0, kFull - 1, false}, {0, kFull, kFull + 43, true}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<EventBus::Sender> bus = make_bus(c.broadcast_buffer);
    EventBus::Receiver receiver = bus->subscribe();
    for (std::int64_t i = 0; i < c.sent; ++i) bus->send(numbered(i));
    if (c.close) bus.reset();
    for (const Take& want : c.takes) {
      ipc::FrameBurst burst;
      EventBus::Taken taken = receiver.take_frames(burst);
      EXPECT_EQ(taken.missed, want.missed);
      EXPECT_EQ(taken.closed, want.closed);
      EXPECT_FALSE(taken.refused);
      EXPECT_TRUE(contents(burst) == frames(want.first, want.last));
    }
  }
}

TEST(EventBus, TakeFramesStopsAtAnEventItMayNotWrite) {
  EventBus::Sender bus = make_bus(8);
  EventBus::Receiver receiver = bus.subscribe();
  decode::Event oversized = numbered(1);
  oversized.did = std::string(oversized.did) + std::string(ipc::kMaxFrameBytes, 'x');
  const std::size_t oversized_bytes = ipc::encode_event(oversized).size();
  bus.send(numbered(0));
  bus.send(oversized);
  bus.send(numbered(2));
  ipc::FrameBurst burst;
  EventBus::Taken taken = receiver.take_frames(burst);
  ASSERT_TRUE(taken.refused);
  EXPECT_EQ(taken.refused->message(),
            "frame " + std::to_string(oversized_bytes) + " bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(contents(burst), frames(0, 0));
  ipc::FrameBurst rest;
  taken = receiver.take_frames(rest);
  EXPECT_FALSE(taken.refused) << "the refused event was taken";
  EXPECT_EQ(contents(rest), frames(2, 2));
}

// A receiver that takes frames holds their bytes, never the events: the last
// receiver to take an event still frees it, and the frames outlive it.
TEST(EventBus, FramesOutliveTheEventsTheyCameFrom) {
  EventBus::Sender bus = make_bus(8);
  EventBus::Receiver by_frames = bus.subscribe();
  EventBus::Receiver by_items = bus.subscribe();
  bus.send(numbered(1));
  ipc::FrameBurst burst;
  by_frames.take_frames(burst);
  std::optional<EventBus::Item> item = by_items.try_next();
  ASSERT_TRUE(item);
  std::weak_ptr<const PublishedEvent> event = item->event;
  item.reset();
  EXPECT_TRUE(event.expired());
  for (std::int64_t n = 2; n < 20; ++n) bus.send(numbered(n));
  EXPECT_EQ(contents(burst), frames(1, 1));
}

// Runs `ioc` until `done` is ready or five seconds pass.
template <class T>
T run_until(asio::io_context& ioc, std::future<T>& done) {
  for (int i = 0; i < 500 && done.wait_for(0s) != std::future_status::ready; ++i) {
    ioc.run_for(10ms);
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "timed out";
  return done.wait_for(0s) == std::future_status::ready ? done.get() : T{};
}

TEST(EventBusAsync, WaitingReceiverResumesOnItsOwnExecutor) {
  asio::io_context ioc;
  EventBus::Sender bus = make_bus(4);
  std::promise<bool> resumed_at_home;
  std::future<bool> done = resumed_at_home.get_future();
  asio::co_spawn(
      ioc,
      [&, receiver = bus.subscribe()]() mutable -> asio::awaitable<void> {
        EventBus::Item item = co_await receiver.next();
        EXPECT_EQ(item.kind, Kind::Event);
        resumed_at_home.set_value(ioc.get_executor().running_in_this_thread());
      },
      asio::detached);
  ioc.poll();  // the receiver is now waiting
  std::thread sender([&] { bus.send(numbered(1)); });
  EXPECT_TRUE(run_until(ioc, done));
  sender.join();
}

TEST(EventBusAsync, WaitingReceiverSeesClosedWhenTheLastSenderGoes) {
  asio::io_context ioc;
  std::optional<EventBus::Sender> bus = make_bus(4);
  std::promise<Kind> got;
  std::future<Kind> done = got.get_future();
  asio::co_spawn(
      ioc,
      [&, receiver = bus->subscribe()]() mutable -> asio::awaitable<void> {
        got.set_value((co_await receiver.next()).kind);
      },
      asio::detached);
  ioc.poll();
  bus.reset();
  EXPECT_EQ(run_until(ioc, done), Kind::Closed);
}

// A send with Wake::Later leaves a waiting receiver asleep until wake(), or
// until enough such sends pile up: at most kMaxDeferredWakes, and never more
// than half the slots, so that deferring cannot make an idle receiver lag.
TEST(EventBusAsync, DeferredWakesReachAWaitingReceiverInOneGo) {
  struct Case {
    std::size_t broadcast_buffer;
    std::size_t woken_after;  // deferred sends that wake by themselves; 0: only wake() does
  };
  const Case kCases[] = {{4096, EventBus::kMaxDeferredWakes}, {8, 4}, {2, 1}, {1, 1}, {4096, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "broadcast_buffer " << c.broadcast_buffer);
    asio::io_context ioc;
    EventBus::Sender bus = make_bus(c.broadcast_buffer);
    std::vector<std::int64_t> taken;
    int wake_ups = 0;
    asio::co_spawn(
        ioc,
        [&, receiver = bus.subscribe()]() mutable -> asio::awaitable<void> {
          for (;;) {
            EventBus::Item item = co_await receiver.next();
            if (item.kind != Kind::Event) co_return;
            ++wake_ups;
            taken.push_back(item.event->event().time_us);
            while (std::optional<EventBus::Item> more = receiver.try_next()) {
              taken.push_back(more->event->event().time_us);
            }
          }
        },
        asio::detached);
    ioc.poll();  // the receiver is now waiting
    const std::size_t quiet = c.woken_after == 0 ? 3 : c.woken_after - 1;
    for (std::size_t i = 0; i < quiet; ++i) {
      bus.send(numbered(static_cast<std::int64_t>(i)), std::nullopt, 0, EventBus::Wake::Later);
    }
    ioc.poll();
    EXPECT_TRUE(taken.empty());
    if (c.woken_after == 0) {
      bus.wake();
    } else {
      bus.send(numbered(static_cast<std::int64_t>(quiet)), std::nullopt, 0, EventBus::Wake::Later);
    }
    ioc.poll();
    EXPECT_EQ(wake_ups, 1);
    EXPECT_EQ(taken.size(), c.woken_after == 0 ? quiet : c.woken_after);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i], static_cast<std::int64_t>(i));
    }
  }
}

// wait() returns once next() would return at once: not on a wake-up that
// brings nothing new, but on an event or on closing.
TEST(EventBusAsync, WaitEndsWhenAnItemIsReady) {
  for (const bool by_closing : {false, true}) {
    SCOPED_TRACE(by_closing ? "closed" : "event");
    asio::io_context ioc;
    std::optional<EventBus::Sender> bus = make_bus(4);
    bool waited = false;
    EventBus::Receiver receiver = bus->subscribe();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await receiver.wait();
          waited = true;
        },
        asio::detached);
    ioc.poll();
    bus->wake();
    ioc.poll();
    EXPECT_FALSE(waited);
    if (by_closing) {
      bus.reset();
    } else {
      bus->send(numbered(1), std::nullopt, 0, EventBus::Wake::Now);
    }
    ioc.poll();
    EXPECT_TRUE(waited);
    ipc::FrameBurst burst;
    EXPECT_EQ(receiver.take_frames(burst).closed, by_closing);
    EXPECT_EQ(contents(burst), by_closing ? "" : frames(1, 1));
  }
}

// Shutdown destroys a receiver that is still waiting, with its coroutine.
TEST(EventBusAsync, DestroyingTheContextEndsAPendingWait) {
  EventBus::Sender bus = make_bus(4);
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [receiver = bus.subscribe()]() mutable -> asio::awaitable<void> {
          co_await receiver.next();
          ADD_FAILURE() << "nothing was sent";
        },
        asio::detached);
    ioc.poll();
    EXPECT_EQ(bus.receiver_count(), 1u);
  }
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.send(numbered(1)));
}

// Several threads send while receivers on a thread pool take, as items or as
// frames; every receiver accounts for every event, taken or reported missed,
// and sees each sender's events in order. Meant for the thread sanitizer as
// much as for the counts: the frame takers read the bytes the senders wrote.
TEST(EventBusAsync, ManySendersAndReceiversAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 6;
  constexpr int kFrameReceivers = 2;
  constexpr std::int64_t kPerSender = 5000;
  asio::thread_pool pool(4);
  std::optional<EventBus::Sender> bus = make_bus(64);

  struct Tally {
    std::uint64_t taken = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
    bool payloads_ok = true;
    std::vector<std::int64_t> last = std::vector<std::int64_t>(kSenders, -1);  // by sender

    // Counts the event numbered n, which must come after its sender's last.
    void took(std::int64_t n) {
      ++taken;
      if (n < 0) {
        payloads_ok = false;
        return;
      }
      std::int64_t& previous = last[n / kPerSender];
      in_order = in_order && n > previous;
      previous = n;
    }
  };
  std::vector<std::promise<Tally>> tallies(kReceivers + kFrameReceivers);
  std::vector<std::future<Tally>> results;
  for (int r = 0; r < kReceivers; ++r) {
    results.push_back(tallies[r].get_future());
    asio::co_spawn(
        pool,
        [receiver = bus->subscribe(), &out = tallies[r]]() mutable -> asio::awaitable<void> {
          Tally tally;
          for (;;) {
            EventBus::Item item = co_await receiver.next();
            if (item.kind == Kind::Closed) break;
            if (item.kind == Kind::Lagged) {
              tally.missed += item.missed;
              continue;
            }
            tally.payloads_ok = tally.payloads_ok && !item.event->payload().empty();
            tally.took(item.event->event().time_us);
            // Drains in bursts too, as the IPC subscribers do.
            while (std::optional<EventBus::Item> more = receiver.try_next()) {
              if (more->kind == Kind::Event) {
                tally.took(more->event->event().time_us);
              } else if (more->kind == Kind::Lagged) {
                tally.missed += more->missed;
              } else {
                break;
              }
            }
          }
          out.set_value(tally);
        },
        asio::detached);
  }
  for (int r = kReceivers; r < kReceivers + kFrameReceivers; ++r) {
    results.push_back(tallies[r].get_future());
    asio::co_spawn(
        pool,
        [receiver = bus->subscribe(), &out = tallies[r]]() mutable -> asio::awaitable<void> {
          Tally tally;
          for (bool closed = false; !closed;) {
            co_await receiver.wait();
            ipc::FrameBurst burst;
            const EventBus::Taken taken = receiver.take_frames(burst);
            tally.missed += taken.missed;
            closed = taken.closed;
            for (const std::int64_t n : numbers_in(contents(burst))) tally.took(n);
          }
          out.set_value(tally);
        },
        asio::detached);
  }

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, handle = *bus]() mutable {
      for (std::int64_t i = 0; i < kPerSender; ++i) {
        EXPECT_TRUE(handle.send(numbered(s * kPerSender + i)));
        // Pauses now and then let the receivers catch up and wait.
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  bus.reset();
  for (std::thread& t : senders) t.join();

  for (std::future<Tally>& result : results) {
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    const Tally tally = result.get();
    EXPECT_EQ(tally.taken + tally.missed, std::uint64_t{kSenders} * kPerSender);
    EXPECT_TRUE(tally.in_order);
    EXPECT_TRUE(tally.payloads_ok);
  }
  pool.join();
}

}  // namespace
}  // namespace kestrelix
