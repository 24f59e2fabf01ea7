// The length-prefixed frame on a subscriber's socket: a 4-byte little-endian
// payload length, then the payload. The library's one place that touches a
// socket.
#pragma once

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::ipc {

// The largest payload ever written (4 MiB).
inline constexpr std::size_t kMaxFrameBytes = 4194304;

// The error for a payload that may not be written: "frame exceeds u32" or
// "frame {n} bytes exceeds MAX_FRAME_BYTES=4194304"; nullopt when it may.
std::optional<Error> check_frame_size(std::size_t payload_size);

// Frames gathered for one write: a burst already waiting for a subscriber
// goes out in as few system calls as the socket allows.
class FrameBurst {
 public:
  // Two buffers a frame, 512 in all: half of what one sendmsg call takes
  // (IOV_MAX is 1024 on Linux).
  static constexpr std::size_t kMaxFrames = 256;

  FrameBurst();

  bool empty() const { return payloads_.empty(); }
  bool full() const { return payloads_.size() == kMaxFrames; }

  // Adds a frame, unless check_frame_size refuses the payload (its error
  // then; the burst is unchanged). Write before adding to a full burst. The
  // payload is not copied: it must stay alive and unchanged until write()
  // completes.
  std::optional<Error> add(std::string_view payload);

  // Writes every frame, in order, suspending while the socket is full, and
  // empties the burst. Fails with the socket's text, or "write zero" when the
  // socket took nothing; the connection may then hold a partial frame. Never
  // raises SIGPIPE.
  boost::asio::awaitable<Result<void>> write(boost::asio::local::stream_protocol::socket& socket);

 private:
  std::vector<std::string_view> payloads_;
  std::string prefixes_;
  std::vector<iovec> buffers_;
};

}  // namespace kestrelix::ipc
