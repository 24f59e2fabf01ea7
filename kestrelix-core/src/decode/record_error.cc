/*
 * Turns a RecordError into a short message chosen by its kind, adding the byte in hex or the
 * error's own text for the kinds that use them.
 */
#include "kestrelix/decode/record_error.h"

#include "kestrelix/bytes.h"

namespace kestrelix::decode {

std::string describe(const RecordError& e) {
  using Kind = RecordError::Kind;
  // High half first: 0x42 picks digits 4 and 2.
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
  // Reached only when kind holds none of the values handled above.
  return "unknown record error";
}

}  // namespace kestrelix::decode
