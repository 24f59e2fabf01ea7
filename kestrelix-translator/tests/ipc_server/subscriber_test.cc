// serve_subscriber on one end of a socket pair, started with events already
// waiting on its receiver, so that it takes them as one burst.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <string>

#include "ipc_server/server.h"
#include "ipc_test_util.h"
#include "kestrelix/ipc/frame_writer.h"

namespace kestrelix::ipc_server {
namespace {

using test::Client;
using test::eventually;
using test::frame_of;
using test::frames_of;
using test::numbered;

// Runs serve_subscriber without a listener, so a test decides what is on the receiver before the
// first write. runtime_ is declared last and therefore destroyed first, which stops the tasks
// before the log capture closes its file.
class IpcSubscriberTest : public ::testing::Test {
 protected:
  // Starts serve_subscriber with `events`; returns the client's end.
  Client start(EventBus::Receiver events) {
    boost::asio::local::stream_protocol::socket server(runtime_.context());
    boost::asio::local::stream_protocol::socket client(runtime_.context());
    boost::asio::local::connect_pair(server, client);
    // The coroutine's result is discarded, so tests judge it by the bytes received, the end of the
    // stream and the log.
    boost::asio::co_spawn(runtime_.context(),
                          serve_subscriber(std::move(server), std::move(events)),
                          boost::asio::detached);
    // release takes the descriptor away from the asio socket, leaving Client as the one owner that
    // closes it. Client also switches it back to blocking mode.
    return Client(client.release());
  }

  test::LogCapture logs_;
  test::Runtime runtime_;
};

TEST_F(IpcSubscriberTest, BurstArrivesAsExactFramesAndClosedBusEndsQuietly) {
  // More frames than one gather write takes.
  Result<EventBus::Sender> bus = EventBus::create(1024);
  ASSERT_TRUE(bus.has_value());
  EventBus::Receiver events = bus->subscribe();
  // All 600 events fit in the 1024 slots, so none is overwritten before the subscriber starts.
  for (int n = 1; n <= 600; ++n) bus->send(numbered(n));
  { EventBus::Sender gone = std::move(*bus); }

  // The sender was moved into the scope above and destroyed there, so the bus is already closed;
  // the receiver must still deliver what it holds.
  Client client = start(std::move(events));
  const std::string want = frames_of(1, 600);
  EXPECT_EQ(client.read(want.size()), want);
  EXPECT_TRUE(client.at_end()) << "the bus closed after the last event";
  EXPECT_TRUE(logs_.records("IPC subscriber gone").empty());
}

TEST_F(IpcSubscriberTest, OversizedPayloadEndsTheSubscriberAfterTheFramesBeforeIt) {
  Result<EventBus::Sender> bus = EventBus::create(16);
  ASSERT_TRUE(bus.has_value());
  EventBus::Receiver events = bus->subscribe();
  // The padding alone equals the frame limit, so the JSON around it pushes the payload over.
  const decode::Event oversized = numbered(3, ipc::kMaxFrameBytes);
  // The error reports the payload size, so the 4-byte length prefix is taken off.
  const std::size_t oversized_bytes = frame_of(oversized).size() - 4;
  bus->send(numbered(1));
  bus->send(numbered(2));
  bus->send(oversized);
  // Waits behind the oversized event and must not arrive: the stream has to end after event 2. The
  // bus stays open, so its closing cannot be the cause.
  bus->send(numbered(4));

  Client client = start(std::move(events));
  const std::string want = frames_of(1, 2);
  EXPECT_EQ(client.read(want.size()), want);
  EXPECT_TRUE(client.at_end());
  ASSERT_TRUE(eventually([&] { return logs_.records("IPC subscriber gone").size() == 1; }));
  const std::string want_err = R"("err":"frame )" + std::to_string(oversized_bytes) +
                               R"( bytes exceeds MAX_FRAME_BYTES=4194304")";
  EXPECT_NE(logs_.records("IPC subscriber gone")[0].find(want_err), std::string::npos)
      << logs_.records("IPC subscriber gone")[0];
  EXPECT_TRUE(eventually([&] { return bus->receiver_count() == 0; })) << "its receiver is released";
}

}  // namespace
}  // namespace kestrelix::ipc_server
