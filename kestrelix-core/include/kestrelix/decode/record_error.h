// Why the record reader rejected a block: a closed set of kinds with their
// details, carried by a frame's decode error and rendered into its log line.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace kestrelix::decode
