// Reads back the length-prefixed frames that FrameBurst writes: a 4-byte
// little-endian payload length, then the payload. Bytes go in as they arrive,
// in any chunking; payloads come out whole. A payload that lies whole in the
// bytes fed is handed out where it lies; only a frame split across feeds is
// copied.
//
//   reader.feed(bytes_just_read);
//   for (;;) {
//     Result<std::optional<std::string_view>> payload = reader.next();
//     if (!payload) return std::move(payload).error();
//     if (!*payload) break;  // read more
//     handle(**payload);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"
#include "kestrelix/ipc/frame_writer.h"

namespace kestrelix::ipc {

class FrameReader {
 public:
  // `max_payload_bytes` bounds the declared length of a payload, and with it
  // what the reader may hold.
  explicit FrameReader(std::size_t max_payload_bytes = kMaxFrameBytes)
      : max_payload_(max_payload_bytes) {}

  // The next bytes of the stream, read in place: they must stay unchanged
  // until next() has returned nullopt or failed, and only then may more be fed.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // The next whole payload; nullopt once the bytes fed so far hold no further
  // one (the start of an unfinished frame is then kept). The view lies in the
  // bytes fed or in the reader, and is valid until the next call of feed() or
  // next(). Fails on a declared length above the maximum, before taking in any
  // of its payload, with "frame of {n} bytes exceeds the limit of {max}"; the
  // stream cannot be read further.
  Result<std::optional<std::string_view>> next();

  // How many more bytes complete the next frame: what is missing of its length
  // prefix, else of its payload. A reader that takes no more than this from a
  // socket leaves the bytes of later frames there.
  std::size_t wanted() const;

  // Bytes of an unfinished frame are held.
  bool has_partial_frame() const { return !partial_.empty() && !partial_taken_; }

  // The payload length the unfinished frame declares, once its length prefix
  // is whole; nullopt before.
  std::optional<std::size_t> partial_length() const;

 private:
  std::size_t max_payload_;
  std::span<const std::uint8_t> input_;  // fed and not yet looked at
  std::vector<std::uint8_t> partial_;    // the start of a frame split across feeds
  bool partial_taken_ = false;           // partial_ is whole and was handed out
};

}  // namespace kestrelix::ipc
