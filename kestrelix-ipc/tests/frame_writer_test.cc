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

#include "kestrelix/bytes.h"

namespace kestrelix::ipc {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

TEST(CheckFrameSize, Limits) {
  struct Case {
    std::size_t size;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {0, std::nullopt},
      {kMaxFrameBytes, std::nullopt},
      {kMaxFrameBytes + 1, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {5000000, "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {std::size_t{1} << 32, "frame exceeds u32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    Result<void> got = check_frame_size(c.size);
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().message()), c.want);
    EXPECT_EQ(frame_fits(c.size), !c.want);
  }
}

// A connected socket pair on one io_context; every run is bounded.
class IpcFrameWriterTest : public ::testing::Test {
 protected:
  IpcFrameWriterTest() : writer_(io_), reader_(io_) { asio::local::connect_pair(writer_, reader_); }

  // Writes one burst of frames and, at the same time, reads `read_bytes`
  // bytes on the other end (the socket buffer is far smaller than the
  // largest frame, so the writer has to resume after partial writes). The log
  // that made the frames is gone before the write: the burst keeps their
  // blocks.
  Result<void> write_and_read(const std::vector<std::string>& payloads, std::size_t read_bytes,
                              std::string& received) {
    FrameBurst burst;
    {
      FrameLog log;
      for (const std::string& p : payloads) {
        std::optional<SharedFrame> frame = log.append(p);
        if (!frame) return check_frame_size(p.size()).error();
        burst.add(*frame);
      }
    }
    return write(burst, read_bytes, received);
  }

  Result<void> write(FrameBurst& burst, std::size_t read_bytes, std::string& received) {
    std::optional<Result<void>> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result = co_await burst.write(writer_); },
        asio::detached);
    received.assign(read_bytes, 0);
    bool read_done = read_bytes == 0;
    if (read_bytes > 0) {
      asio::async_read(reader_, asio::buffer(received),
                       [&](boost::system::error_code ec, std::size_t) {
                         EXPECT_FALSE(ec) << ec.message();
                         read_done = true;
                       });
    }
    io_.run_for(std::chrono::seconds(20));
    io_.restart();
    EXPECT_TRUE(read_done);
    EXPECT_TRUE(result.has_value()) << "the write did not finish";
    EXPECT_TRUE(burst.empty());
    return result ? *result : Result<void>(Error("unfinished"));
  }

  asio::io_context io_;
  stream_protocol::socket writer_;
  stream_protocol::socket reader_;
};

