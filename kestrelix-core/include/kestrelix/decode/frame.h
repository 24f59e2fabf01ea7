// Decoding one binary firehose message (a CBOR header, then a CBOR body) into
// its sequence number, time, kind and events, or into a classified error.
// Pure: no I/O, no logging, no state; the receive time is a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/decode_error.h"
#include "kestrelix/decode/event.h"
#include "kestrelix/error.h"

namespace kestrelix::decode {

enum class FrameKind : std::uint8_t { Commit, Identity, Account, Sync, Info, Unknown };
// How many kinds there are: one more than the last.
inline constexpr std::size_t kFrameKinds = static_cast<std::size_t>(FrameKind::Unknown) + 1;
// "commit", "identity", "account", "sync", "info", "unknown".
std::string_view label(FrameKind kind);

struct DecodedFrame {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> frame_time_us;
  std::vector<Event> events;
  FrameKind kind = FrameKind::Unknown;
};

// Decodes one message. `receive_time_us` becomes the time_us of every event.
Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t receive_time_us);

}  // namespace kestrelix::decode
