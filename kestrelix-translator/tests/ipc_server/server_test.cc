/*
 * Runs the IPC server on worker threads while the test thread publishes events on a bus and reads
 * the resulting frames from blocking client sockets. Expected bytes are built from the same
 * numbered events that are sent, so a lost, repeated or reordered frame shows up as a mismatch. A
 * client counts as subscribed once the bus reports its receiver, so tests wait for that count
 * before they publish. Log records and the drop counter show what the socket cannot. The last two
 * tests start a new server per case to check which paths it can bind.
 */
#include "ipc_server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc_test_util.h"
#include "metrics/registry.h"

namespace kestrelix::ipc_server {
namespace {

using test::Client;
using test::eventually;
using test::frame_of;
using test::frames_of;
using test::numbered;
using namespace std::chrono_literals;

EventBus::Sender make_bus(std::size_t slots) {
  Result<EventBus::Sender> bus = EventBus::create(slots);
  EXPECT_TRUE(bus.has_value());
  return std::move(bus).value();
}

// Tests compare this counter with a value taken earlier instead of with zero, because drops from
// other tests may already be in it.
std::uint64_t ipc_lag_dropped() { return metrics::events_dropped_total().with("ipc_lag").value(); }

// lstat looks at the entry itself, so a symbolic link at the path does not count as a socket,
// whatever it points to.
bool is_socket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Binds a socket at `path` and closes it, leaving its file behind as a
// stopped service would.
void leave_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled, so the copied path stays NUL-terminated as long as it is shorter
  // than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Members are destroyed in reverse order: runtime_ goes first and joins its threads, so no server
// task can still log or use the socket path when logs_ and dir_ go.
class IpcServerTest : public ::testing::Test {
 protected:
  kestrelix::test::TempDir dir_;
  test::LogCapture logs_;
  test::Runtime runtime_;
};

TEST_F(IpcServerTest, SubscribersGetOnlyEventsPublishedAfterTheyConnect) {
  EventBus::Sender bus = make_bus(256);
  std::future<Result<void>> server = runtime_.serve(dir_.file("ipc.sock"), bus);
  EXPECT_FALSE(bus.send(numbered(0))) << "nobody listens yet: the event is dropped";

  Client first = Client::connect(dir_.file("ipc.sock"));
  // connect succeeds as soon as the kernel has queued the connection, possibly before the server
  // has accepted it and subscribed. An event sent in that gap would never reach this client, so
  // the receiver count is awaited first.
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 1; }));
  first.send("ignored by the server\n");

  ASSERT_TRUE(bus.send(numbered(1)));
  EXPECT_EQ(first.read_frame(), frame_of(numbered(1))) << "no greeting, no earlier event first";

  Client second = Client::connect(dir_.file("ipc.sock"));
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 2; }));
  // These 200 events fit in the 256 slots, so neither subscriber can lag although nothing is read
  // until all have been sent.
  for (int n = 2; n <= 201; ++n) bus.send(numbered(n));
  const std::string want = frames_of(2, 201);
  EXPECT_EQ(first.read(want.size()), want);
  EXPECT_EQ(second.read(want.size()), want);

  EXPECT_EQ(logs_.records("IPC socket listening").size(), 1u);
  EXPECT_EQ(logs_.records("IPC subscriber connected").size(), 2u);
  // A future that is not ready means serve_ipc is still running; the zero wait only polls it.
  EXPECT_EQ(server.wait_for(0s), std::future_status::timeout);
}

