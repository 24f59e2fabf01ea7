// Splits the byte stream of a subscriber connection into frames: a 4-byte
// little-endian payload length, then the payload. Bytes arrive in any
// chunking; payloads come out whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::tools {

class FrameBuffer {
 public:
  // `max_payload_bytes` bounds what a declared length may make it allocate.
  explicit FrameBuffer(std::size_t max_payload_bytes) : max_payload_(max_payload_bytes) {}

  // Free room to read into; never empty. Invalidates earlier payload views.
  std::span<std::uint8_t> space();
  // Marks `n` bytes of the last space() as filled.
  void commit(std::size_t n) { end_ += n; }

  // The next whole payload, valid until the next space(); nullopt while more
  // bytes are needed. Fails on a declared length above the maximum with
  // "frame of {n} bytes exceeds the limit of {max}".
  Result<std::optional<std::string_view>> next();

  // Bytes of an unfinished frame are waiting.
  bool has_partial_frame() const { return end_ > start_; }

 private:
  std::size_t max_payload_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last filled byte
};

}  // namespace kestrelix::tools
