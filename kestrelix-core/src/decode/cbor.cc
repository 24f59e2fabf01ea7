/*
 * Decodes CBOR bytes into a tree of CborValue. CborScanner reads one item head at a time, checks
 * it and settles strings, floats and simple values; CborReader recurses over those items and fills
 * the tree, and skip_content passes over items without building anything. A depth budget, lowered
 * by one at each array, map or tag, bounds the recursion. Strings of definite length stay views
 * into the input, so the input must outlive the tree, while strings joined from chunks are owned
 * by their value. read_cbor ties this together and moves the caller's reader only on success.
 */
#include "kestrelix/decode/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

#include "kestrelix/decode/cbor_head.h"

namespace kestrelix::decode {

// Copies share the owned string through owned_, so the copied data_ stays valid without copying
// bytes. A value that only views outside bytes yields a copy with the same lifetime limit.
// Children are copied into alloc.
CborValue::CborValue(const CborValue& other, const allocator_type& alloc)
    : type_(other.type_),
      negative_(other.negative_),
      u_(other.u_),
      data_(other.data_),
      size_(other.size_),
      owned_(other.owned_),
      children_(other.children_, alloc) {}

// Moving owned_ leaves the string at its address, so data_ needs no update. The children's buffer
// is taken over only when alloc equals the source's allocator; otherwise they are moved one by
// one.
CborValue::CborValue(CborValue&& other, const allocator_type& alloc)
    : type_(other.type_),
      negative_(other.negative_),
      u_(other.u_),
      data_(other.data_),
      size_(other.size_),
      owned_(std::move(other.owned_)),
      children_(std::move(other.children_), alloc) {}

// A negative integer keeps its raw CBOR argument, which stands for -1 - argument: -10 is stored as
// negative with argument 9.
CborValue CborValue::integer(bool negative, std::uint64_t argument) {
  CborValue v;
  v.type_ = Type::Integer;
  v.negative_ = negative;
  v.u_ = argument;
  return v;
}

// Does not copy: the viewed bytes must outlive the value and its copies.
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
  // Taken from the string in its final place, since a short string's bytes may lie inside the
  // string object and would not survive the move above.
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
  // The bits go into u_, the field integers and tag numbers use as well, so only type_ tells how
  // to read it.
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
  // Keys and values alternate in children_, so its size is even; find relies on this when it steps
  // by two and reads i + 1.
  v.children_.reserve(entries.size() * 2);
  for (Entry& e : entries) {
    v.children_.push_back(std::move(e.first));
    v.children_.push_back(std::move(e.second));
  }
  return v;
}

std::optional<std::int64_t> CborValue::as_i64() const {
  // One bound serves both signs: argument 2^63 - 1 gives the largest value, or -2^63 when
  // negative. Larger arguments are valid CBOR but have no signed 64-bit form, so they give
  // nullopt.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type_ != Type::Integer || u_ > kMax) return std::nullopt;
  // -1 - argument stays in range for every argument up to the signed maximum.
  return negative_ ? -1 - static_cast<std::int64_t>(u_) : static_cast<std::int64_t>(u_);
}

// Meaningful only for Type::Float, which is not checked here.
double CborValue::as_float() const { return std::bit_cast<double>(u_); }

// A linear search in stored order: with duplicate keys the first wins, and keys that are not text
// are passed over. The pointer is into children_, so it lasts only while the map is left
// unchanged.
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
// Declared counts are not trusted: a container reserves at most this many
// values up front and grows as its items are actually read.
constexpr std::size_t kMaxReserve = 32;

// The top three bits of an initial byte, so each of the eight possible values has a name: 0xa2 >>
// 5 is 5, a map.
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

// Widens a half float, exactly for finite values. 0xc000 has exponent 16 and mantissa 0, so 1024 *
// 2^-9 = 2, and the sign bit makes it -2.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double magnitude;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit, so the mantissa is scaled as it is.
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Adding 1024 restores the implicit leading bit; 25 is the exponent bias of 15 plus the 10
    // mantissa bits.
    magnitude = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

// An item's initial byte and its argument; `indefinite` for additional
// information 31.
struct CborScanner::Head {
  Major major;
  bool indefinite;
  std::uint8_t info_bytes;  // bytes of argument after the initial byte
  std::uint64_t argument;
  std::size_t offset;  // of the initial byte
};

