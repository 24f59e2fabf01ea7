// The tap as a process, against a Unix socket served by the test: lines,
// filters, the count, pretty lines, the summary and the failures; on a
// subscribe socket, the request it writes and how it takes the answers.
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

// The four sample events have time_us values one millisecond apart, and the pretty-line test
// depends on them: 1740830400123000 is printed as 12:00:00.123. Default output is compared byte
// for byte, so the tap has to pass these texts through without reformatting them.
constexpr std::string_view kPost =
    R"({"did":"did:example:a","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"create","collection":"app.example.feed.post","rkey":"3k1","cid":"bafy","record":{"text":"hello"}}})";
constexpr std::string_view kLike =
    R"({"did":"did:example:b","time_us":1740830400124000,"kind":"commit","commit":{"rev":"3l","operation":"delete","collection":"app.example.feed.like","rkey":"3k2"}})";
constexpr std::string_view kIdentity =
    R"({"did":"did:example:c","time_us":1740830400125000,"kind":"identity","identity":{"seq":7,"did":"did:example:c","time":"t","handle":"c.example.net"}})";
constexpr std::string_view kAccount =
    R"({"did":"did:example:d","time_us":1740830400126000,"kind":"account","account":{"seq":8,"did":"did:example:d","time":"","active":true}})";

