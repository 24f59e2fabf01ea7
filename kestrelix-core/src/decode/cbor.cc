#include "kestrelix/decode/cbor.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kestrelix::decode {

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
  v.owned_ = std::move(data);
  v.is_owned_ = true;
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
  v.f_ = f;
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
  v.items_.push_back(std::move(content));
  return v;
}

CborValue CborValue::array(std::vector<CborValue> items) {
  CborValue v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

CborValue CborValue::map(std::vector<Entry> entries) {
  CborValue v;
  v.type_ = Type::Map;
  v.entries_ = std::move(entries);
  return v;
}

std::optional<std::int64_t> CborValue::as_i64() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type_ != Type::Integer || u_ > kMax) return std::nullopt;
  // -1 - argument stays in range for every argument up to the signed maximum.
  return negative_ ? -1 - static_cast<std::int64_t>(u_) : static_cast<std::int64_t>(u_);
}

Bytes CborValue::as_bytes() const {
  if (is_owned_) return kestrelix::as_bytes(owned_);
  return {data_, size_};
}

std::string_view CborValue::as_text() const { return kestrelix::as_text(as_bytes()); }

const CborValue* CborValue::find(std::string_view name) const {
  if (type_ != Type::Map) return nullptr;
  for (const Entry& e : entries_) {
    if (e.first.type_ == Type::Text && e.first.as_text() == name) return &e.second;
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
// slots up front and grows as its items are actually read.
constexpr std::size_t kMaxReserve = 16;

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
  std::uint64_t argument;
  std::size_t offset;  // of the initial byte
};

std::string end_of_input() { return "unexpected end of input"; }

std::string syntax_error(std::size_t offset) {
  return "syntax error at offset " + std::to_string(offset);
}

std::string semantic_error(std::string_view what, std::size_t offset) {
  std::string out = "semantic error: ";
  out += what;
  out += " at offset ";
  out += std::to_string(offset);
  return out;
}

std::string nesting_limit() {
  return "nesting limit of " + std::to_string(kMaxCborNesting) + " arrays, maps and tags exceeded";
}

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

class Reader {
 public:
  explicit Reader(ByteReader& in) : in_(in) {}

  Result<CborValue, std::string> item(std::size_t depth_left) {
    Result<Head, std::string> head = read_head();
    if (!head) return std::move(head).error();
    return item_from(*head, depth_left);
  }

 private:
  Result<Head, std::string> read_head() {
    const std::size_t offset = in_.position();
    std::optional<std::uint8_t> initial = in_.read_u8();
    if (!initial) return end_of_input();
    const auto major = static_cast<Major>(*initial >> 5);
    const std::uint8_t info = *initial & 0x1f;
    if (info < 24) return Head{major, false, info, offset};
    if (info == kIndefinite) return Head{major, true, 0, offset};
    if (info > 27) return syntax_error(offset);
    const std::size_t width = std::size_t{1} << (info - 24);
    std::optional<Bytes> arg = in_.read_bytes(width);
    if (!arg) return end_of_input();
    return Head{major, false, load_be(arg->data(), width), offset};
  }

  Result<CborValue, std::string> item_from(const Head& head, std::size_t depth_left) {
    switch (head.major) {
      case Major::Unsigned:
      case Major::Negative:
        if (head.indefinite) return syntax_error(head.offset);
        return CborValue::integer(head.major == Major::Negative, head.argument);
      case Major::Bytes:
      case Major::Text:
        return string(head);
      case Major::Array:
        if (depth_left == 0) return nesting_limit();
        return array(head, depth_left - 1);
      case Major::Map:
        if (depth_left == 0) return nesting_limit();
        return map(head, depth_left - 1);
      case Major::Tag: {
        if (head.indefinite) return syntax_error(head.offset);
        if (depth_left == 0) return nesting_limit();
        Result<CborValue, std::string> content = item(depth_left - 1);
        if (!content) return content;
        return CborValue::tag(head.argument, std::move(*content));
      }
      case Major::Simple:
        return simple(head);
    }
    return syntax_error(head.offset);
  }

  Result<CborValue, std::string> string(const Head& head) {
    const bool is_text = head.major == Major::Text;
    if (!head.indefinite) {
      const std::size_t content_offset = in_.position();
      std::optional<Bytes> content = in_.read_bytes(head.argument);
      if (!content) return end_of_input();
      if (!is_text) return CborValue::bytes(*content);
      if (!is_valid_utf8(*content))
        return semantic_error("invalid UTF-8 in text string", content_offset);
      return CborValue::text(kestrelix::as_text(*content));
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
      Result<Head, std::string> chunk = read_head();
      if (!chunk) return std::move(chunk).error();
      if (chunk->major != head.major || chunk->indefinite) return syntax_error(chunk->offset);
      const std::size_t content_offset = in_.position();
      std::optional<Bytes> content = in_.read_bytes(chunk->argument);
      if (!content) return end_of_input();
      if (is_text && !is_valid_utf8(*content)) {
        return semantic_error("invalid UTF-8 in text string", content_offset);
      }
      joined.append(kestrelix::as_text(*content));
    }
    return is_text ? CborValue::owned_text(std::move(joined))
                   : CborValue::owned_bytes(std::move(joined));
  }

  // True (and the break consumed) when an indefinite container ends here.
  Result<bool, std::string> at_break() {
    std::optional<std::uint8_t> next = in_.peek();
    if (!next) return end_of_input();
    if (*next != kBreak) return false;
    in_.skip(1);
    return true;
  }

  Result<CborValue, std::string> array(const Head& head, std::size_t depth_left) {
    std::vector<CborValue> items;
    if (!head.indefinite) items.reserve(std::min<std::uint64_t>(head.argument, kMaxReserve));
    for (std::uint64_t i = 0; head.indefinite || i < head.argument; ++i) {
      if (head.indefinite) {
        Result<bool, std::string> done = at_break();
        if (!done) return std::move(done).error();
        if (*done) break;
      }
      Result<CborValue, std::string> v = item(depth_left);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return CborValue::array(std::move(items));
  }

  Result<CborValue, std::string> map(const Head& head, std::size_t depth_left) {
    std::vector<CborValue::Entry> entries;
    if (!head.indefinite) entries.reserve(std::min<std::uint64_t>(head.argument, kMaxReserve));
    for (std::uint64_t i = 0; head.indefinite || i < head.argument; ++i) {
      if (head.indefinite) {
        Result<bool, std::string> done = at_break();
        if (!done) return std::move(done).error();
        if (*done) break;
      }
      Result<CborValue, std::string> key = item(depth_left);
      if (!key) return key;
      Result<CborValue, std::string> value = item(depth_left);
      if (!value) return value;
      entries.emplace_back(std::move(*key), std::move(*value));
    }
    return CborValue::map(std::move(entries));
  }

  Result<CborValue, std::string> simple(const Head& head) {
    // A break where an item must start is malformed.
    if (head.indefinite) return syntax_error(head.offset);
    const std::size_t info_bytes = in_.position() - head.offset - 1;
    switch (info_bytes) {
      case 0:
        switch (head.argument) {
          case 20:
            return CborValue::boolean(false);
          case 21:
            return CborValue::boolean(true);
          case 22:
          case 23:  // undefined carries no more meaning than null here
            return CborValue::null();
          default:
            return semantic_error("unsupported simple value " + std::to_string(head.argument),
                                  head.offset);
        }
      case 1:
        // One-byte simple values below 32 have a shorter form and are malformed.
        if (head.argument < 32) return syntax_error(head.offset);
        return semantic_error("unsupported simple value " + std::to_string(head.argument),
                              head.offset);
      case 2:
        return CborValue::floating(half_to_double(static_cast<std::uint16_t>(head.argument)));
      case 4: {
        float f;
        const auto bits = static_cast<std::uint32_t>(head.argument);
        std::memcpy(&f, &bits, sizeof f);
        return CborValue::floating(f);
      }
      default: {
        double d;
        std::memcpy(&d, &head.argument, sizeof d);
        return CborValue::floating(d);
      }
    }
  }

  ByteReader& in_;
};

}  // namespace

Result<CborValue, std::string> read_cbor(ByteReader& in) {
  return Reader(in).item(kMaxCborNesting);
}

}  // namespace kestrelix::decode