// Reads only the initial byte and its argument. Whether an indefinite length or a given simple
// value is allowed is left to the caller, as that depends on the major type.
bool CborScanner::read_head(Head& head) {
  head.offset = position();
  if (p_ == end_) return fail(CborError::Kind::EndOfInput);
  const std::uint8_t initial = *p_++;
  head.major = static_cast<Major>(initial >> 5);
  const std::uint8_t* const argument_at = p_;
  head.indefinite = false;
  switch (read_head_argument(initial, p_, end_, head.argument)) {
    case HeadArgument::Read:
      break;
    case HeadArgument::Indefinite:
      head.indefinite = true;
      head.argument = kCborIndefinite;
      break;
    case HeadArgument::Reserved:
      return fail(CborError::Kind::Syntax, head.offset);
    case HeadArgument::EndOfInput:
      p_ = end_;
      return fail(CborError::Kind::EndOfInput);
  }
  // Found from how far p_ moved: 0xf9 and its two bytes give 2. simple needs it to tell a half
  // float from a wider one or a short simple value.
  head.info_bytes = static_cast<std::uint8_t>(p_ - argument_at);
  return true;
}

// Strings are consumed whole here, but for arrays, maps and tags only the head is, and the caller
// must go on to read what they hold.
bool CborScanner::head_in_full(CborItem& item, std::size_t depth_left) {
  Head head;
  if (!read_head(head)) return false;
  item.argument = head.argument;
  switch (head.major) {
    case Major::Unsigned:
    case Major::Negative:
      if (head.indefinite) return fail(CborError::Kind::Syntax, head.offset);
      item.type = CborValue::Type::Integer;
      item.negative = head.major == Major::Negative;
      return true;
    case Major::Bytes:
    case Major::Text:
      return string(head, item);
    case Major::Array:
    case Major::Map:
      // Refusing containers at depth zero is what lets callers pass depth_left - 1 on without
      // wrapping the unsigned count.
      if (depth_left == 0) return fail(CborError::Kind::NestingLimit);
      item.type = head.major == Major::Array ? CborValue::Type::Array : CborValue::Type::Map;
      item.indefinite = head.indefinite;
      return true;
    case Major::Tag:
      if (head.indefinite) return fail(CborError::Kind::Syntax, head.offset);
      if (depth_left == 0) return fail(CborError::Kind::NestingLimit);
      item.type = CborValue::Type::Tag;
      return true;
    case Major::Simple:
      return simple(head, item);
  }
  return fail(CborError::Kind::Syntax, head.offset);
}

bool CborScanner::string(const Head& head, CborItem& item) {
  const bool is_text = head.major == Major::Text;
  item.type = is_text ? CborValue::Type::Text : CborValue::Type::Bytes;
  // Takes `size` bytes of content, checked as UTF-8 in text.
  auto take = [&](std::uint64_t size, Bytes& content) {
    // Compares with what remains instead of adding to p_, so a declared size near 2^64 cannot
    // overflow the pointer.
    if (size > static_cast<std::size_t>(end_ - p_)) return fail(CborError::Kind::EndOfInput);
    content = Bytes(p_, size);
    // Each chunk must be valid by itself: a character split across two chunks is rejected even if
    // the joined text would be valid. p_ has not moved yet, so the reported offset is where the
    // content starts.
    if (is_text && !is_valid_utf8(content)) {
      return fail(CborError::Kind::InvalidUtf8, position());
    }
    p_ += size;
    return true;
  };
  if (!head.indefinite) return take(head.argument, item.content);
  // Chunks are definite strings of the same major type, up to a break byte;
  // the joined bytes grow only as chunks are actually read.
  std::string joined;
  for (;;) {
    if (p_ == end_) return fail(CborError::Kind::EndOfInput);
    if (*p_ == kBreak) {
      ++p_;
      break;
    }
    Head chunk;
    if (!read_head(chunk)) return false;
    if (chunk.major != head.major || chunk.indefinite) {
      return fail(CborError::Kind::Syntax, chunk.offset);
    }
    Bytes content;
    if (!take(chunk.argument, content)) return false;
    joined.append(kestrelix::as_text(content));
  }
  item.joined = true;
  // Adding at the front leaves earlier joined strings where they are, so the content of items
  // scanned before stays valid.
  item.content = kestrelix::as_bytes(joined_.emplace_front(std::move(joined)));
  return true;
}

bool CborScanner::simple(const Head& head, CborItem& item) {
  // A break where an item must start is malformed.
  if (head.indefinite) return fail(CborError::Kind::Syntax, head.offset);
  // The number of argument bytes separates the forms: none or one for simple values, then two,
  // four or eight for floats. Every float leaves with the bits of a double in item.argument.
  switch (head.info_bytes) {
    case 0:
      switch (head.argument) {
        case 20:
        case 21:
          item.type = CborValue::Type::Bool;
          item.argument = head.argument == 21 ? 1 : 0;
          return true;
        case 22:
        case 23:  // undefined carries no more meaning than null here
          item.type = CborValue::Type::Null;
          item.argument = 0;
          return true;
        default:
          return fail(CborError::Kind::UnsupportedSimple, head.offset, head.argument);
      }
    case 1:
      // One-byte simple values below 32 have a shorter form and are malformed.
      if (head.argument < 32) return fail(CborError::Kind::Syntax, head.offset);
      return fail(CborError::Kind::UnsupportedSimple, head.offset, head.argument);
    case 2:
      item.type = CborValue::Type::Float;
      item.argument =
          std::bit_cast<std::uint64_t>(half_to_double(static_cast<std::uint16_t>(head.argument)));
      return true;
    case 4:
      item.type = CborValue::Type::Float;
      item.argument = std::bit_cast<std::uint64_t>(
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(head.argument))));
      return true;
    default:
      // Eight argument bytes are already a double's bits, and head_in_full has stored them in
      // item.argument.
      item.type = CborValue::Type::Float;
      return true;
  }
}