// A frame is a four-byte little-endian length and then the payload. The length leaves out its own
// four bytes, so "not json" is sent as 8, 0, 0, 0 and eight characters.
std::string frame(std::string_view payload) {
  std::string out;
  append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// A listening Unix socket that serves one client from a thread: reads its
// request frame first when asked to, writes the given bytes in small pieces,
// then either closes or waits (bounded) for the client to leave.
class UnixServer {
 public:
  // The socket is already listening when the constructor returns, so a tap started afterwards can
  // connect before the thread gets to accept. Binding fails if the path exists, which is why tests
  // that use several servers remove the file in between.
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
  // The thread uses fd_ and request_, so it must end before the descriptor is closed and the
  // members go away. Destroying a joinable std::thread would also terminate the test program. The
  // socket file itself stays on disk.
  ~UnixServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // Call this once per server: assigning to thread_ while it is still joinable would terminate the
  // program. The thread owns its copy of the bytes, so the caller's string may go away at once.
  void serve(std::string bytes, bool close_after, bool read_request = false) {
    thread_ = std::thread([this, bytes = std::move(bytes), close_after, read_request] {
      // The wait is bounded to ten seconds so that a tap which never connects can't block the join
      // in the destructor for good.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (read_request) request_ = read_frame(client);
      // Seven bytes cover the four-byte length and only three of the payload, so the tap has to
      // put frames together from several reads. MSG_NOSIGNAL turns a client that left early, as
      // one that reached its count may, into a failed send instead of a SIGPIPE that would kill
      // the test program.
      for (std::size_t at = 0; at < bytes.size();) {  // odd pieces split frames anywhere
        const std::size_t n = std::min<std::size_t>(7, bytes.size() - at);
        if (::send(client, bytes.data() + at, n, MSG_NOSIGNAL) <= 0) break;
        at += n;
      }
      // Holding the connection open shows that the tap ends by its own decision. The loop discards
      // what the client sends until recv returns 0 for its close, or until ten seconds pass in
      // silence.
      if (!close_after) {
        pollfd c{client, POLLIN, 0};
        char byte = 0;
        while (::poll(&c, 1, 10000) == 1 && ::recv(client, &byte, 1, 0) > 0) {
        }
      }
      ::close(client);
    });
  }

  // The payload of the request frame the client wrote, once it is served.
  std::string request() {
    // The join makes the thread's write to request_ complete and visible here without a lock. With
    // close_after false the thread also waits for the client to leave, so call this after the tap
    // has exited or it can stall until the timeout.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // One frame's payload, or what arrived of it within the bounded waits.
  static std::string read_frame(int client) {
    std::string bytes;
    pollfd c{client, POLLIN, 0};
    char chunk[4096];
    // The size check comes first because the length can't be read before four bytes are there. For
    // the request {} the length is 2, so the loop ends once six bytes have arrived.
    while (bytes.size() < 4 || bytes.size() < 4 + load_u32_le(as_bytes(bytes).data())) {
      if (::poll(&c, 1, 10000) != 1) break;
      const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // What was received is returned even when it is incomplete, so that a failed comparison shows
    // it. Bytes read past the frame are kept too and would make the comparison fail.
    return bytes.size() < 4 ? bytes : bytes.substr(4);
  }

  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

class TapProcess : public ::testing::Test {
 protected:
  std::string socket_path() const { return (dir_.path() / "events.sock").string(); }

  // Starts the real program with the fixture's socket path placed before the case's own arguments.
  // The running number gives the children of one test different names (tap0, tap1) in the
  // directory they share.
  std::unique_ptr<ChildProcess> tap(std::vector<std::string> args,
                                    std::string_view socket_option = "--socket") {
    std::vector<std::string> argv{KESTRELIX_TAP_BIN, std::string(socket_option), socket_path()};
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
  // The byte count in the summary takes in the four-byte length of each frame, not just the JSON
  // text.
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
  // Repeated values of one option widen the match, while different options must both hold. A
  // collection filter applies to commits only, so identity and account events still come through
  // unless --kind drops them.
  const Case kCases[] = {
      {{"--kind", "commit"}, {kPost, kLike}},
      {{"--kind", "identity", "--kind", "account"}, {kIdentity, kAccount}},
      {{"--collection", "app.example.feed.like"}, {kLike, kIdentity, kAccount}},
      {{"--kind", "commit", "--collection", "app.example.feed.post", "--collection", "x.y"},
       {kPost}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The previous round's socket file outlives its server and would make the next bind fail.
    // Removing a file that isn't there, as in the first round, does no harm.
    std::filesystem::remove(socket_path());
    UnixServer server(socket_path());
    server.serve(all_frames(), true);
    std::unique_ptr<ChildProcess> child = tap(c.args);
    EXPECT_EQ(child->wait(10s), 0) << child->err();
    std::string want;
    for (std::string_view line : c.want) want += std::string(line) + "\n";
    EXPECT_EQ(child->out(), want);
    // The received count stays at 4 whatever the filter, since on this socket the tap itself does
    // the filtering after reading.
    EXPECT_NE(child->err().find("4 events received, " + std::to_string(c.want.size()) + " printed"),
              std::string::npos)
        << child->err();
  }
}

TEST_F(TapProcess, StopsAtTheCountWhileTheServerStaysOpen) {
  UnixServer server(socket_path());
  server.serve(all_frames(), false);
  // The first two events are the commits, so the count is reached while the server still holds the
  // connection. A run that waited for the close would exceed the ten seconds or end with other
  // output.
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
  // The signal waits until the event has shown up in the output. Sent earlier, it could arrive
  // before the event was read, and the summary would not count 1 received and 1 printed.
  ASSERT_TRUE(child->wait_for_output("(did:example:c)", 10s)) << child->err();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_NE(child->err().find("1 events received, 1 printed"), std::string::npos) << child->err();
  EXPECT_NE(child->err().find("; interrupted"), std::string::npos) << child->err();
}

TEST_F(TapProcess, Failures) {
  {
    // No server has been created yet, so the path doesn't exist. The whole of standard error is
    // compared, which also shows that no summary follows a failed connection.
    SCOPED_TRACE("no socket");
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_EQ(child->err(), "kestrelix-tap: cannot connect to " + socket_path() +
                                ": No such file or directory\n");
  }
  {
    SCOPED_TRACE("frame cut short");
    UnixServer server(socket_path());
    // The cut leaves the four length bytes and 16 bytes of payload. The complete event before it
    // must still be printed, although the run ends with status 1.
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
    // One byte over the limit of 4194304. Only the length is sent and no payload follows, so the
    // error has to come from the length alone.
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
    // A payload that can't be parsed is reported and skipped, and doesn't change the exit status.
    // Frames are numbered from 1 in the message, while the JSON offset starts at 0.
    server.serve(frame("not json") + frame(kIdentity), true);
    std::unique_ptr<ChildProcess> child = tap({});
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_EQ(child->out(), std::string(kIdentity) + "\n");
    EXPECT_NE(child->err().find("frame 1 is not a JSON event: invalid JSON at offset 0"),
              std::string::npos)
        << child->err();
    EXPECT_NE(child->err().find(", 1 not JSON events"), std::string::npos) << child->err();
  }
}

TEST_F(TapProcess, UsageErrors) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;  // after the program
    std::string_view error;
  };
  const std::string path = socket_path();
  // No server listens in this test. Status 2 therefore also shows that the arguments are checked
  // before connecting, because a failed connection would give 1.
  const Case kCases[] = {
      {"no socket", {}, "Give exactly one of --socket and --subscribe-socket"},
      {"both sockets",
       {"--socket", path, "--subscribe-socket", path},
       "Give exactly one of --socket and --subscribe-socket"},
      {"a DID on the events socket",
       {"--socket", path, "--did", "did:example:a"},
       "--did requires --subscribe-socket"},
      {"a DID that is not UTF-8",
       {"--subscribe-socket", path, "--did", "did:example:\xff"},
       "kestrelix-tap: --did value 1 is not valid UTF-8"},
      {"an unknown kind", {"--socket", path, "--kind", "post"}, "--kind"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The command line is built by hand because tap() adds a socket option every time, which would
    // spoil the cases about a missing or doubled one.
    std::vector<std::string> argv{KESTRELIX_TAP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, dir_.path(), "usage" + std::to_string(runs_++));
    EXPECT_EQ(child.wait(10s), 2);
    EXPECT_NE(child.err().find(c.error), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), "");
  }
}

// A tap that cannot reach the subscribe socket still ends with the resume
// line, naming where it was asked to start, so that a script's loop goes on
// from there; a --resume text that is no token names no start.
TEST_F(TapProcess, ResumeLineWhenItCannotConnect) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want_line;
  };
  // Since 7 means after time 7, so the start is named as 8:0, and the largest 64-bit time has no
  // successor to name. A token is a signed 64-bit time and an unsigned 64-bit number: the two
  // maxima pass, and one more on either side doesn't. A sign, leading zeros or an empty half also
  // make it no token. The negative value is joined with = so that it isn't taken for an option.
  const Case kCases[] = {
      {{}, ""},
      {{"--since", "7"}, "resume 8:0\n"},
      {{"--since", "9223372036854775807"}, ""},
      {{"--resume", "5:3"}, "resume 5:3\n"},
      {{"--resume", "9223372036854775807:18446744073709551615"},
       "resume 9223372036854775807:18446744073709551615\n"},
      {{"--resume", "5"}, ""},
      {{"--resume=-5:3"}, ""},
      {{"--resume", "007:3"}, ""},
      {{"--resume", "9223372036854775808:1"}, ""},
      {{"--resume", "5:18446744073709551616"}, ""},
      {{"--resume", ":1"}, ""},
      {{"--resume", "1:"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::unique_ptr<ChildProcess> child = tap(c.args, "--subscribe-socket");
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_EQ(child->err(), "kestrelix-tap: cannot connect to " + socket_path() +
                                ": No such file or directory\n" + std::string(c.want_line));
  }
}

// On the subscribe socket the filters go into the request and the service's
// answers and notices are read apart from the events: the server here sends
// every event whatever the request says, so all it sends after an acceptance
// is printed.
TEST_F(TapProcess, SubscribeSocket) {
  const std::string kAccepted = frame(R"({"control":"accepted","request":1})");
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want_request;
    // These are owning strings because the table builds them by concatenation. A string_view would
    // point into temporaries that are gone once kCases is initialized.
    std::string answer;  // what the server sends after reading the request
    bool close_after;
    // Status 0 is a normal end, 3 a refusal by the service, and 1 a connection that breaks the
    // expected exchange, such as an event or a close before the answer.
    int want_status;
    std::vector<std::string_view> want_out;
    std::vector<std::string> want_err;  // parts of standard error
  };
  // Control frames add to the byte total but not to the events received or to --count: in the
  // first case five frames give 3 events, and in the second the count of 2 is reached by the
  // account and the post. The identity event is printed although only commits were requested,
  // because here the tap leaves filtering to the service. A refusal ends the run even when the
  // connection stays open.
  const Case kCases[] = {
      {"accepted, with a notice between events",
       {"--collection", "app.example.feed.*", "--did", "did:example:a", "--did", "did:example:b",
        "--kind", "commit"},
       R"({"collections":["app.example.feed.*"],"dids":["did:example:a","did:example:b"],"kinds":["commit"]})",
       kAccepted + frame(kPost) + frame(R"({"control":"lagged","missed":5})") + frame(kLike) +
           frame(kIdentity),
       true,
       0,
       {kPost, kLike, kIdentity},
       {"kestrelix-tap: request 1 accepted\n",
        "kestrelix-tap: lagged: the service dropped 5 events\n",
        "3 events received, 3 printed, " +
            std::to_string(kAccepted.size() + frame(kPost).size() +
                           frame(R"({"control":"lagged","missed":5})").size() +
                           frame(kLike).size() + frame(kIdentity).size()) +
            " bytes in ",
        "; 1 lagged notices, 5 events dropped by the service",
        "; the service closed the connection"}},
      {"no filter, a notice of a newer kind, the count",
       {"--count", "2"},
       "{}",
       kAccepted + frame(R"({"control":"paused"})") + frame(kAccount) + frame(kPost) + frame(kLike),
       false,
       0,
       {kAccount, kPost},
       {"skipping a control frame of unknown kind \"paused\"", "2 events received, 2 printed"}},
      {"refused, and the service closes",
       {"--kind", "identity"},
       R"({"kinds":["identity"]})",
       frame(
           R"({"control":"refused","request":1,"reason":"invalid_value","member":"kinds","message":"`kinds` holds \"x\", which is not a kind"})"),
       true,
       3,
       {},
       {"kestrelix-tap: request 1 refused: invalid_value (member kinds): `kinds` holds \"x\", "
        "which is not a kind\n",
        "; the service refused the request"}},
      {"refused while the service keeps the connection",
       {"--collection", "x.y"},
       R"({"collections":["x.y"]})",
       frame(R"({"control":"refused","request":1,"reason":"too_many_subscribers","message":"m"})"),
       false,
       3,
       {},
       {"request 1 refused: too_many_subscribers: m\n"}},
      {"an event before the answer",
       {},
       "{}",
       frame(kPost) + kAccepted,
       true,
       1,
       {},
       {"; an event arrived before the answer to the request"}},
      {"closed without an answer",
       {},
       "{}",
       "",
       true,
       1,
       {},
       {"; the service closed the connection without an answer"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_path());
    UnixServer server(socket_path());
    server.serve(c.answer, c.close_after, true);
    std::unique_ptr<ChildProcess> child = tap(c.args, "--subscribe-socket");
    // The tap has to finish first: server.request() joins the serving thread, which in the cases
    // that stay open is waiting for this client to leave.
    EXPECT_EQ(child->wait(10s), c.want_status) << child->err();
    EXPECT_EQ(server.request(), c.want_request);
    std::string want;
    for (std::string_view line : c.want_out) want += std::string(line) + "\n";
    EXPECT_EQ(child->out(), want);
    for (const std::string& part : c.want_err) {
      EXPECT_NE(child->err().find(part), std::string::npos) << part << "\n" << child->err();
    }
  }
}

}  // namespace
}  // namespace kestrelix::tools
