#include "kestrelix/ipc/frame_writer.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>

#include "kestrelix/bytes.h"

namespace kestrelix::ipc {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

Error os_error(int err) { return Error(std::system_category().message(err)); }

// Writes every byte of `buffers`, suspending while the socket is full. Each
// call hands all that is left to one sendmsg, made here: Asio's gather write
// takes at most 64 buffers per call. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE.
asio::awaitable<Result<void>> write_all(stream_protocol::socket& socket, std::span<iovec> buffers) {
  while (!buffers.empty()) {
    msghdr message{};
    message.msg_iov = buffers.data();
    message.msg_iovlen = buffers.size();
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error(err);
      boost::system::error_code ec;
      co_await socket.async_wait(stream_protocol::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(ec.message());
      continue;
    }
    if (sent == 0) co_return Error("write zero");
    auto left = static_cast<std::size_t>(sent);
    while (!buffers.empty() && left >= buffers.front().iov_len) {
      left -= buffers.front().iov_len;
      buffers = buffers.subspan(1);
    }
    if (left > 0) {
      buffers.front().iov_base = static_cast<char*>(buffers.front().iov_base) + left;
      buffers.front().iov_len -= left;
    }
  }
  co_return Result<void>();
}

}  // namespace

std::optional<Error> check_frame_size(std::size_t payload_size) {
  if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
    return Error("frame exceeds u32");
  }
  if (payload_size > kMaxFrameBytes) {
    return Error("frame " + std::to_string(payload_size) +
                 " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(kMaxFrameBytes));
  }
  return std::nullopt;
}

FrameBurst::FrameBurst() {
  payloads_.reserve(kMaxFrames);
  prefixes_.reserve(4 * kMaxFrames);
  buffers_.reserve(2 * kMaxFrames);
}

std::optional<Error> FrameBurst::add(std::string_view payload) {
  if (std::optional<Error> too_big = check_frame_size(payload.size())) return too_big;
  payloads_.push_back(payload);
  return std::nullopt;
}

asio::awaitable<Result<void>> FrameBurst::write(stream_protocol::socket& socket) {
  // The prefixes are all in place before any buffer points into them.
  prefixes_.clear();
  for (const std::string_view payload : payloads_) {
    append_u32_le(prefixes_, static_cast<std::uint32_t>(payload.size()));
  }
  buffers_.clear();
  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    buffers_.push_back(iovec{prefixes_.data() + 4 * i, 4});
    buffers_.push_back(iovec{const_cast<char*>(payloads_[i].data()), payloads_[i].size()});
  }
  payloads_.clear();
  co_return co_await write_all(socket, buffers_);
}

}  // namespace kestrelix::ipc
