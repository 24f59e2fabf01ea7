// An independent reader of DAG-CBOR records into a value tree, written for
// plainness rather than speed: the oracle that the tests and the record fuzz
// target hold the service's record reader against. It applies the same
// strict rules and reports the same failures.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/error.h"

namespace kestrelix::test {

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
  std::variant<std::nullptr_t, bool, Integer, double, std::string, ByteString, List, Map,
               decode::Cid>
      v;

  friend bool operator==(const RecordValue&, const RecordValue&);
};

struct RecordMember {
  std::string key;
  RecordValue value;
  friend bool operator==(const RecordMember&, const RecordMember&) = default;
};

// Reads exactly one record from `block`.
Result<RecordValue, decode::RecordError> read_record_value(Bytes block);

// The JSON text the service writes for a record of this value.
std::string record_json(const RecordValue& value);

}  // namespace kestrelix::test
