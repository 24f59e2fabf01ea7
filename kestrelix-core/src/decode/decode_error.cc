/*
 * Builds decoding errors and turns them into text. Each factory sets the variant and just the
 * fields that variant uses, moving its by-value strings in; the other fields keep their defaults.
 * The describe overload for DecodeError starts with the label, then picks fields by variant, and
 * for a failed record it hands over to the overload for RecordError. The factories and that switch
 * must therefore agree on which fields a variant fills.
 */
#include "kestrelix/decode/decode_error.h"

#include <utility>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/json.h"

namespace kestrelix::decode {

std::string describe(const RecordError& e) {
  using Kind = RecordError::Kind;
  // The high four bits come first, then the low four: a byte of 0x97 picks digits 9 and 7 and
  // gives "0x97".
  const std::string byte = {'0', 'x', kHexDigits[e.byte >> 4], kHexDigits[e.byte & 15]};
  switch (e.kind) {
    case Kind::EndOfInput:
      return "end of input";
    case Kind::DepthLimit:
      return "depth limit";
    case Kind::IndefiniteSize:
      return "indefinite size";
    case Kind::TrailingData:
      return "trailing data";
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
    case Kind::UnsupportedByte:
      return "unsupported initial byte " + byte;
    case Kind::TypeMismatch:
      return "type mismatch: expected " + e.expected + ", found " + byte;
    case Kind::Message:
      return e.message;
  }
  // Reached only when kind holds a value that is none of the enumerators above, since each case
  // returns.
  return "unknown record error";
}

namespace {
DecodeError with_text(DecodeError::Variant variant, std::string text) {
  DecodeError e;
  e.variant = variant;
  e.text = std::move(text);
  return e;
}
}  // namespace

DecodeError DecodeError::header_cbor(std::string text) {
  return with_text(Variant::HeaderCbor, std::move(text));
}
DecodeError DecodeError::body_cbor(std::string text) {
  return with_text(Variant::BodyCbor, std::move(text));
}
DecodeError DecodeError::bad_frame(std::string text) {
  return with_text(Variant::BadFrame, std::move(text));
}
DecodeError DecodeError::car_block(std::string text) {
  return with_text(Variant::CarBlock, std::move(text));
}
DecodeError DecodeError::missing_record(std::string cid) {
  DecodeError e;
  e.variant = Variant::MissingRecord;
  e.cid = std::move(cid);
  return e;
}
DecodeError DecodeError::record_cbor(std::string cid, RecordError source) {
  DecodeError e;
  e.variant = Variant::RecordCbor;
  e.cid = std::move(cid);
  e.source = std::move(source);
  return e;
}
DecodeError DecodeError::upstream_error(std::string error, std::string message) {
  DecodeError e;
  e.variant = Variant::UpstreamError;
  e.error = std::move(error);
  e.message = std::move(message);
  return e;
}

std::string_view label(const DecodeError& e) {
  switch (e.variant) {
    case DecodeError::Variant::HeaderCbor:
      return "header_cbor";
    case DecodeError::Variant::BodyCbor:
      return "body_cbor";
    case DecodeError::Variant::BadFrame:
      return "bad_frame";
    case DecodeError::Variant::CarBlock:
      return "car_block";
    case DecodeError::Variant::MissingRecord:
      return "missing_record";
    case DecodeError::Variant::RecordCbor:
      return "record_cbor";
    case DecodeError::Variant::UpstreamError:
      return "upstream_error";
  }
  // A value outside the enumerators shares the label of BadFrame.
  return "bad_frame";
}

// The class's label, a colon and the details, outside text as JSON strings:
//   header_cbor: "unexpected end of input"
//   record_cbor: cid "bafy...": Duplicate map key
std::string describe(const DecodeError& e) {
  std::string out(label(e));
  out += ": ";
  switch (e.variant) {
    case DecodeError::Variant::HeaderCbor:
    case DecodeError::Variant::BodyCbor:
    case DecodeError::Variant::BadFrame:
    case DecodeError::Variant::CarBlock:
      // Quoting escapes quotes, backslashes and control characters, so a newline in the text comes
      // out as \n and the description stays on one line.
      write_json_string(out, e.text);
      break;
    case DecodeError::Variant::MissingRecord:
      out += "cid ";
      write_json_string(out, e.cid);
      break;
    case DecodeError::Variant::RecordCbor:
      out += "cid ";
      write_json_string(out, e.cid);
      out += ": ";
      // The type of source selects the RecordError overload; its result is added without JSON
      // quotes.
      out += describe(e.source);
      break;
    case DecodeError::Variant::UpstreamError:
      // Both strings are written even when empty: error "A" with no message gives upstream_error:
      // "A": "".
      write_json_string(out, e.error);
      out += ": ";
      write_json_string(out, e.message);
      break;
  }
  return out;
}

}  // namespace kestrelix::decode
