// The strict DAG-CBOR record reader and the conversion of a record into the
// system's JSON form: byte strings as {"$bytes": base64}, links as
// {"$link": cid text}, integers beyond 64 bits as decimal strings, NaN and
// infinities as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/json.h"
#include "kestrelix/error.h"

namespace kestrelix::decode {

inline constexpr int kRecordDepthBudget = 256;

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

struct RecordMember;

// One DAG-CBOR value. Integers span -2^64 to 2^64-1 as a sign and the CBOR
// argument (value = -1 - argument when negative). Map members are unique and
// in ascending byte order of the key.
struct RecordValue {
  struct Integer {
    bool negative = false;
    std::uint64_t argument = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct ByteString {
    std::string data;
    friend bool operator==(const ByteString&, const ByteString&) = default;
  };
  using List = std::vector<RecordValue>;
  using Map = std::vector<RecordMember>;
  std::variant<std::nullptr_t, bool, Integer, double, std::string, ByteString, List, Map, Cid> v;

  friend bool operator==(const RecordValue&, const RecordValue&);
};

struct RecordMember {
  std::string key;
  RecordValue value;
  friend bool operator==(const RecordMember&, const RecordMember&) = default;
};

// Reads exactly one DAG-CBOR item from `block`, by the strict rules: depth
// budget, definite lengths except for map keys and tag-42 content, only tag
// 42, no duplicate keys, no half floats or simple values, no trailing bytes.
Result<RecordValue, RecordError> read_record(Bytes block);

// Converts a record to JSON; never fails.
JsonValue record_to_json(const RecordValue& value);

// A record block that failed to read: the CID's text and the reader's failure.
struct RecordFailure {
  std::string cid;
  RecordError source;
};

// read_record then record_to_json; a failure carries cid_to_text(cid).
Result<JsonValue, RecordFailure> decode_record(Bytes block, const Cid& cid);

// decode_record, with the value already written as text: a JsonText holding
// what write_json makes of decode_record's value. Most records go straight
// from their bytes to the text; the same failures, with the same details.
Result<JsonValue, RecordFailure> decode_record_text(Bytes block, const Cid& cid);

}  // namespace kestrelix::decode
