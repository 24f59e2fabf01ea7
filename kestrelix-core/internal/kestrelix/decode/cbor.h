// The generic CBOR reader: any well-formed item (definite or indefinite
// lengths, any tag, floats of every width, undefined read as null), at most
// 256 nested arrays, maps and tags. Two forms share one set of rules and
// failures: CborScanner reads item by item in place, for decoders that want a
// few fields of a message and no tree (frame headers and bodies); read_cbor
// builds a value tree. Strings that lie wholly in the input are views into
// it; only indefinite-length strings, whose chunks are joined, own their
// bytes. The items of arrays, maps and tags in a tree may come from a memory
// resource of the caller's, such as an arena that lives as long as the
// message.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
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

// One item as CborScanner reads it: scalars and strings whole, arrays, maps
// and tags by their head only.
struct CborItem {
  CborValue::Type type = CborValue::Type::Null;
  bool negative = false;    // Integer: the value is -1 - argument
  bool indefinite = false;  // Array and Map: ended by a break, not counted
  bool joined = false;      // Bytes and Text: content joined from chunks, held by the scanner
  // Integer argument, Bool (0 or 1), Tag number, Float bits (as a double),
  // Array item count, Map entry count.
  std::uint64_t argument = 0;
  Bytes content;  // Bytes and Text
};

// Reads items one at a time from a position in `data`. `depth_left` counts
// the arrays, maps and tags an item may still open, as read_cbor's budget of
// kMaxCborNesting does for the outermost item; the items inside one have one
// less. Every function returns false on the first failure, which error()
// then holds; offsets count from the start of `data`.
class CborScanner {
 public:
  explicit CborScanner(Bytes data, std::size_t start = 0)
      : begin_(data.data()), p_(data.data() + start), end_(data.data() + data.size()) {}

  // Reads the next item: whole when it is a scalar or a string (text is
  // checked as UTF-8), its head only when it is an array, a map or a tag.
  [[gnu::always_inline]] bool head(CborItem& item, std::size_t depth_left) {
    // Integers, definite strings and the heads of definite arrays, maps and
    // tags take this path; floats, simple values, indefinite lengths and
    // every failure take the general one. The head is read here by the rules
    // of read_head_argument, which the general path uses, written out: the
    // call costs a message's decoding 1% more instructions.
    if (p_ == end_) return fail(CborError::Kind::EndOfInput);
    const std::uint8_t initial = *p_;
    const std::uint8_t info = initial & 0x1f;
    std::uint64_t argument = info;
    std::size_t width = 0;
    if (info >= 24) {
      if (info > 27) return head_in_full(item, depth_left);
      width = std::size_t{1} << (info - 24);
      if (static_cast<std::size_t>(end_ - p_) <= width) return head_in_full(item, depth_left);
      argument = load_be(p_ + 1, width);
    }
    const std::uint8_t* const after_head = p_ + 1 + width;
    switch (initial >> 5) {
      case 0:
      case 1:
        item.type = CborValue::Type::Integer;
        item.negative = initial >= 0x20;
        break;
      case 2:
      case 3: {
        if (static_cast<std::uint64_t>(end_ - after_head) < argument) {
          return head_in_full(item, depth_left);
        }
        const Bytes content(after_head, argument);
        const bool is_text = initial >= 0x60;
        if (is_text && !plain_ascii(content) && !is_valid_utf8(content)) {
          return head_in_full(item, depth_left);
        }
        item.type = is_text ? CborValue::Type::Text : CborValue::Type::Bytes;
        item.content = content;
        p_ = after_head + argument;
        item.argument = argument;
        return true;
      }
      case 4:
      case 5:
        if (depth_left == 0) return fail(CborError::Kind::NestingLimit);
        item.type = initial >= 0xa0 ? CborValue::Type::Map : CborValue::Type::Array;
        item.indefinite = false;
        break;
      case 6:
        if (depth_left == 0) return fail(CborError::Kind::NestingLimit);
        item.type = CborValue::Type::Tag;
        break;
      default:
        // false, true, null and undefined (read as null).
        if (initial < 0xf4 || initial > 0xf7) return head_in_full(item, depth_left);
        item.type = initial < 0xf6 ? CborValue::Type::Bool : CborValue::Type::Null;
        argument = initial == 0xf5 ? 1 : 0;
        break;
    }
    p_ = after_head;
    item.argument = argument;
    return true;
  }
  // Whether the array or map `container` has another item (array) or entry
  // (map) after the `read` ones read so far; moves past the break that ends an
  // indefinite one.
  bool next(const CborItem& container, std::uint64_t read, bool& more) {
    if (!container.indefinite) {
      more = read < container.argument;
      return true;
    }
    if (p_ == end_) return fail(CborError::Kind::EndOfInput);
    more = *p_ != 0xff;
    if (!more) ++p_;
    return true;
  }
  // Reads and discards one whole item.
  bool skip(std::size_t depth_left) {
    CborItem item;
    if (!head(item, depth_left)) return false;
    const bool has_content = item.type == CborValue::Type::Tag ||
                             item.type == CborValue::Type::Array ||
                             item.type == CborValue::Type::Map;
    return !has_content || skip_content(item, depth_left);
  }
  // Reads and discards what follows the head of `item`: an array's items, a
  // map's keys and values, a tag's content; nothing for the others.
  bool skip_content(const CborItem& item, std::size_t depth_left);

  const CborError& error() const { return error_; }
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  struct Head;
  bool fail(CborError::Kind kind, std::size_t offset = 0, std::uint64_t simple = 0) {
    error_ = CborError{kind, offset, simple};
    return false;
  }
  // True when `text` is at most eight bytes of ASCII and eight bytes of the
  // input follow its start, which settles it with one load; false says
  // nothing.
  bool plain_ascii(Bytes text) const {
    static_assert(std::endian::native == std::endian::little,
                  "the first bytes of a loaded word are its low ones");
    if (text.size() > 8 || end_ - text.data() < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    const std::uint64_t own =
        text.size() == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * text.size())) - 1;
    return (word & own & 0x8080808080808080ull) == 0;
  }
  // head() for every item, by the general rules.
  bool head_in_full(CborItem& item, std::size_t depth_left);
  bool read_head(Head& head);
  bool string(const Head& head, CborItem& item);
  bool simple(const Head& head, CborItem& item);

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  CborError error_;
  // Indefinite-length strings joined from their chunks; items point into them.
  std::forward_list<std::string> joined_;
};

// Reads one item at the reader's position and moves past it.
// Arrays, maps and tags take their items from `memory`, which must outlive
// the value.
Result<CborValue, CborError> read_cbor(
    ByteReader& in, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace kestrelix::decode
