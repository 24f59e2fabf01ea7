// The length-prefixed frame on a subscriber's socket: a 4-byte little-endian
// payload length, then the payload. The library's one place that touches a
// socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "kestrelix/bytes.h"
#include "kestrelix/error.h"

namespace kestrelix::ipc {

// The largest payload ever written (4 MiB).
inline constexpr std::size_t kMaxFrameBytes = 4194304;

// The error for a payload that may not be written: "frame exceeds u32" or
// "frame {n} bytes exceeds MAX_FRAME_BYTES=4194304"; nullopt when it may.
std::optional<Error> check_frame_size(std::size_t payload_size);

// Writes the whole frame (length, then payload), suspending while the socket
// is not writable. Size errors come before any byte is written. A write that
// accepts nothing fails with "write zero"; other failures carry the socket's
// text, and the connection may then hold a partial frame. Never raises SIGPIPE.
boost::asio::awaitable<Result<void>> write_frame(
    boost::asio::local::stream_protocol::socket& socket, Bytes payload);

}  // namespace kestrelix::ipc