TEST_F(IpcServerTest, ClosedSubscriberIsNoticedAtTheNextEventAndEndsAlone) {
  EventBus::Sender bus = make_bus(16);
  std::future<Result<void>> server = runtime_.serve(dir_.file("ipc.sock"), bus);
  Client leaving = Client::connect(dir_.file("ipc.sock"));
  Client staying = Client::connect(dir_.file("ipc.sock"));
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 2; }));
  const std::uint64_t lag_before = ipc_lag_dropped();

  leaving.close();
  // A subscriber accepted after the close shows that the server has run past
  // it: had it been watching the socket, the close would have been seen first.
  Client later = Client::connect(dir_.file("ipc.sock"));
  // The log is awaited here, not the receiver count: connection records are never taken back, so
  // the third appears whether or not the server has noticed the close. The count below then tells
  // the two apart, 3 for unnoticed and 2 for noticed.
  ASSERT_TRUE(eventually([&] { return logs_.records("IPC subscriber connected").size() == 3; }));
  EXPECT_EQ(bus.receiver_count(), 3u) << "nothing is read, so nothing notices the close";

  // Writing this event to the closed socket fails, which is what ends that subscriber and releases
  // its receiver.
  bus.send(numbered(1));
  EXPECT_EQ(staying.read_frame(), frame_of(numbered(1)));
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 2; }));
  bus.send(numbered(2));
  EXPECT_EQ(staying.read_frame(), frame_of(numbered(2)));

  // The receiver's release and the log record are awaited separately, so the test does not depend
  // on which comes first.
  ASSERT_TRUE(eventually([&] { return logs_.records("IPC subscriber gone").size() == 1; }));
  const std::string gone = logs_.records("IPC subscriber gone")[0];
  EXPECT_NE(gone.find(R"("level":"DEBUG")"), std::string::npos) << gone;
  EXPECT_NE(gone.find(R"("err":"Broken pipe")"), std::string::npos) << gone;
  // Events that a departed subscriber never took are not counted as lag.
  EXPECT_EQ(ipc_lag_dropped(), lag_before);
}

// One subscriber stops reading in the middle of a frame too large for the
// socket buffer; the other keeps up. The stalled one loses the oldest events
// and then goes on with the oldest the bus still holds.
TEST_F(IpcServerTest, StalledSubscriberLosesTheOldestEventsAndResumes) {
  // Four slots keep the arithmetic small: of the nine events 2 to 10, the bus still holds 7 to 10
  // at the end, and 9 - 4 = 5 are lost.
  EventBus::Sender bus = make_bus(4);
  std::future<Result<void>> server = runtime_.serve(dir_.file("ipc.sock"), bus);
  Client stalled = Client::connect(dir_.file("ipc.sock"));
  Client reader = Client::connect(dir_.file("ipc.sock"));
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 2; }));
  const std::uint64_t lag_before = ipc_lag_dropped();

  // The padding makes the payload larger than a socket buffer but keeps it under the 4194304-byte
  // frame limit, so the write blocks instead of being refused.
  const decode::Event big = numbered(1, 3'000'000);
  bus.send(big);
  // A readable byte proves that the stalled subscriber has already taken the big event off the
  // bus. Without this wait the later events could overwrite it too, and the lag would not be 5.
  ASSERT_TRUE(stalled.readable_within(test::kWait)) << "its write has begun";
  EXPECT_EQ(reader.read_frame(), frame_of(big));
  for (int n = 2; n <= 10; ++n) {
    ASSERT_TRUE(bus.send(numbered(n))) << "a stalled subscriber never holds up the sender";
    // Reading each frame before the next send keeps this subscriber at most one event behind, so
    // all the lag counted below belongs to the stalled one.
    EXPECT_EQ(reader.read_frame(), frame_of(numbered(n)));
  }

  EXPECT_EQ(stalled.read_frame(), frame_of(big));
  const std::string rest = frames_of(7, 10);
  EXPECT_EQ(stalled.read(rest.size()), rest) << "events 2 to 6 were overwritten";
  EXPECT_EQ(ipc_lag_dropped() - lag_before, 5u);
  const std::vector<std::string> lagged = logs_.records("IPC subscriber lagged");
  // The five lost events make one record, not one each.
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_NE(lagged[0].find(R"("level":"WARN")"), std::string::npos) << lagged[0];
  // The closing brace is part of the match so that a longer number such as 50 does not pass.
  EXPECT_NE(lagged[0].find(R"("lag":5})"), std::string::npos) << lagged[0];
}

TEST_F(IpcServerTest, AbstractSocketServesSubscribers) {
  // The leading NUL selects Linux's abstract namespace, where no file is created. The process id
  // keeps test processes that run at the same time from claiming the same name.
  const std::string name = std::string(1, '\0') + "kestrelix-test-" + std::to_string(::getpid());
  EventBus::Sender bus = make_bus(16);
  std::future<Result<void>> server = runtime_.serve(name, bus);
  Client client = Client::connect(name);
  ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 1; }));
  bus.send(numbered(1));
  EXPECT_EQ(client.read_frame(), frame_of(numbered(1)));
  EXPECT_EQ(server.wait_for(0s), std::future_status::timeout);
}

