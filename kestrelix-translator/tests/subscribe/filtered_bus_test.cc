// The event bus's filtered receivers: each takes only what its request
// passes, is woken only for that, and lags only by what it lost of that.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_bus.h"
#include "ipc_server/ipc_test_util.h"
#include "kestrelix/bytes.h"

namespace kestrelix {
namespace {

namespace asio = boost::asio;
using Names = std::vector<std::string>;

using test::numbered;

// A request for the events numbered in `numbers`.
subscribe::Request wanting(std::vector<std::int64_t> numbers) {
  Names dids;
  for (std::int64_t n : numbers) dids.push_back("did:example:" + std::to_string(n));
  return subscribe::Request{std::nullopt, dids, std::nullopt, std::nullopt};
}

EventBus::Sender filtered_bus(std::size_t broadcast_buffer, std::size_t capacity) {
  Result<EventBus::Sender> bus = EventBus::create(broadcast_buffer);
  EXPECT_TRUE(bus);
  EXPECT_TRUE(bus->enable_filters(capacity));
  return std::move(bus).value();
}

void send_range(EventBus::Sender& bus, std::int64_t first, std::int64_t last) {
  for (std::int64_t n = first; n <= last; ++n) bus.send(numbered(n));
}

// What a take yields: the numbers of the events whose frames it took, read
// from each payload's time_us, and the lag it reported.
struct Took {
  std::vector<std::int64_t> numbers;
  std::uint64_t missed = 0;
};

Took take(EventBus::Receiver& receiver, EventBus::Mark until = EventBus::kNoMark) {
  ipc::FrameBurst burst;
  Took out;
  out.missed = receiver.take_frames(burst, until).missed;
  for (const iovec& buffer : burst.buffers()) {
    std::string_view bytes(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
    while (bytes.size() >= 4) {
      const std::uint32_t size = load_u32_le(reinterpret_cast<const std::uint8_t*>(bytes.data()));
      const std::string_view payload = bytes.substr(4, size);
      const std::size_t at = payload.find("\"time_us\":");
      out.numbers.push_back(std::stoll(std::string(payload.substr(at + 10))));
      bytes.remove_prefix(4 + size);
    }
  }
  return out;
}

using Numbers = std::vector<std::int64_t>;

TEST(EventBusFiltered, EachReceiverTakesWhatItsRequestPasses) {
  EventBus::Sender bus = filtered_bus(16, 4);
  EventBus::Receiver all = bus.subscribe();
  std::optional<EventBus::Receiver> odd = bus.subscribe(wanting({1, 3, 5}));
  std::optional<EventBus::Receiver> four = bus.subscribe(wanting({4}));
  std::optional<EventBus::Receiver> none = bus.subscribe(wanting({}));
  ASSERT_TRUE(odd && four && none);
  send_range(bus, 1, 6);
  EXPECT_EQ(take(all).numbers, (Numbers{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(take(*odd).numbers, (Numbers{1, 3, 5}));
  EXPECT_EQ(take(*four).numbers, (Numbers{4}));
  EXPECT_EQ(take(*none).numbers, Numbers{});
  // Taken one at a time through next(), the same.
  send_range(bus, 7, 7);
  send_range(bus, 3, 3);
  std::optional<EventBus::Item> item = odd->try_next();
  ASSERT_TRUE(item && item->kind == EventBus::Item::Kind::Event);
  EXPECT_EQ(item->event->event().time_us, 3);
  EXPECT_FALSE(odd->try_next());
}

TEST(EventBusFiltered, AnEventNobodyWantsIsNotHeld) {
  EventBus::Sender bus = filtered_bus(4, 2);
  std::optional<EventBus::Receiver> one = bus.subscribe(wanting({1}));
  // Far more unwanted events than slots: none of them takes the wanted one's room.
  bus.send(numbered(1));
  send_range(bus, 100, 199);
  EXPECT_EQ(take(*one).numbers, (Numbers{1}));
  EXPECT_EQ(take(*one).missed, 0u);
}

TEST(EventBusFiltered, LagCountsOnlyTheWantedEventsLost) {
  EventBus::Sender bus = filtered_bus(4, 2);
  EventBus::Receiver all = bus.subscribe();  // holds every event, so slots run out
  std::optional<EventBus::Receiver> even = bus.subscribe(wanting({2, 4, 6, 8, 10, 12}));
  std::optional<EventBus::Receiver> rare = bus.subscribe(wanting({11}));
  send_range(bus, 1, 12);  // 1..8 go; of those, 2, 4, 6, 8 were wanted by `even`
  const Took lagged = take(*even);
  EXPECT_EQ(lagged.missed, 4u);
  EXPECT_TRUE(lagged.numbers.empty());  // told first, alone
  EXPECT_EQ(take(*even).numbers, (Numbers{10, 12}));
  // `rare` was lapped many times over without losing what it wanted.
  const Took rare_took = take(*rare);
  EXPECT_EQ(rare_took.missed, 0u);
  EXPECT_EQ(rare_took.numbers, (Numbers{11}));
  EXPECT_EQ(take(all).missed, 8u);
}

TEST(EventBusFiltered, ARefilterDecidesFromItsMarkOn) {
  EventBus::Sender bus = filtered_bus(16, 1);
  std::optional<EventBus::Receiver> r = bus.subscribe(wanting({1, 2}));
  send_range(bus, 1, 3);
  const EventBus::Mark mark = r->refilter(wanting({2, 3}));
  send_range(bus, 1, 3);
  EXPECT_FALSE(r->reached(mark));
  EXPECT_EQ(take(*r, mark).numbers, (Numbers{1, 2}));  // decided by the old request
  EXPECT_TRUE(r->reached(mark));
  EXPECT_EQ(take(*r).numbers, (Numbers{2, 3}));  // by the new one
}

TEST(EventBusFiltered, BitsAreReusedAndTheirEventsLetGo) {
  EventBus::Sender bus = filtered_bus(8, 2);
  std::optional<EventBus::Receiver> a = bus.subscribe(wanting({1}));
  std::optional<EventBus::Receiver> b = bus.subscribe(wanting({1}));
  EXPECT_FALSE(bus.subscribe(wanting({1})));  // every bit in use
  bus.send(numbered(1));
  a.reset();  // the event still waits for b alone
  std::optional<EventBus::Receiver> c = bus.subscribe(wanting({2}));
  ASSERT_TRUE(c);
  send_range(bus, 2, 2);
  // The new owner of a's bit sees neither a's event nor a lag of it.
  const Took took = take(*c);
  EXPECT_EQ(took.missed, 0u);
  EXPECT_EQ(took.numbers, (Numbers{2}));
  EXPECT_EQ(take(*b).numbers, (Numbers{1}));
}

TEST(EventBusFilteredAsync, OnlyAWantedEventOrAnInterruptWakesAReceiver) {
  EventBus::Sender bus = filtered_bus(16, 2);
  EventBus::Receiver all = bus.subscribe();
  std::optional<EventBus::Receiver> r = bus.subscribe(wanting({5}));
  // Destroyed first, with the wait still pending, while the receiver exists.
  asio::io_context ioc;
  int woken = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await r->wait();
          ++woken;
          take(*r);
        }
      },
      asio::detached);
  ioc.poll();
  send_range(bus, 1, 4);
  bus.send(numbered(6), std::nullopt, 0, EventBus::Wake::Later);
  bus.wake();
  ioc.poll();
  EXPECT_EQ(woken, 0);
  bus.send(numbered(5), std::nullopt, 0, EventBus::Wake::Later);
  ioc.poll();
  EXPECT_EQ(woken, 0);  // deferred
  bus.wake();
  ioc.poll();
  EXPECT_EQ(woken, 1);
  r->interrupt();
  ioc.poll();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace kestrelix