std::string frame(const std::string& payload) {
  std::string out;
  append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

TEST_F(IpcFrameWriterTest, LengthPrefixCountsThePayloadOnly) {
  const std::string payload =
      R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit",)"
      R"("commit":{"rev":"3kabc","operation":"delete","collection":"app.example.post",)"
      R"("rkey":"3kxyz"}})";
  std::string got;
  ASSERT_TRUE(write_and_read({payload}, 167, got));
  EXPECT_EQ(got.substr(0, 4), std::string("\xa3\x00\x00\x00", 4));
  EXPECT_EQ(got.substr(4), payload);
  EXPECT_EQ(reader_.available(), 0u);
}

TEST_F(IpcFrameWriterTest, EmptyPayloadIsALoneLength) {
  std::string got;
  ASSERT_TRUE(write_and_read({""}, 4, got));
  EXPECT_EQ(got, std::string(4, '\0'));
}

TEST_F(IpcFrameWriterTest, LargestPayloadGoesThroughWhole) {
  std::string payload(kMaxFrameBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string got;
  ASSERT_TRUE(write_and_read({payload}, kMaxFrameBytes + 4, got));
  EXPECT_EQ(got.substr(0, 4), std::string("\x00\x00\x40\x00", 4));
  EXPECT_TRUE(got.substr(4) == payload);
}

// A full burst of frames of many sizes, far more than the socket holds: the
// writer resumes inside prefixes and payloads alike, and the frames arrive
// whole and in order.
TEST_F(IpcFrameWriterTest, FullBurstArrivesInOrderAcrossPartialWrites) {
  std::vector<std::string> payloads;
  std::string want;
  for (std::size_t i = 0; i < FrameBurst::kMaxFrames; ++i) {
    payloads.emplace_back((i * 4099) % 70001, static_cast<char>('a' + i % 26));
    want += frame(payloads.back());
  }
  std::string got;
  ASSERT_TRUE(write_and_read(payloads, want.size(), got));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(reader_.available(), 0u);
}

TEST_F(IpcFrameWriterTest, OversizedPayloadGetsNoFrame) {
  FrameLog log;
  FrameBurst burst;
  std::optional<SharedFrame> before = log.append("{}");
  ASSERT_TRUE(before);
  burst.add(*before);
  EXPECT_FALSE(log.append(std::string(kMaxFrameBytes + 1, 'x')).has_value());
  std::optional<SharedFrame> after = log.append("[]");
  ASSERT_TRUE(after);
  burst.add(*after);
  // The frames on either side lie end to end: the refused payload left nothing between them.
  EXPECT_EQ(burst.buffers().size(), 1u);
  std::string got;
  ASSERT_TRUE(write(burst, 12, got));
  EXPECT_EQ(got, frame("{}") + frame("[]"));
}

// Frames made one after another lie end to end in one block, until a frame
// does not fit in what is left of it; a frame larger than a block has one of
// its own.
TEST(FrameLog, FramesLieEndToEndUntilTheBlockIsFull) {
  constexpr std::size_t kBlock = FrameLog::kBlockBytes;
  struct Case {
    std::string name;
    std::vector<std::size_t> payload_sizes;
    std::vector<bool> follows;  // each frame after the first: right after the one before it
  };
  const Case kCases[] = {
      {"small ones share a block", {0, 10, 200, 3000}, {true, true, true}},
      {"exactly a block, then a new one", {kBlock / 2 - 4, kBlock / 2 - 4, 1}, {true, false}},
      {"one byte over the block's rest", {kBlock / 2 - 4, kBlock / 2 - 3, 1}, {false, true}},
      {"larger than a block", {1, kBlock, 1, 1}, {false, false, true}},
      {"the largest", {kMaxFrameBytes, kMaxFrameBytes, 1}, {false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameLog log;
    std::vector<SharedFrame> frames;
    for (std::size_t size : c.payload_sizes) {
      const std::string payload(size, 'p');
      std::optional<SharedFrame> made = log.append(payload);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->bytes, frame(payload));
      frames.push_back(*made);
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const bool follows =
          frames[i - 1].bytes.data() + frames[i - 1].bytes.size() == frames[i].bytes.data();
      EXPECT_EQ(follows, c.follows[i - 1]);
      EXPECT_EQ(frames[i - 1].block == frames[i].block, follows);
    }
  }
}

// The log holds the block it is filling and lets go of a full one, so a large
// frame's memory goes with the frame.
TEST(FrameLog, AFullBlockIsHeldOnlyByItsFrames) {
  FrameLog log;
  std::optional<SharedFrame> large = log.append(std::string(FrameLog::kBlockBytes, 'x'));
  ASSERT_TRUE(large);
  const std::weak_ptr<const char[]> large_block = large->block;
  large.reset();
  EXPECT_TRUE(large_block.expired());
  std::optional<SharedFrame> small = log.append("{}");
  ASSERT_TRUE(small);
  const std::weak_ptr<const char[]> open_block = small->block;
  small.reset();
  EXPECT_FALSE(open_block.expired()) << "the next frame goes into it";
}

// Frames that lie end to end become one buffer; any others keep their own,
// and the order they were added in is the order they go out in.
TEST_F(IpcFrameWriterTest, BurstJoinsOnlyFramesThatLieEndToEnd) {
  FrameLog log;
  FrameLog other;
  std::vector<SharedFrame> f;
  for (const char* payload : {"a", "bb", "ccc", "dddd"}) f.push_back(*log.append(payload));
  const SharedFrame elsewhere = *other.append("e");
  FrameBurst burst;
  for (const SharedFrame& frame : {f[0], f[1], f[3], f[2], elsewhere, f[3]}) burst.add(frame);
  EXPECT_EQ(burst.buffers().size(), 5u);
  const std::string want =
      frame("a") + frame("bb") + frame("dddd") + frame("ccc") + frame("e") + frame("dddd");
  std::string got;
  ASSERT_TRUE(write(burst, want.size(), got));
  EXPECT_EQ(got, want);
}

TEST_F(IpcFrameWriterTest, ClosedPeerIsAnErrorNotASignal) {
  reader_.close();
  std::string got;
  Result<void> r = write_and_read({"{}"}, 0, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), make_error_code(asio::error::broken_pipe).message());
}

}  // namespace
}  // namespace kestrelix::ipc
