/*
 * Cuts the fed bytes into payloads by two routes. next() first tries to return a view straight
 * into input_; when the frame there is incomplete, it moves the bytes into partial_ and continues
 * the frame from there on later feeds. Both routes consume input_ from the front, and wanted()
 * tells the second one how much is still to be gathered.
 */
#include "kestrelix/ipc/frame_reader.h"

#include <algorithm>
#include <string>

#include "kestrelix/bytes.h"

namespace kestrelix::ipc {
namespace {

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

Error too_long(std::size_t length, std::size_t max) {
  return Error("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
               std::to_string(max));
}

}  // namespace

// Replaces the view and does not append, so input that next() has not consumed yet would be lost.
void FrameReader::feed(std::span<const std::uint8_t> bytes) { input_ = bytes; }

void FrameReader::feed(std::string_view bytes) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::optional<std::string_view>> FrameReader::next() {
  // The last payload was a view into partial_, so the buffer can be cleared only now that the
  // caller has come back.
  if (partial_taken_) {
    partial_.clear();
    partial_taken_ = false;
  }
  if (partial_.empty()) {
    // Between frames: a frame that lies whole in the input is handed out in place.
    if (input_.size() >= kLengthPrefixBytes) {
      const std::size_t length = load_u32_le(input_.data());
      // input_ is not advanced, so calling again meets the same length and fails again.
      if (length > max_payload_) return too_long(length, max_payload_);
      // The subtraction cannot wrap, as at least 4 bytes are present. For a 3-byte payload, 7
      // bytes pass (7 - 4 >= 3) and 6 go on to be gathered.
      if (input_.size() - kLengthPrefixBytes >= length) {
        const std::string_view payload = as_text(input_.data() + kLengthPrefixBytes, length);
        input_ = input_.subspan(kLengthPrefixBytes + length);
        return std::optional(payload);
      }
    }
    if (input_.empty()) return std::optional<std::string_view>();
  }
  // A frame split across feeds: gather its prefix, then its payload.
  if (partial_.size() < kLengthPrefixBytes) {
    const std::size_t take = std::min(kLengthPrefixBytes - partial_.size(), input_.size());
    partial_.insert(partial_.end(), input_.begin(), input_.begin() + take);
    input_ = input_.subspan(take);
    if (partial_.size() < kLengthPrefixBytes) return std::optional<std::string_view>();
  }
  const std::size_t length = load_u32_le(partial_.data());
  // Checked before the reserve below, so a declared length above the limit allocates nothing.
  if (length > max_payload_) return too_long(length, max_payload_);
  partial_.reserve(kLengthPrefixBytes + length);
  const std::size_t take = std::min(wanted(), input_.size());
  partial_.insert(partial_.end(), input_.begin(), input_.begin() + take);
  input_ = input_.subspan(take);
  if (wanted() != 0) return std::optional<std::string_view>();
  partial_taken_ = true;
  return std::optional(as_text(partial_.data() + kLengthPrefixBytes, length));
}

std::optional<std::size_t> FrameReader::partial_length() const {
  if (partial_taken_ || partial_.size() < kLengthPrefixBytes) return std::nullopt;
  return load_u32_le(partial_.data());
}

std::size_t FrameReader::wanted() const {
  if (partial_taken_) return kLengthPrefixBytes;
  if (partial_.size() < kLengthPrefixBytes) return kLengthPrefixBytes - partial_.size();
  // With a declared length of 3 and 6 bytes held, 4 + 3 - 6 = 1 is missing. Zero means the frame
  // is whole, which next() relies on.
  return kLengthPrefixBytes + load_u32_le(partial_.data()) - partial_.size();
}

}  // namespace kestrelix::ipc
