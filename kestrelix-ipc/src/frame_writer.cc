#include "kestrelix/ipc/frame_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestrelix::ipc {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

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

Result<void> check_frame_size(std::size_t payload_size) {
  if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
    return Error("frame exceeds u32");
  }
  if (payload_size > kMaxFrameBytes) {
    return Error("frame " + std::to_string(payload_size) +
                 " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(kMaxFrameBytes));
  }
  return {};
}

std::optional<SharedFrame> FrameLog::append(std::string_view payload) {
  if (!frame_fits(payload.size())) return std::nullopt;
  const std::size_t size = kLengthPrefixBytes + payload.size();
  if (capacity_ - used_ < size) {
    capacity_ = std::max(size, kBlockBytes);
    block_ = std::make_shared_for_overwrite<char[]>(capacity_);
    used_ = 0;
  }
  char* const out = block_.get() + used_;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < kLengthPrefixBytes; ++i) {
    out[i] = static_cast<char>(length >> (8 * i));
  }
  std::memcpy(out + kLengthPrefixBytes, payload.data(), payload.size());
  used_ += size;
  SharedFrame frame{block_, std::string_view(out, size)};
  // A full block is left to the frames in it: a large frame's block goes as
  // soon as they do.
  if (used_ == capacity_) {
    block_.reset();
    used_ = capacity_ = 0;
  }
  return frame;
}

FrameBurst::FrameBurst() {
  buffers_.reserve(kMaxFrames);
  blocks_.reserve(kMaxFrames);
}

void FrameBurst::add(const SharedFrame& frame) {
  ++frames_;
  // Whatever blocks the bytes lie in, the burst holds each of them.
  if (blocks_.empty() || blocks_.back() != frame.block) blocks_.push_back(frame.block);
  char* const start = const_cast<char*>(frame.bytes.data());
  if (!buffers_.empty() &&
      static_cast<char*>(buffers_.back().iov_base) + buffers_.back().iov_len == start) {
    buffers_.back().iov_len += frame.bytes.size();
    return;
  }
  buffers_.push_back(iovec{start, frame.bytes.size()});
}

asio::awaitable<Result<void>> FrameBurst::write(stream_protocol::socket& socket) {
  Result<void> written = co_await write_all(socket, buffers_);
  frames_ = 0;
  buffers_.clear();
  blocks_.clear();
  co_return written;
}

}  // namespace kestrelix::ipc
