#include "tap/frame_buffer.h"

#include <algorithm>
#include <string>

#include "kestrelix/bytes.h"

namespace kestrelix::tools {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

std::span<std::uint8_t> FrameBuffer::space() {
  // Move the unfinished frame to the front, then make room for the rest of
  // it (its length is known once its 4 length bytes are here) or a chunk.
  if (start_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= start_;
    start_ = 0;
  }
  std::size_t wanted = end_ + kReadChunk;
  if (end_ >= 4) {
    const std::size_t length = load_u32_le(buffer_.data());
    if (length <= max_payload_) wanted = std::max(wanted, 4 + length);
  }
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

Result<std::optional<std::string_view>> FrameBuffer::next() {
  if (end_ - start_ < 4) return std::optional<std::string_view>();
  const std::size_t length = load_u32_le(buffer_.data() + start_);
  if (length > max_payload_) {
    return Error("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(max_payload_));
  }
  if (end_ - start_ - 4 < length) return std::optional<std::string_view>();
  const std::string_view payload(reinterpret_cast<const char*>(buffer_.data() + start_ + 4),
                                 length);
  start_ += 4 + length;
  return std::optional<std::string_view>(payload);
}

}  // namespace kestrelix::tools
