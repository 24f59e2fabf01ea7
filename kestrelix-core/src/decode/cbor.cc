#include "kestrelix/decode/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

namespace kestrelix::decode {

CborValue::CborValue(const CborValue& other, const allocator_type& alloc)
    : type_(other.type_),
      negative_(other.negative_),
      u_(other.u_),
      data_(other.data_),
      size_(other.size_),
      owned_(other.owned_),
      children_(other.children_, alloc) {}

CborValue::CborValue(CborValue&& other, const allocator_type& alloc)
    : type_(other.type_),
      negative_(other.negative_),
      u_(other.u_),
      data_(other.data_),
      size_(other.size_),
      owned_(std::move(other.owned_)),
      children_(std::move(other.children_), alloc) {}

CborValue CborValue::integer(bool negative, std::uint64_t argument) {
  CborValue v;
  v.type_ = Type::Integer;
  v.negative_ = negative;
  v.u_ = argument;
  return v;
}

CborValue CborValue::bytes(Bytes view) {
  CborValue v;
  v.type_ = Type::Bytes;
  v.data_ = view.data();
  v.size_ = view.size();
  return v;
}

CborValue CborValue::text(std::string_view view) {
  CborValue v = bytes(kestrelix::as_bytes(view));
  v.type_ = Type::Text;
  return v;
}

CborValue CborValue::owned_bytes(std::string data) {
  CborValue v;
  v.type_ = Type::Bytes;
  v.owned_ = std::make_shared<const std::string>(std::move(data));
  v.data_ = reinterpret_cast<const std::uint8_t*>(v.owned_->data());
  v.size_ = v.owned_->size();
  return v;
}

CborValue CborValue::owned_text(std::string data) {
  CborValue v = owned_bytes(std::move(data));
  v.type_ = Type::Text;
  return v;
}

CborValue CborValue::floating(double f) {
  CborValue v;
  v.type_ = Type::Float;
  v.u_ = std::bit_cast<std::uint64_t>(f);
  return v;
}

CborValue CborValue::boolean(bool b) {
  CborValue v;
  v.type_ = Type::Bool;
  v.u_ = b ? 1 : 0;
  return v;
}

CborValue CborValue::tag(std::uint64_t number, CborValue content) {
  CborValue v;
  v.type_ = Type::Tag;
  v.u_ = number;
  v.children_.push_back(std::move(content));
  return v;
}

CborValue CborValue::array(std::vector<CborValue> items) {
  CborValue v;
  v.type_ = Type::Array;
  v.children_.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return v;
}

CborValue CborValue::map(std::vector<Entry> entries) {
  CborValue v;
  v.type_ = Type::Map;
  v.children_.reserve(entries.size() * 2);
  for (Entry& e : entries) {
    v.children_.push_back(std::move(e.first));
    v.children_.push_back(std::move(e.second));
  }
  return v;
}

std::optional<std::int64_t> CborValue::as_i64() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type_ != Type::Integer || u_ > kMax) return std::nullopt;
  // -1 - argument stays in range for every argument up to the signed maximum.
  return negative_ ? -1 - static_cast<std::int64_t>(u_) : static_cast<std::int64_t>(u_);
}

double CborValue::as_float() const { return std::bit_cast<double>(u_); }

const CborValue* CborValue::find(std::string_view name) const {
  if (type_ != Type::Map) return nullptr;
  for (std::size_t i = 0; i < children_.size(); i += 2) {
    const CborValue& key = children_[i];
    if (key.type_ == Type::Text && key.as_text() == name) return &children_[i + 1];
  }
  return nullptr;
}

std::optional<std::string_view> CborValue::find_text(std::string_view name) const {
  const CborValue* v = find(name);
  if (v == nullptr || v->type_ != Type::Text) return std::nullopt;
  return v->as_text();
}

namespace {

constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint8_t kIndefinite = 31;
// Declared counts are not trusted: a container reserves at most this many
// values up front and grows as its items are actually read.
constexpr std::size_t kMaxReserve = 32;

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7
};

