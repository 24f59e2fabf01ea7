// Building and encoding DAG-CBOR values: the canonical form that content
// addressing needs (shortest integer and length heads, 64-bit floats only,
// map keys sorted by length and then bytewise, links as tag 42 over 0x00 and
// the binary CID). Values are built in memory and encoded in one pass.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/cid_writer.h"
#include "kestrelix/bytes.h"

namespace kestrelix::tools {

class Value {
 public:
  using Entry = std::pair<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = Integer{true, static_cast<std::uint64_t>(-(static_cast<std::int64_t>(i) + 1))};
        return;
      }
    }
    v_ = Integer{false, static_cast<std::uint64_t>(i)};
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}

  // -1 - argument: reaches -18446744073709551616, below any signed 64-bit value.
  static Value negative(std::uint64_t argument) {
    Value v;
    v.v_ = Integer{true, argument};
    return v;
  }
  static Value bytes(Bytes data) {
    Value v;
    v.v_ = ByteString{{data.begin(), data.end()}};
    return v;
  }
  static Value link(const Cid& cid) {
    Value v;
    v.v_ = Link{cid};
    return v;
  }
  static Value array(std::vector<Value> items) {
    Value v;
    v.v_ = Array{std::move(items)};
    return v;
  }
  // Keys must be unique; their order here does not matter.
  static Value map(std::vector<Entry> entries) {
    Value v;
    v.v_ = Map{std::move(entries)};
    return v;
  }

  // Appends the canonical encoding of this value.
  void encode(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> encode() const;

 private:
  struct Integer {
    bool negative;
    std::uint64_t argument;
  };
  struct ByteString {
    std::vector<std::uint8_t> data;
  };
  struct Link {
    Cid cid;
  };
  struct Array {
    std::vector<Value> items;
  };
  struct Map {
    std::vector<Entry> entries;
  };
  std::variant<std::nullptr_t, bool, Integer, double, std::string, ByteString, Link, Array, Map> v_{
      nullptr};
};

// Appends a CBOR head: the major type and its argument in the shortest form.
void append_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument);

// True when key a sorts before key b in DAG-CBOR: shorter first, then bytewise.
bool dag_key_less(std::string_view a, std::string_view b);

}  // namespace kestrelix::tools
