// The generic CBOR reader for frame headers and bodies: any well-formed item
// (definite or indefinite lengths, any tag, floats of every width, undefined
// read as null), at most 256 nested arrays, maps and tags. Strings that lie
// wholly in the input are views into it; only indefinite-length strings,
// whose chunks are joined, own their bytes. The items of arrays, maps and
// tags may come from a memory resource of the caller's, such as an arena that
// lives as long as the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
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
  // The form in which maps are built; entries() hands out the same pairs as views.
  using Entry = std::pair<CborValue, CborValue>;
  class EntryRange;

  // Where the items of an array, map or tag are allocated.
  using allocator_type = std::pmr::polymorphic_allocator<CborValue>;

  CborValue() = default;  // null
  explicit CborValue(const allocator_type& alloc) : children_(alloc) {}
  CborValue(const CborValue&) = default;
  CborValue(CborValue&&) noexcept = default;
  CborValue(const CborValue& other, const allocator_type& alloc);
  CborValue(CborValue&& other, const allocator_type& alloc);
  CborValue& operator=(const CborValue&) = default;
  CborValue& operator=(CborValue&&) = default;
  ~CborValue() = default;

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
  Bytes as_bytes() const { return {data_, size_}; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  double as_float() const;
  bool as_bool() const { return u_ != 0; }

  // Tag: its number and content.
  std::uint64_t tag_number() const { return u_; }
  const CborValue& tag_content() const { return children_.front(); }

  // Array: the items.
  std::span<const CborValue> items() const {
    return type_ == Type::Array ? std::span<const CborValue>(children_)
                                : std::span<const CborValue>();
  }
  // Map: the key/value pairs in the order read, duplicates included.
  EntryRange entries() const;

  // The value of the first entry whose key is text equal to `name`, byte for
  // byte; nullptr when absent or when this is not a map.
  const CborValue* find(std::string_view name) const;
  // find() when the value is text; nullopt otherwise.
  std::optional<std::string_view> find_text(std::string_view name) const;

 private:
  friend class CborReader;

  Type type_ = Type::Null;
  bool negative_ = false;
  std::uint64_t u_ = 0;                 // integer argument, boolean, tag number, float bits
  const std::uint8_t* data_ = nullptr;  // Bytes/Text content
  std::size_t size_ = 0;
  // Joined indefinite-length chunks; shared by copies so that data_ stays valid.
  std::shared_ptr<const std::string> owned_;
  // Array items, the one Tag content, or Map keys and values alternating.
  std::pmr::vector<CborValue> children_;
};

// The entries of a map as (key, value) pairs of references.
class CborValue::EntryRange {
 public:
  using value_type = std::pair<const CborValue&, const CborValue&>;
  class iterator {
   public:
    explicit iterator(const CborValue* at) : at_(at) {}
    value_type operator*() const { return {at_[0], at_[1]}; }
    iterator& operator++() {
      at_ += 2;
      return *this;
    }
    friend bool operator==(iterator, iterator) = default;

   private:
    const CborValue* at_;
  };

  explicit EntryRange(std::span<const CborValue> flat) : flat_(flat) {}
  iterator begin() const { return iterator(flat_.data()); }
  iterator end() const { return iterator(flat_.data() + flat_.size()); }
  std::size_t size() const { return flat_.size() / 2; }
  bool empty() const { return flat_.empty(); }
  value_type operator[](std::size_t i) const { return {flat_[2 * i], flat_[2 * i + 1]}; }

 private:
  std::span<const CborValue> flat_;
};

inline CborValue::EntryRange CborValue::entries() const {
  return EntryRange(type_ == Type::Map ? std::span<const CborValue>(children_)
                                       : std::span<const CborValue>());
}

// Why an item could not be read.
struct CborError {
  enum class Kind : std::uint8_t {
    EndOfInput,
    Syntax,             // malformed at `offset`
    InvalidUtf8,        // a text string whose content starts at `offset`
    UnsupportedSimple,  // simple value `simple` at `offset`
    NestingLimit,       // deeper than kMaxCborNesting arrays, maps and tags
  };
  Kind kind = Kind::EndOfInput;
  std::size_t offset = 0;
  std::uint64_t simple = 0;
  friend bool operator==(const CborError&, const CborError&) = default;
};

// "unexpected end of input", "syntax error at offset {offset}", "semantic
// error: invalid UTF-8 in text string at offset {offset}", "semantic error:
// unsupported simple value {simple} at offset {offset}", "nesting limit of
// {kMaxCborNesting} arrays, maps and tags exceeded".
std::string describe(const CborError& e);

// Reads one item at the reader's position and moves past it.
// Arrays, maps and tags take their items from `memory`, which must outlive
// the value.
Result<CborValue, CborError> read_cbor(
    ByteReader& in, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace kestrelix::decode
