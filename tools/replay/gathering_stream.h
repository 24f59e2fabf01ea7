// The byte stream under the relay's WebSocket layer. While its owner says
// that more messages are due right behind the one being written, it gathers
// what is written and sends it in one system call once kBatchBytes have
// gathered, or when the owner flushes: a relay with a backlog sends that way,
// and a client that is behind receives many messages per read. The
// WebSocket layer's own frames (pongs, pings, the close) go through the same
// queue, so nothing is reordered.
//
// Everything runs on one thread. The WebSocket layer writes one frame at a
// time; a write that finds another in flight waits for it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace kestrelix::tools {

class GatheringStream {
 public:
  using Next = boost::beast::tcp_stream;
  using executor_type = Next::executor_type;
  using error_code = boost::system::error_code;

  // Gathered bytes that make a write go out even while gathering.
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  explicit GatheringStream(Next next) : next_(std::move(next)), idle_(next_.get_executor()) {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // While on, a write that leaves less than kBatchBytes gathered completes
  // without sending anything; turning it off sends nothing by itself (the
  // next write, or async_flush, does).
  void gather(bool on) noexcept { gather_ = on; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes with the size of `buffers` once they are gathered or sent,
  // or with the error of the send that failed (then every later write too).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, step = Step::Start, size = std::size_t{0}](auto& self, error_code ec = {},
                                                                   std::size_t = 0) mutable {
          switch (step) {
            case Step::Start:
              if (writing_) {  // woken when that write is done, then look again
                idle_.async_wait(std::move(self));
                return;
              }
              if (error_) {
                step = Step::Done;
                boost::asio::post(std::move(self));
                return;
              }
              size = boost::asio::buffer_size(buffers);
              append(buffers);
              if (gather_ && pending_.size() < kBatchBytes) {
                step = Step::Done;  // never complete inside the initiating call
                boost::asio::post(std::move(self));
                return;
              }
              step = Step::Sent;
              send(std::move(self));
              return;
            case Step::Sent:
              sent(ec);
              [[fallthrough]];
            case Step::Done:
              self.complete(error_, error_ ? 0 : size);
              return;
          }
        },
        token, next_);
  }

  // Turns gathering off and sends whatever has gathered: a write of
  // nothing, which completes as one.
  template <class Token>
  auto async_flush(Token&& token) {
    gather_ = false;
    return async_write_some(boost::asio::const_buffer(), std::forward<Token>(token));
  }

 private:
  enum class Step : unsigned char { Start, Sent, Done };

  template <class Buffers>
  void append(const Buffers& buffers) {
    if (pending_.capacity() < kBatchBytes) pending_.reserve(2 * kBatchBytes);
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      pending_.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  template <class Self>
  void send(Self&& self) {
    writing_ = true;
    boost::asio::async_write(next_, boost::asio::buffer(pending_), std::forward<Self>(self));
  }

  void sent(error_code ec) {
    writing_ = false;
    pending_.clear();
    if (ec) error_ = ec;
    idle_.cancel();  // wakes the writes that waited for this one
  }

  Next next_;
  boost::asio::steady_timer idle_;  // never expires: waits on it end when a send is done
  std::string pending_;
  bool gather_ = false;
  bool writing_ = false;
  error_code error_;  // the first failed send; later writes fail with it
};

// The WebSocket layer ends a connection through the stream under this one.
inline void teardown(boost::beast::role_type role, GatheringStream& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace kestrelix::tools