// Expects the item's head to be read already, with the same depth_left, which is therefore at
// least 1 for a tag, array or map.
bool CborScanner::skip_content(const CborItem& item, std::size_t depth_left) {
  switch (item.type) {
    case CborValue::Type::Tag:
      return skip(depth_left - 1);
    case CborValue::Type::Array:
    case CborValue::Type::Map: {
      // A map's break where a value should start fails as a syntax error.
      const int per_entry = item.type == CborValue::Type::Map ? 2 : 1;
      for (std::uint64_t i = 0;; ++i) {
        bool more = false;
        if (!next(item, i, more)) return false;
        if (!more) return true;
        for (int k = 0; k < per_entry; ++k) {
          if (!skip(depth_left - 1)) return false;
        }
      }
    }
    // Strings were consumed with their head, and the remaining types have no content after it.
    default:
      return true;
  }
}

// Builds a value tree from the scanner's items, in place in the values that
// will hold them, so that nothing is moved on the way up.
class CborReader {
 public:
  // The scanner gets the whole input and a start position, so its positions use the same scale as
  // the caller's reader, which it does not advance.
  explicit CborReader(const ByteReader& in) : scan_(in.all(), in.position()) {}

  // Expects a freshly constructed out, as only the fields its type uses are set. After a failure
  // out may be partly filled.
  bool item(CborValue& out, std::size_t depth_left) {
    CborItem scanned;
    if (!scan_.head(scanned, depth_left)) return false;
    out.type_ = scanned.type;
    switch (scanned.type) {
      case CborValue::Type::Bytes:
      case CborValue::Type::Text:
        if (scanned.joined) {
          // The scanner's joined string goes away with the reader, so the value takes its own
          // copy.
          out.owned_ = std::make_shared<const std::string>(kestrelix::as_text(scanned.content));
          out.data_ = reinterpret_cast<const std::uint8_t*>(out.owned_->data());
          out.size_ = out.owned_->size();
        } else {
          out.data_ = scanned.content.data();
          out.size_ = scanned.content.size();
        }
        return true;
      case CborValue::Type::Tag:
        out.u_ = scanned.argument;
        out.children_.emplace_back();
        return item(out.children_.back(), depth_left - 1);
      case CborValue::Type::Array:
        return children(scanned, out, 1, depth_left - 1);
      case CborValue::Type::Map:
        return children(scanned, out, 2, depth_left - 1);
      default:
        out.negative_ = scanned.negative;
        out.u_ = scanned.argument;
        return true;
    }
  }

  const CborError& error() const { return scan_.error(); }
  std::size_t position() const { return scan_.position(); }

 private:
  // The items of an array (`per_entry` 1) or the keys and values of a map
  // (`per_entry` 2).
  bool children(const CborItem& container, CborValue& out, std::size_t per_entry,
                std::size_t depth_left) {
    std::pmr::vector<CborValue>& values = out.children_;
    if (!container.indefinite) {
      // Capping the entry count before multiplying avoids overflow: a map declaring 2^63 entries
      // reserves 16 * 2 = 32 values.
      values.reserve(std::min<std::uint64_t>(container.argument, kMaxReserve / per_entry) *
                     per_entry);
    }
    for (std::uint64_t i = 0;; ++i) {
      bool more = false;
      if (!scan_.next(container, i, more)) return false;
      if (!more) return true;
      for (std::size_t k = 0; k < per_entry; ++k) {
        values.emplace_back();
        // The reference to the last value holds during the recursion, which adds only to that
        // value's own children; values grows again only afterwards.
        if (!item(values.back(), depth_left)) return false;
      }
    }
  }

  CborScanner scan_;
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

// Reads one item and leaves any bytes after it to the caller. The tree's nodes come from memory,
// which must outlive them, but joined strings are allocated on the ordinary heap.
Result<CborValue, CborError> read_cbor(ByteReader& in, std::pmr::memory_resource* memory) {
  CborReader reader(in);
  CborValue value{CborValue::allocator_type(memory)};
  if (!reader.item(value, kMaxCborNesting)) return reader.error();
  // Reached only on success, so a failed read leaves in where it was.
  in.skip(reader.position() - in.position());
  return value;
}

}  // namespace kestrelix::decode
