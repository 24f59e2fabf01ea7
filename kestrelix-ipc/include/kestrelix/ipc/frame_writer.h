// The length-prefixed frame on a subscriber's socket: a 4-byte little-endian
// payload length, then the payload. The library's one place that touches a
// socket.
#pragma once

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::ipc {

// The little-endian payload length before every payload.
inline constexpr std::size_t kLengthPrefixBytes = 4;

// The largest payload ever written (4 MiB).
inline constexpr std::size_t kMaxFrameBytes = 4194304;

// Whether a payload of this size may be written.
inline bool frame_fits(std::size_t payload_size) { return payload_size <= kMaxFrameBytes; }
// Fails, for a payload that may not be written, with "frame exceeds u32" or
// "frame {n} bytes exceeds MAX_FRAME_BYTES=4194304".
Result<void> check_frame_size(std::size_t payload_size);

// One frame, length prefix and payload, as it goes on the socket, in a block
// of memory that it shares with the frames made before and after it. The
// block stays alive, and its bytes unchanged, while anything holds it.
struct SharedFrame {
  std::shared_ptr<const char[]> block;
  std::string_view bytes;  // within *block

  std::string_view payload() const { return bytes.substr(kLengthPrefixBytes); }
};

// Makes frames end to end in blocks of kBlockBytes, so that frames made one
// after another are a single run of bytes, however many they are. A frame
// larger than a block gets a block of its own. Not safe to call from two
// threads at once; the frames it returns may be read from any thread.
class FrameLog {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  // The frame of `payload`, copied in after the last one made; nullopt when
  // check_frame_size refuses the payload.
  std::optional<SharedFrame> append(std::string_view payload);

 private:
  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Frames gathered for one write: a burst already waiting for a subscriber
// goes out in as few system calls as the socket allows, and frames that lie
// end to end go out as one buffer.
class FrameBurst {
 public:
  // At most one buffer a frame, so a burst never needs more than one sendmsg
  // call takes (IOV_MAX is 1024 on Linux).
  static constexpr std::size_t kMaxFrames = 256;

  FrameBurst();

  bool empty() const { return frames_ == 0; }
  bool full() const { return frames_ == kMaxFrames; }

  // Adds a frame, which the burst keeps alive until write() completes. Write
  // before adding to a full burst.
  void add(const SharedFrame& frame);

  // What the next write hands to the socket, in order.
  std::span<const iovec> buffers() const { return buffers_; }

  // Writes every frame, in order, suspending while the socket is full, and
  // empties the burst. Fails with the socket's text, or "write zero" when the
  // socket took nothing; the connection may then hold a partial frame. Never
  // raises SIGPIPE.
  boost::asio::awaitable<Result<void>> write(boost::asio::local::stream_protocol::socket& socket);

 private:
  std::size_t frames_ = 0;
  std::vector<iovec> buffers_;
  std::vector<std::shared_ptr<const char[]>> blocks_;
};

}  // namespace kestrelix::ipc
