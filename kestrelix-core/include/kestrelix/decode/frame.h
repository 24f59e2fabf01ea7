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
#include "kestrelix/decode/event.h"
#include "kestrelix/decode/record_error.h"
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

// Why a frame failed to decode. Which fields are set depends on the variant:
// `text` for HeaderCbor, BodyCbor, BadFrame and CarBlock; `cid` for
// MissingRecord and RecordCbor (with `source`); `error` and `message` for
// UpstreamError.
struct DecodeError {
  enum class Variant : std::uint8_t {
    HeaderCbor,
    BodyCbor,
    BadFrame,
    CarBlock,
    MissingRecord,
    RecordCbor,
    UpstreamError
  };
  // How many variants there are: one more than the last.
  static constexpr std::size_t kVariants = static_cast<std::size_t>(Variant::UpstreamError) + 1;
  Variant variant = Variant::BadFrame;
  std::string text;
  std::string cid;
  RecordError source;
  std::string error;
  std::string message;

  static DecodeError header_cbor(std::string text);
  static DecodeError body_cbor(std::string text);
  static DecodeError bad_frame(std::string text);
  static DecodeError car_block(std::string text);
  static DecodeError missing_record(std::string cid);
  static DecodeError record_cbor(std::string cid, RecordError source);
  static DecodeError upstream_error(std::string error, std::string message);

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The metric label of an error: "header_cbor", "body_cbor", "bad_frame",
// "car_block", "missing_record", "record_cbor", "upstream_error".
std::string_view class_label(const DecodeError& e);

// The log rendering: the metric label, a colon and the details, outside text
// in double quotes with JSON's escapes (header_cbor: "unexpected end of
// input", missing_record: cid "bafy...").
std::string render(const DecodeError& e);

// Decodes one message. `receive_time_us` becomes the time_us of every event.
Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t receive_time_us);

}  // namespace kestrelix::decode
