// Subscribers connecting and leaving from several threads while events flow;
// its worth is in running it under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "ipc_server/server.h"
#include "ipc_test_util.h"

namespace kestrelix::ipc_server {
namespace {

using test::Client;
using test::numbered;
using namespace std::chrono_literals;

// The time_us of a frame made by test::numbered, or -1.
std::int64_t number_of(const std::string& frame) {
  constexpr std::string_view kKey = R"("time_us":)";
  const std::size_t at = frame.find(kKey);
  if (at == std::string::npos) return -1;
  std::int64_t n = -1;
  std::from_chars(frame.data() + at + kKey.size(), frame.data() + frame.size(), n);
  return n;
}

TEST(IpcServerChurn, SubscribersComeAndGoWhileEventsFlow) {
  kestrelix::test::TempDir dir;
  const std::string path = dir.file("ipc.sock");
  test::Runtime runtime(3);
  Result<EventBus::Sender> bus = EventBus::create(1024);
  ASSERT_TRUE(bus.has_value());
  std::future<Result<void>> server = runtime.serve(path, *bus);

  std::atomic<bool> stop{false};
  std::thread publisher([&stop, sender = *bus]() mutable {
    for (std::int64_t n = 1; !stop.load(); ++n) {
      sender.send(numbered(n));
      if (n % 8 == 0) std::this_thread::sleep_for(50us);
    }
  });

  // Each client checks that what it gets is in publication order; it may
  // have lagged, so numbers may skip but never go back.
  std::atomic<int> broken{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&path, &broken] {
      for (int round = 0; round < 10; ++round) {
        Client client = Client::connect(path);
        if (round % 3 == 2) continue;  // leave without reading
        std::int64_t last = 0;
        for (int i = 0; i < 40; ++i) {
          std::optional<std::string> frame = client.read_frame();
          const std::int64_t n = frame ? number_of(*frame) : -1;
          if (n <= last) {
            ++broken;
            break;
          }
          last = n;
        }
        if (round % 3 == 1) (void)client.read(2);  // leave in the middle of a frame
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop = true;
  publisher.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(server.wait_for(0s), std::future_status::timeout);
  // Every client has left; the next events end the tasks that served them.
  EXPECT_TRUE(test::eventually([&] {
    bus->send(numbered(0));
    return bus->receiver_count() == 0;
  }));
}

}  // namespace
}  // namespace kestrelix::ipc_server
