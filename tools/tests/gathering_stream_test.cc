#include "replay/gathering_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace kestrelix::tools {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A gathering stream on one end of a loopback connection, and the plain
// socket on the other end that reads what it sends.
class GatheringStreamTest : public ::testing::Test {
 protected:
  GatheringStreamTest() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    stream_.emplace(boost::beast::tcp_stream(acceptor.accept()));
  }

  // Starts a write and runs until everything ready has run; the result is
  // set once the write completes.
  void write(std::string text, std::optional<error_code>& result) {
    const std::string& kept = written_.emplace_back(std::move(text));
    stream_->async_write_some(asio::buffer(kept), [&](error_code ec, std::size_t n) {
      result = ec;
      if (!ec) {
        EXPECT_EQ(n, kept.size());
      }
    });
    poll();
  }

  // Runs what is ready (the context stops whenever it runs out of work).
  void poll() {
    io_.restart();
    io_.poll();
  }
  void run() {
    io_.restart();
    io_.run();
  }
  void run_a_while() {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
  }

  // What the peer can read without waiting.
  std::string received() {
    poll();
    std::string out(peer_.available(), '\0');
    asio::read(peer_, asio::buffer(out));
    return out;
  }

  // Runs until `done` is set and the peer has read `size` bytes, or ten
  // seconds have passed; returns what the peer read.
  std::string read_until(const std::optional<error_code>& done, std::size_t size) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!done || got.size() < size) && std::chrono::steady_clock::now() < deadline) {
      got += received();
      run_a_while();
    }
    return got;
  }

  asio::io_context io_;
  std::deque<std::string> written_;  // what writes in flight point into
  tcp::socket peer_{io_};
  std::optional<GatheringStream> stream_;
};

TEST_F(GatheringStreamTest, GatheredWritesCompleteAtOnceAndLeaveInOrderOnFlush) {
  stream_->gather(true);
  std::optional<error_code> a, b, c;
  write("one ", a);
  write("two ", b);
  write("three", c);
  EXPECT_EQ(a, error_code());
  EXPECT_EQ(b, error_code());
  EXPECT_EQ(c, error_code());
  EXPECT_EQ(received(), "");

  std::optional<error_code> flushed;
  stream_->async_flush([&](error_code ec, std::size_t) { flushed = ec; });
  run();
  EXPECT_EQ(flushed, error_code());
  EXPECT_EQ(received(), "one two three");

  // Gathering stays off after a flush: the next write goes out by itself.
  std::optional<error_code> d;
  write("four", d);
  run();
  EXPECT_EQ(received(), "four");
}

TEST_F(GatheringStreamTest, AFullBatchGoesOutWithoutAFlush) {
  stream_->gather(true);
  const std::string quarter(GatheringStream::kBatchBytes / 4, 'x');
  std::optional<error_code> done[4];
  for (int i = 0; i < 3; ++i) write(quarter, done[i]);
  EXPECT_EQ(received(), "");
  write(quarter, done[3]);
  EXPECT_EQ(read_until(done[3], GatheringStream::kBatchBytes).size(), GatheringStream::kBatchBytes);
  EXPECT_EQ(done[3], error_code());
}

TEST_F(GatheringStreamTest, AWriteThatFindsASendInFlightWaitsForIt) {
  // Larger than the socket buffers, so the first send cannot finish until
  // the peer reads.
  const std::string big(8 << 20, 'a');
  std::optional<error_code> first, second;
  write(big, first);
  write("b", second);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  const std::string got = read_until(second, big.size() + 1);
  EXPECT_EQ(first, error_code());
  EXPECT_EQ(second, error_code());
  ASSERT_EQ(got.size(), big.size() + 1);
  EXPECT_EQ(got.back(), 'b');
  EXPECT_EQ(got.find('b'), big.size());
}

TEST_F(GatheringStreamTest, AFailedSendFailsEveryLaterWriteAndFlush) {
  stream_->next_layer().socket().close();
  std::optional<error_code> failed, gathered;
  write("lost", failed);
  run();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(*failed);

  stream_->gather(true);
  write("also lost", gathered);
  run();
  EXPECT_EQ(gathered, failed);

  std::optional<error_code> flushed;
  stream_->async_flush([&](error_code ec, std::size_t) { flushed = ec; });
  run();
  EXPECT_EQ(flushed, failed);
}

}  // namespace
}  // namespace kestrelix::tools
