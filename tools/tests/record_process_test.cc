// The recorder as a process, against the relay: what it writes is the
// capture the relay served, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "common/capture.h"
#include "kestrelix/testing/temp_dir.h"
#include "test_util.h"

namespace kestrelix::tools {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Gives each test its own relay, serving the same capture. The relay listens on port 0, so the
// system picks a free port, and SetUp learns it from the relay's output before it can build the
// URL. Without a port within ten seconds the test ends and shows the relay's error output.
class RecordProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(std::vector<std::string>{KESTRELIX_REPLAY_BIN, "--listen", "127.0.0.1:0",
                                            "--capture", capture_path_},
                   dir_.path(), "replay");
    std::optional<std::string> port = relay_->wait_for_output("port=(\\d+)", 10s);
    ASSERT_TRUE(port) << relay_->err();
    url_ = "ws://127.0.0.1:" + *port + "/xrpc/com.example.sync.subscribeRepos";
  }

  std::string output(std::string_view name) const { return (dir_.path() / name).string(); }

  const std::string capture_path_ = test::testdata_path("firehose-small.frames");
  // Declared before relay_ and so destroyed after it: the directory handed to the relay still
  // exists when the process object goes away.
  kestrelix::test::TempDir dir_;
  std::optional<ChildProcess> relay_;
  std::string url_;
};

// Without --count it is the relay's close that ends the recording, and the recorder treats that as
// success with status 0.
TEST_F(RecordProcess, RecordsTheWholeStreamUntilTheRelayCloses) {
  ChildProcess record({KESTRELIX_RECORD_BIN, "--url", url_, "--output", output("all.frames")},
                      dir_.path(), "record");
  EXPECT_EQ(record.wait(30s), 0) << record.err();
  EXPECT_TRUE(test::read_file(output("all.frames")) == test::read_file(capture_path_));
  EXPECT_NE(record.err().find("2000 messages, 4252434 bytes"), std::string::npos) << record.err();
  EXPECT_NE(record.err().find("the relay closed the connection"), std::string::npos)
      << record.err();
}

TEST_F(RecordProcess, StopsAtTheCountFromTheCursor) {
  ChildProcess record({KESTRELIX_RECORD_BIN, "--url", url_ + "?cursor=7845123000", "--output",
                       output("some.frames"), "--count", "5"},
                      dir_.path(), "record");
  EXPECT_EQ(record.wait(30s), 0) << record.err();
  // The cursor names the capture's first commit (record 1), so records 2 to 6 follow.
  const std::vector<std::uint8_t> capture = test::read_file(capture_path_);
  // The records are views into capture, which must therefore stay alive and unchanged while they
  // are used.
  Result<std::vector<Bytes>> records = split_capture(capture);
  ASSERT_TRUE(records);
  // Steps back over the four-byte prefix in front of record 2. The range up to the end of record 6
  // is then five whole frames as they stand in the file, prefixes included, which matches --count
  // 5.
  const std::uint8_t* first = (*records)[2].data() - 4;
  const std::uint8_t* end = (*records)[6].data() + (*records)[6].size();
  const std::vector<std::uint8_t> want(first, end);
  EXPECT_TRUE(test::read_file(output("some.frames")) == want);
  EXPECT_NE(record.err().find("count reached"), std::string::npos) << record.err();
}

TEST_F(RecordProcess, Failures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 stands for a failure while running, such as a refused connection, a failed handshake
  // or an output file that cannot be created. Status 2 stands for a command line that is refused.
  // The messages are searched for as substrings, so the handshake case leaves the reason after its
  // colon open.
  const Case kCases[] = {
      {{"--url", "ws://127.0.0.1:1/x", "--output", output("a.frames")},
       1,
       "connect to 127.0.0.1:1: Connection refused"},
      {{"--url", url_ + "x", "--output", output("b.frames")},
       1,
       "WebSocket handshake with " + url_ + "x: "},
      {{"--url", url_, "--output", output("no/such/dir.frames")},
       1,
       "create " + output("no/such/dir.frames") + ": No such file or directory"},
      {{"--url", "http://x/", "--output", output("c.frames")},
       2,
       "--url: unsupported URL scheme: http"},
      {{"--output", output("d.frames")}, 2, "--url is required"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{KESTRELIX_RECORD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, dir_.path(), "case" + std::to_string(n++));
    EXPECT_EQ(child.wait(30s), c.status);
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
  }
}

}  // namespace
}  // namespace kestrelix::tools
