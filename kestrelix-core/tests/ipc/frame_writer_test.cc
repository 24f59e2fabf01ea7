/*
 * Tests the framing of payloads on a local stream socket: a four-byte little-endian length, then
 * the payload. The size check is tested alone first. The rest use a fixture that runs a write and
 * a read side by side on one event loop, then look at the bytes received, at what is left unread,
 * and at the error returned.
 */
#include "kestrelix/ipc/frame_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrelix::ipc {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

TEST(CheckFrameSize, Limits) {
  struct Case {
    std::size_t size;
    std::optional<std::string> want;
  };
  // The limit itself is allowed and one byte more is not. A size of 2^32 is over the limit too but
  // gets the other message, as it does not fit the 32-bit length, so that test must come first.
  const Case kCases[] = {
      {0, std::nullopt},
      {kMaxFrameBytes, std::nullopt},
      {kMaxFrameBytes + 1, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {5000000, "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {std::size_t{1} << 32, "frame exceeds u32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::optional<Error> got = check_frame_size(c.size);
    // Turned into an optional text so that "no error" and a wrong message are both caught by one
    // comparison.
    EXPECT_EQ(got ? std::optional(got->message()) : std::nullopt, c.want);
  }
}

// A connected socket pair on one io_context; every run is bounded.
class IpcFrameWriterTest : public ::testing::Test {
 protected:
  IpcFrameWriterTest() : writer_(io_), reader_(io_) { asio::local::connect_pair(writer_, reader_); }

  // Writes one frame and, at the same time, reads `read_bytes` bytes on the
  // other end (the socket buffer is far smaller than the largest frame).
  Result<void> write_and_read(const std::vector<std::uint8_t>& payload, std::size_t read_bytes,
                              std::vector<std::uint8_t>& received) {
    // Stays empty until the coroutine finishes, which tells a write that hung from one that
    // returned an error.
    std::optional<Result<void>> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result = co_await write_frame(writer_, payload); },
        asio::detached);
    received.assign(read_bytes, 0);
    // With nothing to read, no read is started and this is true from the outset; a read of zero
    // bytes is how callers say they expect no frame.
    bool read_done = read_bytes == 0;
    if (read_bytes > 0) {
      asio::async_read(reader_, asio::buffer(received),
                       [&](boost::system::error_code ec, std::size_t) {
                         EXPECT_FALSE(ec) << ec.message();
                         read_done = true;
                       });
    }
    // Returns as soon as both operations are done, or after 20 seconds if one is stuck, so a hang
    // becomes a failed expectation.
    io_.run_for(std::chrono::seconds(20));
    // A context that has run out of work stays stopped, and the next run_for would return at once.
    // The restart lets one test call this helper twice.
    io_.restart();
    EXPECT_TRUE(read_done);
    EXPECT_TRUE(result.has_value()) << "write_frame did not finish";
    return result ? *result : Result<void>(Error("unfinished"));
  }

  // Declared before the sockets, so it is built before them and destroyed after them, as they
  // depend on it.
  asio::io_context io_;
  stream_protocol::socket writer_;
  stream_protocol::socket reader_;
};

TEST_F(IpcFrameWriterTest, LengthPrefixCountsThePayloadOnly) {
  const std::string text =
      R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit",)"
      R"("commit":{"rev":"3kabc","operation":"delete","collection":"app.example.post",)"
      R"("rkey":"3kxyz"}})";
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  std::vector<std::uint8_t> got;
  // 167 is the 4 bytes of length plus 163 of payload. The prefix holds 163, or 0xa3, lowest byte
  // first; counting itself it would hold 0xa7.
  ASSERT_TRUE(write_and_read(payload, 167, got));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 4),
            (std::vector<std::uint8_t>{0xa3, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 4, got.end()), payload);
  // Nothing may follow the payload, such as a terminator.
  EXPECT_EQ(reader_.available(), 0u);
}

TEST_F(IpcFrameWriterTest, EmptyPayloadIsALoneLength) {
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(write_and_read({}, 4, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(IpcFrameWriterTest, LargestPayloadGoesThroughWhole) {
  std::vector<std::uint8_t> payload(kMaxFrameBytes);
  // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so lost or shifted
  // data shows up unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(write_and_read(payload, kMaxFrameBytes + 4, got));
  // 4194304 is 0x00400000, so the third byte sent is 0x40.
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x00}));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 4));
}

TEST_F(IpcFrameWriterTest, OversizedPayloadWritesNothing) {
  const std::vector<std::uint8_t> payload(kMaxFrameBytes + 1, 'x');
  std::vector<std::uint8_t> got;
  Result<void> r = write_and_read(payload, 0, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  // Not even the length may go out: a reader would take it as the start of a frame that never
  // comes.
  EXPECT_EQ(reader_.available(), 0u);
  // The connection is still on a frame boundary: the next frame reads cleanly.
  ASSERT_TRUE(write_and_read({'{', '}'}, 6, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 0, 0, 0, '{', '}'}));
}

TEST_F(IpcFrameWriterTest, ClosedPeerIsAnErrorNotASignal) {
  // Closed before the write begins, so the write meets a broken pipe. On POSIX systems that can
  // also raise SIGPIPE, which by default would end the test process; here it must come back as an
  // error whose message is the bare system text.
  reader_.close();
  std::vector<std::uint8_t> got;
  Result<void> r = write_and_read({'{', '}'}, 0, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), make_error_code(asio::error::broken_pipe).message());
}

}  // namespace
}  // namespace kestrelix::ipc
