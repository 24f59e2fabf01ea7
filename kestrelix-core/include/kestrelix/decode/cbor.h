// The generic CBOR reader for frame headers and bodies: any well-formed item
// (definite or indefinite lengths, any tag, floats of every width, undefined
// read as null), at most 256 nested arrays, maps and tags. Strings that lie
// wholly in the input are views into it; only indefinite-length strings,
// whose chunks are joined, own their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/error.h"

namespace kestrelix::decode {

inline constexpr std::size_t kMaxCborNesting = 256;

class CborValue {
 public:
  enum class Type : std::uint8_t { Integer, Bytes, Text, Float, Bool, Null, Tag, Array, Map };
  using Entry = std::pair<CborValue, CborValue>;

  CborValue() = default;  // null
  static CborValue integer(bool negative, std::uint64_t argument);
  static CborValue bytes(Bytes view);
  static CborValue text(std::string_view view);
  static CborValue owned_bytes(std::string data);
  static CborValue owned_text(std::string data);
  static CborValue floating(double v);
  static CborValue boolean(bool v);
  static CborValue null() { return {}; }
  static CborValue tag(std::uint64_t number, CborValue content);
  static CborValue array(std::vector<CborValue> items);
  static CborValue map(std::vector<Entry> entries);

  Type type() const { return type_; }

  // Integer: the value is -1 - argument() when is_negative(), else argument().
  bool is_negative() const { return negative_; }
  std::uint64_t argument() const { return u_; }
  // The value when this is an Integer within the signed 64-bit range.
  std::optional<std::int64_t> as_i64() const;

  // Bytes and Text: the content (a view into the input or into owned storage).
  Bytes as_bytes() const;
  std::string_view as_text() const;
  double as_float() const { return f_; }
  bool as_bool() const { return u_ != 0; }

  // Tag: its number and content.
  std::uint64_t tag_number() const { return u_; }
  const CborValue& tag_content() const { return items_.front(); }

  std::span<const CborValue> items() const { return items_; }    // Array
  std::span<const Entry> entries() const { return entries_; }   // Map

  // The value of the first entry whose key is text equal to `name`, byte for
  // byte; nullptr when absent or when this is not a map.
  const CborValue* find(std::string_view name) const;
  // find() when the value is text; nullopt otherwise.
  std::optional<std::string_view> find_text(std::string_view name) const;

 private:
  Type type_ = Type::Null;
  bool negative_ = false;
  std::uint64_t u_ = 0;  // integer argument, boolean, tag number
  double f_ = 0;
  const std::uint8_t* data_ = nullptr;  // Bytes/Text view
  std::size_t size_ = 0;
  std::string owned_;  // Bytes/Text joined from indefinite chunks
  bool is_owned_ = false;
  std::vector<CborValue> items_;  // Array items, or the one Tag content
  std::vector<Entry> entries_;
};

// Reads one item at the reader's position and moves past it. The failure
// text names the kind: running out of input, a syntax error at a byte offset,
// a semantic error with its message (such as invalid UTF-8 in a text string),
// or the nesting limit.
Result<CborValue, std::string> read_cbor(ByteReader& in);

}  // namespace kestrelix::decode