// What is found at the socket path before the server starts.
TEST(IpcServerPath, EntriesAtThePath) {
  enum class Want { Binds, AddressInUse };
  struct Case {
    std::string_view name;
    // Receives the directory as well as the socket path, so that the link cases can name another
    // file inside it.
    std::function<void(const kestrelix::test::TempDir&, const std::string&)> prepare;
    Want want;
  };
  const auto write_file = [](const std::string& path) { std::ofstream(path) << "x"; };
  const Case kCases[] = {
      {"nothing", [](const kestrelix::test::TempDir&, const std::string&) {}, Want::Binds},
      {"leftover socket",
       [](const kestrelix::test::TempDir&, const std::string& path) { leave_socket_file(path); },
       Want::Binds},
      {"regular file",
       [&](const kestrelix::test::TempDir&, const std::string& path) { write_file(path); },
       Want::Binds},
      {"link to an existing file",
       [](const kestrelix::test::TempDir& dir, const std::string& path) {
         // The link is replaced by the socket, while the file it points to must survive; the check
         // at the end of the loop covers that.
         std::filesystem::create_symlink(dir.file("target"), path);
       },
       Want::Binds},
      {"dangling link",
       [](const kestrelix::test::TempDir& dir, const std::string& path) {
         // The link has no target, yet it still occupies the name, so bind reports the address as
         // in use.
         std::filesystem::create_symlink(dir.file("missing"), path);
       },
       Want::AddressInUse},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kestrelix::test::TempDir dir;
    const std::string path = dir.file("ipc.sock");
    // Written before prepare and in every case, so the link has something to point to and the
    // final check holds for all rows.
    write_file(dir.file("target"));
    c.prepare(dir, path);
    {
      // The inner scope ends the runtime before the path is inspected, so the checks after it
      // describe what a stopped server leaves behind.
      test::Runtime runtime;
      EventBus::Sender bus = make_bus(4);
      std::future<Result<void>> server = runtime.serve(path, bus);
      if (c.want == Want::Binds) {
        Client client = Client::connect(path);
        EXPECT_TRUE(eventually([&] { return bus.receiver_count() == 1; }));
        EXPECT_EQ(server.wait_for(0s), std::future_status::timeout);
      } else {
        std::optional<Result<void>> result = test::ended(server);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().message(), "Address already in use");
      }
    }
    if (c.want == Want::Binds) {
      EXPECT_TRUE(is_socket(path)) << "the socket file outlives the server";
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link is left alone";
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("target"))) << "only the entry goes";
  }
}

TEST(IpcServerPath, PathRules) {
  kestrelix::test::TempDir dir;
  const std::string base = dir.file("");
  // Keeps the unsigned subtraction below from wrapping and leaves at least 107 - 99 = 8 letters
  // for the file name.
  ASSERT_LT(base.size(), 100u);
  // On Linux sun_path holds 108 bytes, so 107 is the longest path that still has room for its NUL.
  // A base of 20 bytes, for example, is filled up with 87 letters.
  const std::string longest = base + std::string(107 - base.size(), 's');
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> error;  // nullopt: the server binds
  };
  // The path with the NUL is built with an explicit length of 9 (4 + 1 + 4), since a plain literal
  // would end at the NUL and test just "kept".
  const Case kCases[] = {
      {"107 bytes", longest, std::nullopt},
      {"108 bytes", longest + "s", "path must be shorter than SUN_LEN"},
      {"interior NUL", base + std::string("kept\0sock", 9),
       "paths must not contain interior null bytes"},
      {"missing directory", base + "missing/ipc.sock", "No such file or directory"},
  };
  // This is the file that the interior-NUL path would name if it were cut at the NUL; it must
  // exist before the loop so that a wrong removal can be seen.
  std::ofstream(base + "kept") << "not the socket";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::Runtime runtime;
    EventBus::Sender bus = make_bus(4);
    std::future<Result<void>> server = runtime.serve(c.path, bus);
    if (!c.error) {
      Client client = Client::connect(c.path);
      EXPECT_TRUE(eventually([&] { return bus.receiver_count() == 1; }));
      // A server that has bound keeps running and has no result to examine; the runtime's
      // destructor stops it at the end of this iteration.
      continue;
    }
    std::optional<Result<void>> result = test::ended(server);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), *c.error);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(base + "kept"))
      << "a path cut at its NUL must not be removed";
}

}  // namespace
}  // namespace kestrelix::ipc_server
