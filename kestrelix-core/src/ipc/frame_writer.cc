#include "kestrelix/ipc/frame_writer.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrelix::ipc {

namespace asio = boost::asio;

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

asio::awaitable<Result<void>> write_frame(asio::local::stream_protocol::socket& socket,
                                          Bytes payload) {
  if (std::optional<Error> too_big = check_frame_size(payload.size())) co_return *too_big;

  std::string length;
  append_u32_le(length, static_cast<std::uint32_t>(payload.size()));
  // One gather write for length and payload; async_write repeats partial
  // writes until both are on the socket. Asio sends with MSG_NOSIGNAL, so a
  // closed peer is an error here, never a SIGPIPE.
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(length),
                                                   asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  const std::size_t written =
      co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  // async_write stops early without an error only when a write accepted nothing.
  if (written != length.size() + payload.size()) co_return Error("write zero");
  co_return Result<void>();
}

}  // namespace kestrelix::ipc
