// The byte stream under the upstream connection's WebSocket layer.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace kestrelix::upstream {

// The byte stream under the WebSocket layer. Reads are buffered: one read
// from the network takes whatever has arrived, up to kReadChunk bytes, and
// the WebSocket layer's small reads are served from it (a read as large as
// the chunk, with nothing buffered, goes straight to the caller's buffer).
// Before anything is asked of the network, which may wait, the stream calls
// its wait hook: the read loop uses it to wake the subscribers for the events
// of everything already received.
//
// It can also report when a given number of written bytes has gone out. The
// WebSocket layer answers a ping by itself while reading, with no way to
// await that pong from outside; watching the write is how the read loop
// learns that the pong was sent (or could not be).
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;

  static constexpr std::size_t kReadChunk = 512 * 1024;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = ReadStep::Start](auto& self, boost::system::error_code ec = {},
                                                std::size_t n = 0) mutable {
          switch (step) {
            case ReadStep::Start:
              if (held_ > 0 || boost::asio::buffer_size(buffers) == 0) {
                // Completes at once, but never inside the initiating call,
                // through the executor of whoever asked.
                step = ReadStep::FromBuffer;
                boost::asio::post(std::move(self));
                return;
              }
              about_to_wait();
              if (boost::asio::buffer_size(buffers) >= kReadChunk) {
                step = ReadStep::Direct;
                next_.async_read_some(buffers, std::move(self));
                return;
              }
              if (!chunk_) chunk_ = std::make_unique<std::uint8_t[]>(kReadChunk);
              step = ReadStep::Filled;
              next_.async_read_some(boost::asio::buffer(chunk_.get(), kReadChunk), std::move(self));
              return;
            case ReadStep::Filled:
              if (n == 0) return self.complete(ec, 0);
              // Bytes that arrived count, whatever came with them: the error
              // shows up again on the next read from the network.
              first_ = 0;
              held_ = n;
              [[fallthrough]];
            case ReadStep::FromBuffer: {
              const std::size_t copied = boost::asio::buffer_copy(
                  buffers, boost::asio::buffer(chunk_.get() + first_, held_));
              first_ += copied;
              held_ -= copied;
              return self.complete(boost::system::error_code(), copied);
            }
            case ReadStep::Direct:
              return self.complete(ec, n);
          }
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            about_to_wait();
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          written(ec, n);
          self.complete(ec, n);
        },
        token, next_);
  }

  // Calls `done` once the next `bytes` written bytes have all gone out, or
  // with the error of the write that fails first.
  void watch_next_write(std::size_t bytes, std::function<void(boost::system::error_code)> done) {
    watch_left_ = bytes;
    watch_ = std::move(done);
  }

  // Calls `hook` before each read from or write to the network; none with
  // an empty function.
  void on_wait(std::function<void()> hook) { wait_hook_ = std::move(hook); }

 private:
  enum class ReadStep : std::uint8_t { Start, Filled, FromBuffer, Direct };

  void about_to_wait() {
    if (wait_hook_) wait_hook_();
  }

  void written(boost::system::error_code ec, std::size_t n) {
    if (!watch_) return;
    watch_left_ -= std::min(n, watch_left_);
    if (!ec && watch_left_ > 0) return;
    std::function<void(boost::system::error_code)> done = std::move(watch_);
    watch_ = nullptr;
    done(ec);
  }

  Next next_;
  // The last read from the network; [first_, first_ + held_) is not yet handed on.
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t first_ = 0;
  std::size_t held_ = 0;
  std::function<void()> wait_hook_;
  std::size_t watch_left_ = 0;
  std::function<void(boost::system::error_code)> watch_;
};

// Ending the connection closes the socket at once: the close reply has been
// written by then, and waiting for the peer to hang up first could wait for
// ever.
template <class Next>
void teardown(boost::beast::role_type, WatchedStream<Next>& stream, boost::system::error_code& ec) {
  boost::beast::get_lowest_layer(stream).close(ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, WatchedStream<Next>& stream, Handler&& handler) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream).close(ec);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace kestrelix::upstream