// An item's initial byte and its argument; `indefinite` for additional
// information 31.
struct Head {
  Major major;
  bool indefinite;
  std::uint8_t info_bytes;  // bytes of argument after the initial byte
  std::uint64_t argument;
  std::size_t offset;  // of the initial byte
};

double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::quiet_NaN();
  } else {
    magnitude = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

// Reads items in place into the values that will hold them, so that nothing
// is moved on the way up; the first failure is kept in error_.
class CborReader {
 public:
  explicit CborReader(ByteReader& in) : in_(in) {}

  bool item(CborValue& out, std::size_t depth_left) {
    Head head;
    return read_head(head) && item_from(head, out, depth_left);
  }

  CborError take_error() { return error_; }

 private:
  bool fail(CborError::Kind kind, std::size_t offset = 0, std::uint64_t simple = 0) {
    error_ = CborError{kind, offset, simple};
    return false;
  }
  bool end_of_input() { return fail(CborError::Kind::EndOfInput); }
  bool syntax_error(std::size_t offset) { return fail(CborError::Kind::Syntax, offset); }
  bool invalid_utf8(std::size_t offset) { return fail(CborError::Kind::InvalidUtf8, offset); }
  bool unsupported_simple(const Head& head) {
    return fail(CborError::Kind::UnsupportedSimple, head.offset, head.argument);
  }
  bool nesting_limit() { return fail(CborError::Kind::NestingLimit); }

  bool read_head(Head& head) {
    head.offset = in_.position();
    std::optional<std::uint8_t> initial = in_.read_u8();
    if (!initial) return end_of_input();
    head.major = static_cast<Major>(*initial >> 5);
    const std::uint8_t info = *initial & 0x1f;
    head.indefinite = info == kIndefinite;
    head.info_bytes = 0;
    head.argument = info;
    if (info < 24 || head.indefinite) return true;
    if (info > 27) return syntax_error(head.offset);
    head.info_bytes = static_cast<std::uint8_t>(1u << (info - 24));
    std::optional<Bytes> arg = in_.read_bytes(head.info_bytes);
    if (!arg) return end_of_input();
    head.argument = load_be(arg->data(), head.info_bytes);
    return true;
  }

  bool item_from(const Head& head, CborValue& out, std::size_t depth_left) {
    switch (head.major) {
      case Major::Unsigned:
      case Major::Negative:
        if (head.indefinite) return syntax_error(head.offset);
        out.type_ = CborValue::Type::Integer;
        out.negative_ = head.major == Major::Negative;
        out.u_ = head.argument;
        return true;
      case Major::Bytes:
      case Major::Text:
        return string(head, out);
      case Major::Array:
        if (depth_left == 0) return nesting_limit();
        out.type_ = CborValue::Type::Array;
        return children(head, out, 1, depth_left - 1);
      case Major::Map:
        if (depth_left == 0) return nesting_limit();
        out.type_ = CborValue::Type::Map;
        return children(head, out, 2, depth_left - 1);
      case Major::Tag:
        if (head.indefinite) return syntax_error(head.offset);
        if (depth_left == 0) return nesting_limit();
        out.type_ = CborValue::Type::Tag;
        out.u_ = head.argument;
        out.children_.emplace_back();
        return item(out.children_.back(), depth_left - 1);
      case Major::Simple:
        return simple(head, out);
    }
    return syntax_error(head.offset);
  }

  bool string(const Head& head, CborValue& out) {
    const bool is_text = head.major == Major::Text;
    out.type_ = is_text ? CborValue::Type::Text : CborValue::Type::Bytes;
    if (!head.indefinite) {
      const std::size_t content_offset = in_.position();
      std::optional<Bytes> content = in_.read_bytes(head.argument);
      if (!content) return end_of_input();
      if (is_text && !is_valid_utf8(*content)) {
        return invalid_utf8(content_offset);
      }
      out.data_ = content->data();
      out.size_ = content->size();
      return true;
    }
    // Chunks are definite strings of the same major type, up to a break byte;
    // the joined bytes grow only as chunks are actually read.
    std::string joined;
    for (;;) {
      std::optional<std::uint8_t> next = in_.peek();
      if (!next) return end_of_input();
      if (*next == kBreak) {
        in_.skip(1);
        break;
      }
      Head chunk;
      if (!read_head(chunk)) return false;
      if (chunk.major != head.major || chunk.indefinite) return syntax_error(chunk.offset);
      const std::size_t content_offset = in_.position();
      std::optional<Bytes> content = in_.read_bytes(chunk.argument);
      if (!content) return end_of_input();
      if (is_text && !is_valid_utf8(*content)) {
        return invalid_utf8(content_offset);
      }
      joined.append(kestrelix::as_text(*content));
    }
    out.owned_ = std::make_shared<const std::string>(std::move(joined));
    out.data_ = reinterpret_cast<const std::uint8_t*>(out.owned_->data());
    out.size_ = out.owned_->size();
    return true;
  }

  // The items of an array (`per_entry` 1) or the keys and values of a map
  // (`per_entry` 2).
  bool children(const Head& head, CborValue& out, std::size_t per_entry, std::size_t depth_left) {
    std::pmr::vector<CborValue>& values = out.children_;
    if (head.indefinite) {
      for (;;) {
        std::optional<std::uint8_t> next = in_.peek();
        if (!next) return end_of_input();
        if (*next == kBreak) {
          in_.skip(1);
          return true;
        }
        // A break where a map value should start fails as a syntax error.
        for (std::size_t k = 0; k < per_entry; ++k) {
          values.emplace_back();
          if (!item(values.back(), depth_left)) return false;
        }
      }
    }
    values.reserve(std::min<std::uint64_t>(head.argument, kMaxReserve / per_entry) * per_entry);
    for (std::uint64_t i = 0; i < head.argument; ++i) {
      for (std::size_t k = 0; k < per_entry; ++k) {
        values.emplace_back();
        if (!item(values.back(), depth_left)) return false;
      }
    }
    return true;
  }

  bool simple(const Head& head, CborValue& out) {
    // A break where an item must start is malformed.
    if (head.indefinite) return syntax_error(head.offset);
    switch (head.info_bytes) {
      case 0:
        switch (head.argument) {
          case 20:
          case 21:
            out.type_ = CborValue::Type::Bool;
            out.u_ = head.argument == 21 ? 1 : 0;
            return true;
          case 22:
          case 23:  // undefined carries no more meaning than null here
            return true;
          default:
            return unsupported_simple(head);
        }
      case 1:
        // One-byte simple values below 32 have a shorter form and are malformed.
        if (head.argument < 32) return syntax_error(head.offset);
        return unsupported_simple(head);
      case 2:
        out.type_ = CborValue::Type::Float;
        out.u_ =
            std::bit_cast<std::uint64_t>(half_to_double(static_cast<std::uint16_t>(head.argument)));
        return true;
      case 4:
        out.type_ = CborValue::Type::Float;
        out.u_ = std::bit_cast<std::uint64_t>(
            static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(head.argument))));
        return true;
      default:
        out.type_ = CborValue::Type::Float;
        out.u_ = head.argument;
        return true;
    }
  }

  ByteReader& in_;
  CborError error_;
};

std::string describe(const CborError& e) {
  using Kind = CborError::Kind;
  switch (e.kind) {
    case Kind::EndOfInput:
      return "unexpected end of input";
    case Kind::Syntax:
      return "syntax error at offset " + std::to_string(e.offset);
    case Kind::InvalidUtf8:
      return "semantic error: invalid UTF-8 in text string at offset " + std::to_string(e.offset);
    case Kind::UnsupportedSimple:
      return "semantic error: unsupported simple value " + std::to_string(e.simple) +
             " at offset " + std::to_string(e.offset);
    case Kind::NestingLimit:
      return "nesting limit of " + std::to_string(kMaxCborNesting) +
             " arrays, maps and tags exceeded";
  }
  return "unexpected end of input";
}

Result<CborValue, CborError> read_cbor(ByteReader& in, std::pmr::memory_resource* memory) {
  CborReader reader(in);
  CborValue value{CborValue::allocator_type(memory)};
  if (!reader.item(value, kMaxCborNesting)) return reader.take_error();
  return value;
}

}  // namespace kestrelix::decode
