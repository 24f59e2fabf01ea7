// Why a message failed to decode: a closed set of classes with their fields,
// the record reader's failure among them. Each class has a metric label, and
// the whole error a one-line text for logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelix::decode {

// Why the record reader rejected a block.
struct RecordError {
  enum class Kind : std::uint8_t {
    EndOfInput,
    DepthLimit,
    IndefiniteSize,
    TrailingData,
    InvalidUtf8,
    UnsupportedByte,  // `byte` holds the initial byte
    TypeMismatch,     // `expected` names the type wanted, `byte` the byte found
    Message,  // `message`: "Duplicate map key", "Invalid CID", "Failed to deserialize CID: ..."
  };
  Kind kind = Kind::EndOfInput;
  std::uint8_t byte = 0;
  std::string expected;
  std::string message;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The kind and its details, for logs: "end of input", "unsupported initial byte 0xf9",
// "type mismatch: expected CBOR tag, found 0x2b", "Duplicate map key", ...
std::string describe(const RecordError& e);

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

// The metric label of an error's class: "header_cbor", "body_cbor",
// "bad_frame", "car_block", "missing_record", "record_cbor", "upstream_error".
std::string_view label(const DecodeError& e);

// The log rendering: the metric label, a colon and the details, outside text
// in double quotes with JSON's escapes (header_cbor: "unexpected end of
// input", missing_record: cid "bafy...").
std::string describe(const DecodeError& e);

}  // namespace kestrelix::decode
