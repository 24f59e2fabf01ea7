// The tap as a process, against a Unix socket served by the test: lines,
// filters, the count, pretty lines, the summary and the failures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kestrelix/bytes.h"
#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::tools {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr std::string_view kPost =
    R"({"did":"did:example:a","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"create","collection":"app.example.feed.post","rkey":"3k1","cid":"bafy","record":{"text":"hello"}}})";
constexpr std::string_view kLike =
    R"({"did":"did:example:b","time_us":1740830400124000,"kind":"commit","commit":{"rev":"3l","operation":"delete","collection":"app.example.feed.like","rkey":"3k2"}})";
constexpr std::string_view kIdentity =
    R"({"did":"did:example:c","time_us":1740830400125000,"kind":"identity","identity":{"seq":7,"did":"did:example:c","time":"t","handle":"c.example.net"}})";
constexpr std::string_view kAccount =
    R"({"did":"did:example:d","time_us":1740830400126000,"kind":"account","account":{"seq":8,"did":"did:example:d","time":"","active":true}})";

std::string frame(std::string_view payload) {
  std::string out;
  append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// A listening Unix socket that serves one client from a thread: writes the
// given bytes in small pieces, then either closes or waits (bounded) for the
// client to leave.
class UnixServer {
 public:
  explicit UnixServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  ~UnixServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void serve(std::string bytes, bool close_after) {
    thread_ = std::thread([this, bytes = std::move(bytes), close_after] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      for (std::size_t at = 0; at < bytes.size();) {  // odd pieces split frames anywhere
        const std::size_t n = std::min<std::size_t>(7, bytes.size() - at);
        if (::send(client, bytes.data() + at, n, MSG_NOSIGNAL) <= 0) break;
        at += n;
      }
      if (!close_after) {
        pollfd c{client, POLLIN, 0};
        char byte = 0;
        while (::poll(&c, 1, 10000) == 1 && ::recv(client, &byte, 1, 0) > 0) {
        }
      }
      ::close(client);
    });
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

class TapProcess : public ::testing::Test {
 protected:
  std::string socket_path() const { return (dir_.path() / "events.sock").string(); }

  std::unique_ptr<ChildProcess> tap(std::vector<std::string> args) {
    std::vector<std::string> argv{KESTRELIX_TAP_BIN, "--socket", socket_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, dir_.path(), "tap" + std::to_string(runs_++));
  }

  static std::string all_frames() {
    return frame(kPost) + frame(kLike) + frame(kIdentity) + frame(kAccount);
  }

  kestrelix::test::TempDir dir_;
  int runs_ = 0;
};

TEST_F(TapProcess, PrintsEachEventAsAJsonLineUntilTheServerCloses) {
  UnixServer server(socket_path());
  server.serve(all_frames(), true);
  std::unique_ptr<ChildProcess> child = tap({});
  EXPECT_EQ(child->wait(10s), 0) << child->err();
  EXPECT_EQ(child->out(), std::string(kPost) + "\n" + std::string(kLike) + "\n" +
                              std::string(kIdentity) + "\n" + std::string(kAccount) + "\n");
  const std::string summary = child->err();
  const std::size_t bytes = all_frames().size();
  EXPECT_NE(summary.find("kestrelix-tap: 4 events received, 4 printed, " + std::to_string(bytes) +
                         " bytes in "),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("lag from time_us: mean"), std::string::npos) << summary;
  EXPECT_NE(summary.find("; the service closed the connection"), std::string::npos) << summary;
}

TEST_F(TapProcess, FiltersByKindAndCollection) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {{"--kind", "commit"}, {kPost, kLike}},
      {{"--kind", "identity", "--kind", "account"}, {kIdentity, kAccount}},
      {{"--collection", "app.example.feed.like"}, {kLike, kIdentity, kAccount}},
      {{"--kind", "commit", "--collection", "app.example.feed.post", "--collection", "x.y"},
       {kPost}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(socket_path());
    UnixServer server(socket_path());
    server.serve(all_frames(), true);
    std::unique_ptr<ChildProcess> child = tap(c.args);
    EXPECT_EQ(child->wait(10s), 0) << child->err();
    std::string want;
    for (std::string_view line : c.want) want += std::string(line) + "\n";
    EXPECT_EQ(child->out(), want);
    EXPECT_NE(child->err().find("4 events received, " + std::to_string(c.want.size()) + " printed"),
              std::string::npos)
        << child->err();
  }
}

TEST_F(TapProcess, StopsAtTheCountWhileTheServerStaysOpen) {
  UnixServer server(socket_path());
  server.serve(all_frames(), false);
  std::unique_ptr<ChildProcess> child = tap({"--count", "2", "--kind", "commit", "--pretty"});
  EXPECT_EQ(child->wait(10s), 0) << child->err();
  EXPECT_EQ(child->out(),
            "12:00:00.123 commit create app.example.feed.post/3k1 did:example:a \"hello\"\n"
            "12:00:00.124 commit delete app.example.feed.like/3k2 did:example:b\n");
  EXPECT_NE(child->err().find(", 2 printed,"), std::string::npos) << child->err();
}

TEST_F(TapProcess, EndsWithTheSummaryOnSigint) {
  UnixServer server(socket_path());
  server.serve(frame(kIdentity), false);
  std::unique_ptr<ChildProcess> child = tap({});
  ASSERT_TRUE(child->wait_for_output("(did:example:c)", 10s)) << child->err();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_NE(child->err().find("1 events received, 1 printed"), std::string::npos) << child->err();
  EXPECT_NE(child->err().find("; interrupted"), std::string::npos) << child->err();
}

TEST_F(TapProcess, Failures) {
  {
    SCOPED_TRACE("no socket");
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_EQ(child->err(), "kestrelix-tap: cannot connect to " + socket_path() +
                                ": No such file or directory\n");
  }
  {
    SCOPED_TRACE("frame cut short");
    UnixServer server(socket_path());
    server.serve(frame(kPost) + frame(kLike).substr(0, 20), true);
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_EQ(child->out(), std::string(kPost) + "\n");
    EXPECT_NE(child->err().find("; connection closed in the middle of a frame"), std::string::npos)
        << child->err();
  }
  {
    SCOPED_TRACE("frame above the limit");
    std::filesystem::remove(socket_path());
    UnixServer server(socket_path());
    std::string oversized;
    append_u32_le(oversized, 4194305);
    server.serve(oversized, true);
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_NE(child->err().find("frame of 4194305 bytes exceeds the limit of 4194304"),
              std::string::npos)
        << child->err();
  }
  {
    SCOPED_TRACE("not JSON");
    std::filesystem::remove(socket_path());
    UnixServer server(socket_path());
    server.serve(frame("not json") + frame(kIdentity), true);
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_EQ(child->out(), std::string(kIdentity) + "\n");
    EXPECT_NE(child->err().find("frame 1 is not a JSON event: invalid JSON at offset 0"),
              std::string::npos)
        << child->err();
    EXPECT_NE(child->err().find(", 1 not JSON events"), std::string::npos) << child->err();
  }
  {
    SCOPED_TRACE("usage");
    std::unique_ptr<ChildProcess> child = tap({"--kind", "post"});
    EXPECT_EQ(child->wait(10s), 2);
    ChildProcess no_socket({KESTRELIX_TAP_BIN}, dir_.path(), "nosocket");
    EXPECT_EQ(no_socket.wait(10s), 2);
    EXPECT_NE(no_socket.err().find("--socket is required"), std::string::npos) << no_socket.err();
  }
}

}  // namespace
}  // namespace kestrelix::tools
